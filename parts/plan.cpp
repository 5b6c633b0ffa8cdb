// SPDX-License-Identifier: MIT
// Planning: the file cut at speculative record starts near every
// part_size bytes, each cut then checked by scanning the range before it
// from a start known to be right. The scans run on the plan's threads; a
// cut that the scan before it does not land on is replaced by the record
// start that scan found, and the range after it scanned again from there,
// so a wrong guess costs one range's scan and never a wrong range.
#include "plan.h"

#include "frame.h"
#include "scan.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace parts {

namespace {

constexpr uint64_t DEFAULT_PART_SIZE = uint64_t{64} << 20;
constexpr uint64_t SCAN_BLOCK = uint64_t{1} << 20;
// The bytes looked at after a range's target size for a line end.
constexpr uint64_t GUESS_WINDOW = 65536;

} // namespace

int thread_count(int32_t jobs) {
    if (jobs > 0) return jobs;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

namespace {

// UTF-16 code units as the parser's structure sees them once transcoded,
// one byte each: an ASCII unit as itself, any other as 0x80 (which no
// structural byte is), a zero unit dropped as the transcoder drops it.
// from[i] gets the offset in units of out[i]'s unit. Returns the bytes of
// out.
uint64_t narrowed_units(const unsigned char *units, uint64_t n, bool big_endian, char *out,
                        uint32_t *from) {
    uint64_t k = 0;
    for (uint64_t i = 0; i + 1 < n; i += 2) {
        unsigned u = big_endian ? units[i] << 8 | units[i + 1] : units[i + 1] << 8 | units[i];
        if (u == 0) continue;
        out[k] = static_cast<char>(u < 0x80 ? u : 0x80);
        from[k++] = static_cast<uint32_t>(i);
    }
    return k;
}

} // namespace

bool scan_records(const source_file &src, const decoding &how, unsigned char delim, uint64_t start,
                  uint64_t stop, scan_space &space, records_scan *out, progress_meter *meter) {
    const uint64_t size = src.size();
    uint64_t block =
        stop - start < SCAN_BLOCK ? (stop - start < 65536 ? 65536 : stop - start) : SCAN_BLOCK;
    block &= ~uint64_t{1}; // whole code units
    if (space.buf.size() < block) space.buf.resize(block);
    if (how.utf16 && space.narrow.size() < block / 2) {
        space.narrow.resize(block / 2);
        space.from.resize(block / 2);
    }
    std::vector<char> &buf = space.buf, &narrow = space.narrow;
    std::vector<uint32_t> &from = space.from;
    record_counter walker(delim);
    // Where the last unit fed ends, for a record start found at the very
    // start of a piece (after a CR that ended the piece before).
    uint64_t fed_end = start;
    int64_t walked = 0; // records added to the meter
    for (uint64_t pos = start; pos < size;) {
        int64_t got = src.read_at(pos, buf.data(), block);
        if (got < 0) return false;
        if (got == 0) {
            csv_set_error("cannot read file: %s (shorter than when it was opened)", src.path());
            return false;
        }
        uint64_t n = static_cast<uint64_t>(got);
        uint64_t end = record_counter::NOT_REACHED; // where the scan pauses
        if (!how.utf16) {
            uint64_t at = walker.feed(buf.data(), n, stop > pos ? stop - pos : 0);
            if (at != record_counter::NOT_REACHED) end = pos + at;
        } else {
            if (n < 2) break; // an odd last byte, which the transcoder passes over
            n &= ~uint64_t{1};
            auto *units = reinterpret_cast<const unsigned char *>(buf.data());
            uint64_t k = narrowed_units(units, n, how.big_endian, narrow.data(), from.data());
            uint64_t nstop =
                stop > pos
                    ? static_cast<uint64_t>(std::lower_bound(from.begin(), from.begin() + k,
                                                             static_cast<uint32_t>(stop - pos)) -
                                            from.begin())
                    : 0;
            uint64_t at = walker.feed(narrow.data(), k, nstop);
            if (at != record_counter::NOT_REACHED)
                end = at == 0 ? fed_end : pos + from[at - 1] + 2;
            else if (k)
                fed_end = pos + from[k - 1] + 2;
        }
        bool paused = end != record_counter::NOT_REACHED;
        uint64_t bytes = !paused ? n : end > pos ? end - pos : 0;
        if (meter && !meter->add(bytes, walker.records() - walked)) return false;
        walked = walker.records();
        if (paused) {
            *out = {end, walker.records(), walker.last_blank(), walker.widest()};
            return true;
        }
        pos += n;
    }
    walker.finish();
    *out = {size, walker.records(), walker.last_blank(), walker.widest()};
    return true;
}

namespace {

// A guess at the first record start at or after target: the byte (or the
// UTF-16 unit) after the first line end there. 0 when none is near.
uint64_t guess_cut(const source_file &src, const decoding &how, uint64_t target) {
    char window[GUESS_WINDOW];
    uint64_t step = how.utf16 ? 2 : 1;
    if (how.utf16) target = how.skip + ((target - how.skip) & ~uint64_t{1});
    int64_t got = src.read_at(target, window, sizeof window);
    auto *w = reinterpret_cast<const unsigned char *>(window);
    auto at = [&](int64_t i) -> unsigned {
        if (!how.utf16) return w[i];
        return how.big_endian ? w[i] << 8 | w[i + 1] : w[i + 1] << 8 | w[i];
    };
    for (int64_t i = 0; i + static_cast<int64_t>(step) <= got; i += step) {
        unsigned c = at(i);
        if (c != '\n' && c != '\r') continue;
        int64_t after = i + step;
        if (c == '\r' && after + static_cast<int64_t>(step) <= got && at(after) == '\n')
            after += step;
        return target + static_cast<uint64_t>(after);
    }
    return 0;
}

// The scans of the speculative ranges [cuts[i], cuts[i + 1]) on threads
// threads, each from its cut as if it were a record start. False with the
// message of the first failure, or the cancel's.
bool scan_speculative(const csvp_plan &plan, const std::vector<uint64_t> &cuts, int threads,
                      progress_meter &meter, std::vector<records_scan> *scans) {
    size_t n = cuts.size() - 1;
    scans->assign(n, records_scan{});
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::string message;
    std::atomic_flag message_taken = ATOMIC_FLAG_INIT;
    auto work = [&] {
        scan_space space;
        for (size_t i; !failed && (i = next++) < n;) {
            if (!scan_records(plan.src, plan.lay.how, plan.lay.delim, cuts[i], cuts[i + 1], space,
                              &(*scans)[i], &meter)) {
                if (!meter.cancelled() && !message_taken.test_and_set()) message = csv_last_error();
                failed = true;
            }
        }
    };
    std::vector<std::thread> workers;
    int extra = threads - 1 < static_cast<int>(n) - 1 ? threads - 1 : static_cast<int>(n) - 1;
    try {
        for (int t = 0; t < extra; t++) workers.emplace_back(work);
    } catch (const std::system_error &) {
        // Fewer threads than asked for: the calling thread does the rest.
    }
    work();
    for (auto &w : workers) w.join();
    if (meter.cancelled())
        csv_set_error("cancelled by progress callback");
    else if (failed)
        csv_set_error("%s", message.c_str());
    return !failed;
}

// Cuts the source after the first record, which ends at source byte
// first, into ranges of about part bytes.
bool cut_ranges(csvp_plan &plan, uint64_t first, uint64_t part, int threads,
                progress_meter &meter) {
    const uint64_t size = plan.src.size();
    std::vector<uint64_t> cuts{first};
    for (uint64_t target = first + part; target < size && target > first; target += part) {
        uint64_t cut = guess_cut(plan.src, plan.lay.how, target);
        if (cut > cuts.back() && cut < size) cuts.push_back(cut);
    }
    cuts.push_back(size);
    std::vector<records_scan> scans;
    if (!scan_speculative(plan, cuts, threads, meter, &scans)) return false;
    // Chain the scans from the first record's end, which is a record start.
    // The first range holds the first record and what follows it.
    uint64_t pos = first;
    int64_t record = 2; // the first record is number 1
    size_t i = 0;
    scan_space space;
    while (pos < size) {
        while (cuts[i + 1] <= pos) i++;
        records_scan s = scans[i];
        if (cuts[i] != pos && !scan_records(plan.src, plan.lay.how, plan.lay.delim, pos,
                                            cuts[i + 1], space, &s, &meter))
            return false;
        if (plan.ranges.empty())
            plan.ranges.push_back({0, s.end, 1, 1 + s.records, s.ends_blank,
                                   std::max<int64_t>(plan.lay.first_cols, s.widest)});
        else
            plan.ranges.push_back({pos, s.end, record, s.records, s.ends_blank, s.widest});
        record += s.records;
        pos = s.end;
    }
    // UTF-16 may end in units that transcode to nothing (zero units, an odd
    // byte): no record, and no range of their own, so that the record
    // before them is the last of the text, as in the whole parse.
    if (plan.ranges.size() > 1 && plan.ranges.back().records == 0) {
        uint64_t end = plan.ranges.back().end;
        plan.ranges.pop_back();
        plan.ranges.back().end = end;
    }
    return true;
}

// Where a UTF-16 file's first record ends, in source bytes: scanned from
// its first unit that is not zero, after a byte-order mark that the parser
// skips once transcoded. False with the message set.
bool first_record_end_in_units(const csvp_plan &plan, progress_meter &meter, uint64_t *out) {
    const decoding &how = plan.lay.how;
    uint64_t start = how.skip;
    unsigned char unit[2];
    while (plan.src.read_at(start, reinterpret_cast<char *>(unit), 2) == 2) {
        unsigned u = how.big_endian ? unit[0] << 8 | unit[1] : unit[1] << 8 | unit[0];
        if (u != 0) {
            if (u == 0xFEFF) start += 2;
            break;
        }
        start += 2;
    }
    records_scan first;
    scan_space space;
    if (!scan_records(plan.src, how, plan.lay.delim, start, start + 1, space, &first, &meter))
        return false;
    *out = first.end;
    return true;
}

} // namespace

bool open_layout(csvp_plan &plan, const char *path, const csvp_options *opts, uint64_t block) {
    if (!checked_options(opts, &plan.opts) || !plan.src.open(path)) return false;
    if (!read_decoding(plan.src, plan.opts, &plan.lay.how)) return false;
    text_stream stream(plan.src, plan.lay.how, block);
    return read_layout(stream, plan.opts, &plan.lay);
}

csvp_plan *open_plan(const char *path, const csvp_options *opts, plan_progress how_reported) {
    return entry<csvp_plan *>(nullptr, [&]() -> csvp_plan * {
        if (!path) {
            csv_set_error("path is NULL");
            return nullptr;
        }
        auto plan = std::make_unique<csvp_plan>();
        if (!open_layout(*plan, path, opts, SCAN_BLOCK)) return nullptr;
        const decoding &how = plan->lay.how;
        uint64_t size = plan->src.size();
        // The records scanned pace the calls but are no rows yet.
        progress_meter meter(plan->opts, 0,
                             how_reported == plan_progress::before_load ? size / 2 : size, size,
                             size, false);
        uint64_t part = plan->opts.part_size ? plan->opts.part_size : DEFAULT_PART_SIZE;
        uint64_t first = plan->lay.first_end;
        // UTF-16 is cut by its code units, which a delimiter above 127 does
        // not stand for alone.
        bool cuttable = !plan->lay.whole && (!how.utf16 || plan->lay.delim < 0x80);
        if (cuttable && how.utf16 && !first_record_end_in_units(*plan, meter, &first))
            return nullptr;
        if (!cuttable || size - first <= part)
            plan->ranges.push_back({0, size, 1, -1, false, -1});
        else if (!cut_ranges(*plan, first, part, thread_count(plan->opts.jobs), meter))
            return nullptr;
        if (how_reported == plan_progress::whole && !meter.finish(0)) return nullptr;
        return plan.release();
    });
}

} // namespace parts

using namespace parts;

extern "C" {

csvp_plan *csvp_plan_open(const char *path, const csvp_options *opts) {
    return open_plan(path, opts, plan_progress::whole);
}

void csvp_plan_free(csvp_plan *plan) {
    delete plan;
}

} // extern "C"
