// SPDX-License-Identifier: MIT
// The merge of a plan's range tables and its comparison with the library's
// own load of the whole file.
#include "whole_check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

namespace whole_check {

namespace {

// What a table holds that the comparison looks at, with plain types.
struct snapshot {
    // As wide as the widest range merged so far; every row is padded to this size, so vector
    // equality compares rows cell by cell.
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows; // every row n_cols wide
    // Row numbers here count from the start of the file, since merging copies them without adding
    // an offset.
    int64_t ragged = 0, blank = 0, unterminated_row = 0;
    int32_t unterminated = 0, truncated = 0, expected_cols = 0;
    std::vector<csv_warning> samples;
};

// A zero length gives an empty string before blob or offset is used, so an empty span need not
// point anywhere.
std::string text(const csv_table &t, csv_span s) {
    return s.length ? std::string(t.blob + s.offset, s.length) : std::string();
}

// Copies every name, cell and sample into owned memory, so the caller may free or unlock the table
// as soon as this returns.
snapshot snap(const csv_table &t) {
    snapshot s;
    for (int32_t c = 0; c < t.n_cols; c++) s.names.push_back(text(t, t.col_names[c]));
    for (int64_t r = 0; r < t.n_rows; r++) {
        std::vector<std::string> row;
        for (int32_t c = 0; c < t.n_cols; c++) row.push_back(text(t, *csv_cell_at(&t, r, c)));
        s.rows.push_back(std::move(row));
    }
    s.ragged = t.ragged_rows;
    s.blank = t.blank_rows;
    s.unterminated = t.unterminated_quote;
    s.unterminated_row = t.unterminated_row;
    s.truncated = t.truncated_utf16;
    s.expected_cols = t.expected_cols;
    // Only the first n_samples entries are taken; the counters above keep the full totals even
    // when fewer samples were stored.
    s.samples.assign(t.samples, t.samples + t.n_samples);
    return s;
}

// The range tables in order as one: each range's names must be the
// leading names of the widest.
std::string merge_into(snapshot &all, snapshot part, bool first) {
    // The first range is taken whole, and its expected_cols becomes the value later ranges must
    // repeat.
    if (first) {
        all = std::move(part);
        return "";
    }
    if (part.expected_cols != all.expected_cols) return "ranges differ in expected_cols";
    // With [id, name] merged so far and a range of [id, name, extra], common is 2, the two leading
    // names match, and the wider list is adopted below. A narrower range passes the same test and
    // leaves the list alone.
    size_t common = std::min(all.names.size(), part.names.size());
    if (!std::equal(part.names.begin(), part.names.begin() + common, all.names.begin()))
        return "ranges differ in the names of their common columns";
    if (part.names.size() > all.names.size()) all.names = part.names;
    for (auto &row : part.rows) all.rows.push_back(std::move(row));
    // Both sides may need padding: earlier rows when this range is wider, the new rows when it is
    // narrower. The name list is by now at least as wide as either, so resize adds empty cells and
    // cuts none.
    for (auto &row : all.rows) row.resize(all.names.size());
    all.ragged += part.ragged;
    all.blank += part.blank;
    // An open quote runs to the end of the input, so at most one range can report it. Its row is
    // copied as it stands and must already be the row of the whole file.
    if (part.unterminated) {
        if (all.unterminated) return "two ranges have an open quote";
        all.unterminated = 1;
        all.unterminated_row = part.unterminated_row;
    }
    all.truncated |= part.truncated;
    // Ranges arrive in file order, so filling up to the cap keeps the earliest samples, the ones a
    // single load is expected to hold. With room for two more and three in this range, the third
    // is dropped.
    for (const csv_warning &w : part.samples)
        if (all.samples.size() < CSV_MAX_SAMPLES) all.samples.push_back(w);
    return "";
}

std::string describe(const csv_warning &w) {
    std::ostringstream o;
    o << "{" << w.kind << ", " << w.row << ", " << w.expected << ", " << w.actual << "}";
    return o.str();
}

// Returns an empty string when the snapshots agree, otherwise all kinds of difference in one line.
// Callers test only for emptiness.
std::string compare(const snapshot &want, const snapshot &got) {
    std::ostringstream o;
    if (got.names != want.names)
        o << "names differ (" << got.names.size() << " against " << want.names.size() << "); ";
    if (got.rows.size() != want.rows.size())
        o << "n_rows " << got.rows.size() << " against " << want.rows.size() << "; ";
    // The loop stops at the shorter table, as a count mismatch is already noted, and names just
    // the first differing row to keep the message short.
    for (size_t r = 0; r < std::min(got.rows.size(), want.rows.size()); r++)
        if (got.rows[r] != want.rows[r]) {
            o << "row " << r << " differs; ";
            break;
        }
    if (got.ragged != want.ragged)
        o << "ragged " << got.ragged << " against " << want.ragged << "; ";
    if (got.blank != want.blank) o << "blank " << got.blank << " against " << want.blank << "; ";
    if (got.unterminated != want.unterminated || got.unterminated_row != want.unterminated_row)
        o << "unterminated quote differs; ";
    if (got.truncated != want.truncated) o << "truncated_utf16 differs; ";
    if (got.expected_cols != want.expected_cols) o << "expected_cols differs; ";
    if (got.samples.size() != want.samples.size()) o << "sample counts differ; ";
    for (size_t i = 0; i < std::min(got.samples.size(), want.samples.size()); i++) {
        const csv_warning &g = got.samples[i], &w = want.samples[i];
        if (g.kind != w.kind || g.row != w.row || g.expected != w.expected ||
            g.actual != w.actual) {
            o << "sample " << i << " is " << describe(g) << " against " << describe(w) << "; ";
            break;
        }
    }
    return o.str();
}

// csv_load_ex's table of the file, or its message; with missing-value
// texts, the dialect's load, which empties those cells.
std::string load_whole(const std::string &path, const csvp_options &opts, snapshot *out) {
    // Fills out only on success; on failure the returned message starts with "error: ", the form
    // same_failure builds for its comparison.
    if (opts.n_na_values || opts.na_default) {
        csv_table t{};
        if (csvp_dialect_load(path.c_str(), &opts, &t, nullptr) != 0)
            return std::string("error: ") + csv_last_error();
        *out = snap(t);
        csv_table_free(&t);
        return "";
    }
    int h = csv_load_ex(path.c_str(), opts.has_header, opts.delimiter, opts.encoding);
    if (h < 0) return std::string("error: ") + csv_last_error();
    // The table stays the library's own, so the lock is held while it is copied, and the handle is
    // closed only after the copy is complete.
    csv_table_lock();
    *out = snap(*csv_table_get(h));
    csv_table_unlock();
    csv_close(h);
    return "";
}

// A failure of the companion that must be the whole load's own.
std::string same_failure(const std::string &whole) {
    // Must run directly after the failed call, before another library call can replace the last
    // error. An empty whole means the load succeeded, so the texts differ and the message says
    // "load: ok".
    std::string got = std::string("error: ") + csv_last_error();
    return got == whole ? "" : "companion: " + got + ", load: " + (whole.empty() ? "ok" : whole);
}

// The first record's names are the whole table's first names.
std::string first_names_agree(const csv_table &header, const snapshot &want) {
    // The header may have fewer names than the whole table, because a longer row further down can
    // widen it; only the leading names have to match.
    snapshot h = snap(header);
    if (h.names.size() > want.names.size() ||
        !std::equal(h.names.begin(), h.names.end(), want.names.begin()))
        return "the first record's names differ from the whole table's";
    if (h.expected_cols != want.expected_cols) return "the first record's cell count differs";
    return "";
}

// Plans rebuilt from the cuts of a plan: from all of them, and from the cut
// of one range alone, whose ranges must load as the plan's do.
struct rebuilt_plans {
    // Both plans are owned here and stay null when their rebuild failed or was skipped, in which
    // case problem says why.
    csvp_plan *all = nullptr, *one = nullptr;
    int64_t alone = 0;
    std::string problem;

    rebuilt_plans(const std::string &path, const csvp_options &opts, const csvp_plan *plan,
                  const csvp_plan_info &info)
        : alone(info.n_ranges / 2) {
        std::vector<csvp_cut> cuts(info.n_ranges);
        for (int64_t i = 0; i < info.n_ranges; i++)
            if (csvp_plan_cut(plan, i, &cuts[i]) != 0) problem = csv_last_error();
        // In another order, as a caller may keep them.
        std::reverse(cuts.begin(), cuts.end());
        if (problem.empty() &&
            !(all = csvp_plan_from_cuts(path.c_str(), &opts, cuts.data(), info.n_ranges)))
            problem = std::string("rebuilt from its cuts: ") + csv_last_error();
        // After the reversal the cut of range i sits at n - 1 - i. With 4 ranges, alone is 2 and
        // its cut is at index 1 of the order 3, 2, 1, 0.
        if (problem.empty() &&
            !(one = csvp_plan_from_cuts(path.c_str(), &opts, &cuts[info.n_ranges - 1 - alone], 1)))
            problem = std::string("rebuilt from one cut: ") + csv_last_error();
        csvp_plan_info again;
        if (problem.empty() &&
            (csvp_plan_get_info(all, &again) != 0 || again.delimiter != info.delimiter ||
             again.encoding != info.encoding || again.has_header != info.has_header ||
             again.first_cols != info.first_cols || again.source_bytes != info.source_bytes ||
             again.n_ranges != info.n_ranges || again.n_rows != info.n_rows ||
             again.n_cols != info.n_cols))
            problem = "the plan rebuilt from its cuts tells another plan";
    }
    // A copy would free the same two plans a second time.
    rebuilt_plans(const rebuilt_plans &) = delete;
    rebuilt_plans &operator=(const rebuilt_plans &) = delete;
    ~rebuilt_plans() {
        csvp_plan_free(all);
        csvp_plan_free(one);
    }

    // "" when range index loads from the rebuilt plans as want, the
    // planned plan's table of it.
    std::string range_agrees(int64_t index, const snapshot &want) const {
        // The full plan is checked for every index, the single-cut plan only for its own range.
        // That plan is asked with the original index, not 0, so a range must keep its number when
        // rebuilt alone.
        for (const csvp_plan *p : {all, index == alone ? one : nullptr}) {
            if (!p) continue;
            csv_table t{};
            csvp_range r;
            if (csvp_plan_range(p, index, &r) != 0 || csvp_load_range(p, index, &t) != 0)
                return "range " + std::to_string(index) + " of a rebuilt plan: " + csv_last_error();
            // The snapshot is a copy, so the table can be freed before the verdict is looked at,
            // and both ways out release it.
            std::string differs = compare(want, snap(t));
            csv_table_free(&t);
            if (!differs.empty())
                return "range " + std::to_string(index) + " of a rebuilt plan: " + differs;
        }
        return "";
    }
};

// The brackets keep column borders visible: a, bc gives [a][bc], while ab, c gives [ab][c].
std::string names_of(const csv_table &t) {
    std::string all;
    for (int32_t c = 0; c < t.n_cols; c++) all += "[" + text(t, t.col_names[c]) + "]";
    return all;
}

// What csvp_arrow_export makes of the columns of t with flags, as
// csvp_range_kinds tells it; false when the export fails.
bool exported_kinds(const csv_table &t, uint32_t flags, std::vector<csvp_column_kind> *out) {
    ArrowSchema schema;
    ArrowArray array;
    if (csvp_arrow_export(&t, nullptr, 0, flags, 1, &schema, &array) != 0) return false;
    out->assign(static_cast<size_t>(array.n_children), csvp_column_kind{});
    for (int64_t c = 0; c < array.n_children; c++) {
        const ArrowArray &column = *array.children[c];
        csvp_column_kind &k = (*out)[static_cast<size_t>(c)];
        // The copy stops one byte short of the field, and the terminator comes from the zeroed
        // csvp_column_kind that assign put there.
        std::strncpy(k.format, schema.children[c]->format, sizeof k.format - 1);
        k.nulls = column.null_count;
        k.rows = column.length;
        const auto *values = static_cast<const int64_t *>(column.buffers[1]);
        // Format "l" is Arrow's 64-bit integer, the only one whose second buffer may be read
        // through this pointer; for other formats the loop ends before its first read.
        for (int64_t r = 0; std::strcmp(k.format, "l") == 0 && r < column.length; r++)
            k.negative |= values[r] < 0 ? 1 : 0;
    }
    // The caller of an export owns both structures, and releasing the parents also releases their
    // children. Everything needed has been copied into out by now.
    array.release(&array);
    schema.release(&schema);
    return true;
}

// Serves as the equality test as well as the message, so every field that matters must be printed.
// A negative integer column with 2 nulls in 10 rows reads (l 2/10 -).
std::string describe(const std::vector<csvp_column_kind> &kinds) {
    std::ostringstream o;
    for (const csvp_column_kind &k : kinds)
        o << "(" << k.format << " " << k.nulls << "/" << k.rows << (k.negative ? " -" : "") << ")";
    return o.str();
}

} // namespace

std::string kinds_against_export(const std::string &path, const csvp_options &opts,
                                 uint64_t piece_bytes) {
    csvp_plan *plan = csvp_plan_open(path.c_str(), &opts);
    // A file that cannot be planned has no ranges to check and counts as agreement here;
    // ranges_against_load is where that failure is compared with the load's.
    if (!plan) return "";
    csvp_plan_info info;
    csvp_plan_get_info(plan, &info);
    std::string problem;
    for (int64_t i = 0; i < info.n_ranges && problem.empty(); i++) {
        csv_table t{};
        if (csvp_load_range(plan, i, &t) != 0) {
            problem = "range " + std::to_string(i) + ": " + csv_last_error();
            break;
        }
        // Each range is asked with every set, since the flags change which format a column gets
        // and which cells count as null.
        const uint32_t flag_sets[] = {CSVP_ARROW_TYPED | CSVP_ARROW_NA_DEFAULT |
                                          CSVP_ARROW_NO_TEXTS,
                                      CSVP_ARROW_TYPED, CSVP_ARROW_NO_TEXTS, CSVP_ARROW_TEXT};
        for (uint32_t flags : flag_sets) {
            std::string where = "range " + std::to_string(i) + ", flags " + std::to_string(flags);
            // One slot more than the table has columns, so a surplus kind has room to be reported
            // and shows up in the comparison.
            std::vector<csvp_column_kind> want, got(static_cast<size_t>(t.n_cols) + 1);
            csv_table names{};
            if (!exported_kinds(t, flags, &want)) {
                problem = where + ": the export failed: " + csv_last_error();
                break;
            }
            int64_t n = csvp_range_kinds(plan, i, flags, piece_bytes, got.data(),
                                         static_cast<int64_t>(got.size()), &names);
            if (n < 0) {
                problem = where + ": " + csv_last_error();
                break;
            }
            // Cut to the count returned, so unused slots do not appear as extra kinds.
            got.resize(static_cast<size_t>(n));
            if (describe(got) != describe(want))
                problem = where + ": kinds " + describe(got) + ", the export's " + describe(want);
            else if (names.n_rows != 0 || names_of(names) != names_of(t))
                problem = where + ": names " + names_of(names) + ", the table's " + names_of(t);
            // Freed before the test below, so a mismatch releases it too. The break leaves only
            // the flag loop, and t is still freed after it.
            csv_table_free(&names);
            if (!problem.empty()) break;
        }
        csv_table_free(&t);
    }
    csvp_plan_free(plan);
    return problem;
}

// The whole load comes first and the plan second, so that after a failed open the last error is
// the plan's when same_failure reads it.
std::string ranges_against_load(const std::string &path, const csvp_options &opts) {
    snapshot want;
    std::string whole = load_whole(path, opts, &want);
    csvp_plan *plan = csvp_plan_open(path.c_str(), &opts);
    if (!plan) return same_failure(whole);
    if (!whole.empty()) {
        csvp_plan_free(plan);
        return "the plan was made, the load failed with " + whole;
    }
    csvp_plan_info info;
    csvp_plan_get_info(plan, &info);
    // Destroyed on return, after the plan itself has been freed, so the rebuilt plans have to
    // stand on their own.
    const rebuilt_plans rebuilt(path, opts, plan, info);
    snapshot all;
    std::string problem = rebuilt.problem;
    // The ranges must tile the file: the first begins at byte 0 and each next one where the last
    // ended. Ranges 0 to 100 and 100 to 250 pass for a source of 250 bytes.
    uint64_t expected_begin = 0;
    int64_t next_row = 0;
    for (int64_t i = 0; i < info.n_ranges && problem.empty(); i++) {
        csvp_range r;
        csv_table t{};
        if (csvp_plan_range(plan, i, &r) != 0 || csvp_load_range(plan, i, &t) != 0) {
            problem = "range " + std::to_string(i) + ": " + csv_last_error();
            break;
        }
        // An empty range is accepted only for an empty source.
        if (r.begin != expected_begin || (r.end <= r.begin && info.source_bytes))
            problem = "range " + std::to_string(i) + " does not follow the one before";
        // A negative rows means the plan does not tell the count, so only a known one is held
        // against the loaded table. first_row is checked either way.
        if (r.first_row != next_row || (r.rows >= 0 && r.rows != t.n_rows))
            problem = "range " + std::to_string(i) + " has other rows than it says";
        expected_begin = r.end;
        next_row += t.n_rows;
        snapshot range = snap(t);
        // The rebuilt plans are compared before the merge, because the merge moves the rows out of
        // the snapshot.
        if (problem.empty()) problem = rebuilt.range_agrees(i, range);
        if (problem.empty()) problem = merge_into(all, std::move(range), i == 0);
        csv_table_free(&t);
    }
    if (problem.empty() && expected_begin != info.source_bytes) problem = "the ranges end early";
    // As with a range's rows, a negative total is one the plan does not tell, and it is skipped.
    if (problem.empty() && info.n_rows >= 0 && info.n_rows != next_row)
        problem = "the plan counts other rows than its ranges hold";
    if (problem.empty() && info.n_cols >= 0 &&
        info.n_cols != static_cast<int32_t>(want.names.size()))
        problem = "the plan counts other columns than the table has";
    // The header is reached through the plan, so it has to be read before the plan is freed.
    if (problem.empty()) problem = first_names_agree(*csvp_plan_header(plan), want);
    csvp_plan_free(plan);
    if (!problem.empty()) return problem;
    return compare(want, all);
}

std::string batches_against_load(const std::string &path, const csvp_options &opts,
                                 uint64_t max_bytes, int64_t max_rows) {
    snapshot want;
    std::string whole = load_whole(path, opts, &want);
    int32_t n_cols = -1;
    int64_t count = csvp_count_rows(path.c_str(), &opts, &n_cols);
    // A failed count is fine only when the whole load failed with the same message; either way
    // there are no batches to compare.
    if (count < 0) {
        std::string differs = same_failure(whole);
        return differs.empty() ? "" : "count: " + differs;
    }
    if (!whole.empty()) return "the count was made, the load failed with " + whole;
    if (count != static_cast<int64_t>(want.rows.size())) return "the streaming count differs";
    if (n_cols != static_cast<int32_t>(want.names.size())) return "the streaming n_cols differs";
    csvp_batches *b = csvp_batches_open(path.c_str(), &opts, max_bytes, max_rows);
    if (!b) return std::string("batches: ") + csv_last_error();
    snapshot all;
    std::string problem = first_names_agree(*csvp_batches_header(b), want);
    int64_t n = 0, first_row = -1, short_batch = -1;
    // The same t is used for every batch and freed at the end of each pass. Leaving by break skips
    // the increment, so n ends as the number of batches delivered.
    for (csv_table t{}; problem.empty(); n++) {
        int rc = csvp_batches_next(b, &t, &first_row);
        if (rc == 0) break;
        if (rc < 0) {
            problem = "batch " + std::to_string(n) + ": " + csv_last_error();
            break;
        }
        // The batch must start at the row that follows all those merged so far.
        if (first_row != static_cast<int64_t>(all.rows.size()))
            problem = "batch " + std::to_string(n) + " tells another first row";
        // By rows, every batch but the last holds as many as asked.
        if (max_rows > 0 && (t.n_rows > max_rows || short_batch >= 0))
            problem = "batch " + std::to_string(n) + " follows a short one or is too long";
        // Remembers a batch below the limit, after which no other may come. With max_rows 100 and
        // 250 rows the batches hold 100, 100 and 50; the third sets this, and a fourth would be
        // reported.
        if (t.n_rows < max_rows) short_batch = n;
        // Widened to the whole table's width, a batch has its names.
        if (problem.empty() && csvp_table_widen(&t, n_cols) != 0)
            problem = std::string("widening: ") + csv_last_error();
        // Widening adds columns but removes none, so a batch with more than n_cols columns still
        // shows here.
        if (problem.empty() && t.n_cols != n_cols) problem = "a batch is wider than the table";
        if (problem.empty()) problem = merge_into(all, snap(t), n == 0);
        csv_table_free(&t);
    }
    csvp_batches_free(b);
    // Even a file without data rows has to deliver one batch, which carries the column names.
    if (problem.empty() && n == 0) problem = "no first batch";
    if (!problem.empty()) return problem;
    return compare(want, all);
}

} // namespace whole_check
