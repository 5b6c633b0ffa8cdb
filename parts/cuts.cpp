// SPDX-License-Identifier: MIT
// A plan's ranges as cuts (plain data), and a plan rebuilt from cuts where
// the file was not planned: its first record read again, and each cut
// compared with the file as it is now before the range loader may load it.
#include "frame.h"
#include "plan.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace parts;

namespace {

// A rebuilt plan reads the first record in blocks of this size: a header
// is usually far shorter than the planner's blocks.
constexpr uint64_t FIRST_RECORD_BLOCK = 65536;

// FNV-1a over 64-bit values, each byte by byte from the lowest, and over
// texts: the same value in every process.
class fnv_hash {
  public:
    fnv_hash &add(uint64_t v) {
        for (int i = 0; i < 8; i++) byte(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    fnv_hash &add(const std::string &text) {
        add(text.size());
        for (char c : text) byte(static_cast<unsigned char>(c));
        return *this;
    }
    uint64_t value() const { return h_; }

  private:
    void byte(unsigned char b) { h_ = (h_ ^ b) * 1099511628211u; }
    uint64_t h_ = 14695981039346656037u;
};

uint64_t cut_check(const csvp_cut &c) {
    fnv_hash h;
    for (int64_t v : {c.mtime_ns, c.n_ranges, c.index, c.first_record, c.records, c.widest})
        h.add(static_cast<uint64_t>(v));
    for (uint64_t v : {c.source_bytes, c.first_end, c.first_hash, c.begin, c.end}) h.add(v);
    for (int32_t v : {c.delimiter, c.encoding, c.has_header, c.first_cols, c.ends_blank})
        h.add(static_cast<uint32_t>(v));
    return h.value();
}

// The fields of a cut that describe the file and what its plan decided.
csvp_cut file_fields(const csvp_plan &plan) {
    csvp_plan_info info;
    csvp_plan_get_info(&plan, &info);
    csvp_cut c{};
    c.source_bytes = plan.src.size();
    c.mtime_ns = plan.src.mtime_ns();
    c.first_end = plan.lay.first_end;
    c.first_hash = fnv_hash().add(plan.lay.prefix).value();
    c.delimiter = info.delimiter;
    c.encoding = info.encoding;
    c.has_header = info.has_header;
    c.first_cols = info.first_cols;
    return c;
}

bool same_file(const csvp_cut &a, const csvp_cut &b) {
    return a.source_bytes == b.source_bytes && a.mtime_ns == b.mtime_ns &&
           a.first_end == b.first_end && a.first_hash == b.first_hash &&
           a.delimiter == b.delimiter && a.encoding == b.encoding && a.has_header == b.has_header &&
           a.first_cols == b.first_cols;
}

// Whether a cut's range lies in a file of size bytes as a plan's does:
// range 0 alone begins at 0, the last alone ends at the end.
bool fits(const csvp_cut &c, uint64_t size) {
    if (c.n_ranges < 1 || static_cast<uint64_t>(c.n_ranges) > std::max<uint64_t>(size, 1) ||
        c.index < 0 || c.index >= c.n_ranges || c.first_record < 1)
        return false;
    // A record takes at least one unit, so no count can pass the file's
    // size; that also keeps the sums of neighbouring ranges' counts exact.
    uint64_t units = std::max<uint64_t>(size, 1);
    if (static_cast<uint64_t>(c.first_record) > units + 1 || c.records < -1 || c.widest < -1 ||
        (c.records > 0 && static_cast<uint64_t>(c.records) > units + 1) ||
        (c.widest > 0 && static_cast<uint64_t>(c.widest) > units + 1))
        return false;
    if ((c.begin == 0) != (c.index == 0) || (c.end == size) != (c.index + 1 == c.n_ranges))
        return false;
    return c.begin <= c.end && c.end <= size && (c.begin < c.end || size == 0);
}

// Whether the source unit before begin is a line end, as before every
// record start but the first. False with the message set when it cannot be
// read.
bool after_line_end(const csvp_plan &plan, uint64_t begin, bool *out) {
    const decoding &how = plan.lay.how;
    uint64_t width = how.utf16 ? 2 : 1;
    unsigned char unit[2] = {0, 0};
    if (begin < width) {
        *out = false;
        return true;
    }
    int64_t got = plan.src.read_at(begin - width, reinterpret_cast<char *>(unit), width);
    if (got < 0) return false;
    unsigned c = !how.utf16       ? unit[0]
                 : how.big_endian ? unsigned{unit[0]} << 8 | unit[1]
                                  : unsigned{unit[1]} << 8 | unit[0];
    *out = static_cast<uint64_t>(got) == width && (c == '\n' || c == '\r');
    return true;
}

// Whether every two neighbouring ranges given meet, as one plan's do: the
// second begins where the first ends, with the record after its last.
// Plans of other part sizes may have as many ranges, cut elsewhere.
bool chained(const std::vector<plan_range> &ranges) {
    for (size_t i = 1; i < ranges.size(); i++) {
        const plan_range &a = ranges[i - 1], &b = ranges[i];
        if (a.first_record == 0 || b.first_record == 0) continue;
        if (a.end != b.begin || (a.records >= 0 && a.first_record + a.records != b.first_record))
            return false;
    }
    return true;
}

} // namespace

extern "C" {

int csvp_plan_cut(const csvp_plan *plan, int64_t index, csvp_cut *out) {
    return entry(-1, [&] {
        csvp_range r;
        if (csvp_plan_range(plan, index, out ? &r : nullptr) != 0) return -1;
        const plan_range &p = plan->ranges[index];
        csvp_cut c = file_fields(*plan);
        c.n_ranges = static_cast<int64_t>(plan->ranges.size());
        c.index = index;
        c.begin = p.begin;
        c.end = p.end;
        c.first_record = p.first_record;
        c.records = p.records;
        c.widest = p.widest;
        c.ends_blank = p.ends_blank ? 1 : 0;
        c.check = cut_check(c);
        *out = c;
        return 0;
    });
}

csvp_plan *csvp_plan_from_cuts(const char *path, const csvp_options *opts, const csvp_cut *cuts,
                               int64_t n_cuts) {
    return entry<csvp_plan *>(nullptr, [&]() -> csvp_plan * {
        if (!path) {
            csv_set_error("path is NULL");
            return nullptr;
        }
        if (!cuts) {
            csv_set_error("cuts is NULL");
            return nullptr;
        }
        if (n_cuts < 1) {
            csv_set_error("no cuts given");
            return nullptr;
        }
        auto altered = [&](const csvp_cut &c) {
            csv_set_error("the cut of range %lld does not match its check",
                          static_cast<long long>(c.index));
            return nullptr;
        };
        for (int64_t i = 0; i < n_cuts; i++)
            if (cuts[i].check != cut_check(cuts[i])) return altered(cuts[i]);
        auto plan = std::make_unique<csvp_plan>();
        if (!open_layout(*plan, path, opts, FIRST_RECORD_BLOCK)) return nullptr;
        const csvp_cut file = file_fields(*plan);
        const int64_t n_ranges = cuts[0].n_ranges;
        for (int64_t i = 0; i < n_cuts; i++) {
            const csvp_cut &c = cuts[i];
            if (!same_file(c, file)) {
                csv_set_error("%s changed since it was planned", path);
                return nullptr;
            }
            if (c.n_ranges != n_ranges) {
                csv_set_error("the cuts are of different plans");
                return nullptr;
            }
            if (!fits(c, file.source_bytes)) return altered(c);
            bool at_record_start = true;
            if (c.begin > 0 && !after_line_end(*plan, c.begin, &at_record_start)) return nullptr;
            if (!at_record_start) {
                csv_set_error("range %lld does not begin at a record start in %s",
                              static_cast<long long>(c.index), path);
                return nullptr;
            }
            if (plan->ranges.empty()) plan->ranges.assign(n_ranges, {0, 0, 0, -1, false, -1});
            plan->ranges[c.index] = {c.begin,           c.end,   c.first_record, c.records,
                                     c.ends_blank != 0, c.widest};
        }
        if (!chained(plan->ranges)) {
            csv_set_error("the cuts are of different plans");
            return nullptr;
        }
        return plan.release();
    });
}

} // extern "C"
