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

bool scan_records(const source_file &src, unsigned char delim, uint64_t start, uint64_t stop,
                  records_scan *out) {
    const uint64_t size = src.size();
    uint64_t block =
        stop - start < SCAN_BLOCK ? (stop - start < 65536 ? 65536 : stop - start) : SCAN_BLOCK;
    std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char *>(std::malloc(block)),
                                                    &std::free);
    if (!buf) {
        csv_set_error("out of memory");
        return false;
    }
    record_counter walker(delim);
    for (uint64_t pos = start; pos < size;) {
        int64_t got = src.read_at(pos, buf.get(), block);
        if (got < 0) return false;
        if (got == 0) {
            csv_set_error("cannot read file: %s (shorter than when it was opened)", src.path());
            return false;
        }
        uint64_t at =
            walker.feed(buf.get(), static_cast<uint64_t>(got), stop > pos ? stop - pos : 0);
        if (at != record_counter::NOT_REACHED) {
            *out = {pos + at, walker.records(), walker.last_blank(), walker.widest()};
            return true;
        }
        pos += static_cast<uint64_t>(got);
    }
    walker.finish();
    *out = {size, walker.records(), walker.last_blank(), walker.widest()};
    return true;
}

namespace {

// A guess at the first record start at or after target: the byte after the
// first line end there. 0 when none is near.
uint64_t guess_cut(const source_file &src, uint64_t target) {
    char window[GUESS_WINDOW];
    int64_t got = src.read_at(target, window, sizeof window);
    for (int64_t i = 0; i < got; i++) {
        if (window[i] != '\n' && window[i] != '\r') continue;
        uint64_t after = target + static_cast<uint64_t>(i) + 1;
        if (window[i] == '\r' && i + 1 < got && window[i + 1] == '\n') after++;
        return after;
    }
    return 0;
}

// The scans of the speculative ranges [cuts[i], cuts[i + 1]) on threads
// threads, each from its cut as if it were a record start. False with the
// message of the first failure.
bool scan_speculative(const csvp_plan &plan, const std::vector<uint64_t> &cuts, int threads,
                      std::vector<records_scan> *scans) {
    size_t n = cuts.size() - 1;
    scans->assign(n, records_scan{});
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::string message;
    std::atomic_flag message_taken = ATOMIC_FLAG_INIT;
    auto work = [&] {
        for (size_t i; !failed && (i = next++) < n;) {
            if (!scan_records(plan.src, plan.lay.delim, cuts[i], cuts[i + 1], &(*scans)[i])) {
                if (!message_taken.test_and_set()) message = csv_last_error();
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
    if (failed) csv_set_error("%s", message.c_str());
    return !failed;
}

// Cuts the text after the first record into ranges of about part bytes.
bool cut_ranges(csvp_plan &plan, uint64_t part, int threads) {
    const uint64_t size = plan.src.size(), first = plan.lay.first_end;
    std::vector<uint64_t> cuts{first};
    for (uint64_t target = first + part; target < size && target > first; target += part) {
        uint64_t cut = guess_cut(plan.src, target);
        if (cut > cuts.back() && cut < size) cuts.push_back(cut);
    }
    cuts.push_back(size);
    std::vector<records_scan> scans;
    if (!scan_speculative(plan, cuts, threads, &scans)) return false;
    // Chain the scans from the first record's end, which is a record start.
    // The first range holds the first record and what follows it.
    uint64_t pos = first;
    int64_t record = 2; // the first record is number 1
    size_t i = 0;
    while (pos < size) {
        while (cuts[i + 1] <= pos) i++;
        records_scan s = scans[i];
        if (cuts[i] != pos && !scan_records(plan.src, plan.lay.delim, pos, cuts[i + 1], &s))
            return false;
        if (plan.ranges.empty())
            plan.ranges.push_back({0, s.end, 1, 1 + s.records, s.ends_blank,
                                   std::max<int64_t>(plan.lay.first_cols, s.widest)});
        else
            plan.ranges.push_back({pos, s.end, record, s.records, s.ends_blank, s.widest});
        record += s.records;
        pos = s.end;
    }
    return true;
}

} // namespace

} // namespace parts

using namespace parts;

extern "C" {

csvp_plan *csvp_plan_open(const char *path, const csvp_options *opts) {
    return entry<csvp_plan *>(nullptr, [&]() -> csvp_plan * {
        if (!path) {
            csv_set_error("path is NULL");
            return nullptr;
        }
        auto plan = std::make_unique<csvp_plan>();
        if (!checked_options(opts, &plan->opts) || !plan->src.open(path)) return nullptr;
        decoding how;
        if (!read_decoding(plan->src, plan->opts, &how)) return nullptr;
        plan->lay.how = how;
        plan->utf16 = how.utf16;
        text_stream stream(plan->src, how, SCAN_BLOCK);
        if (!read_layout(stream, plan->opts, &plan->lay)) return nullptr;
        uint64_t size = plan->src.size();
        uint64_t part = plan->opts.part_size ? plan->opts.part_size : DEFAULT_PART_SIZE;
        if (plan->utf16 || plan->lay.whole || size - plan->lay.first_end <= part) {
            plan->ranges.push_back({0, size, 1, -1, false, -1});
            return plan.release();
        }
        if (!cut_ranges(*plan, part, thread_count(plan->opts.jobs))) return nullptr;
        return plan.release();
    });
}

void csvp_plan_free(csvp_plan *plan) {
    delete plan;
}

} // extern "C"
