// SPDX-License-Identifier: MIT
// Micro benchmarks: the structural scan kernels, the companion's record
// walker on each of its kernels, the parser on each kind of file, the
// encodings, and every query and document on a parsed table. Inputs are
// generated in memory; --input_bytes=N sets their size (16 MiB by default),
// the other flags are Google Benchmark's. QUENDLE_SCAN_KERNEL=scalar, sse2
// or avx2 makes the parser and the loaders use that scan kernel (unset: the
// CPU's choice); the program is built from the library's objects (and the
// walker's sources) so that it can choose.
#include "generator.h"

#include "parts/scan.h"
#include "parts/walk.h"
#include "scan/scan.h"

#include <benchmark/benchmark.h>
#include <quendle_csv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using quendle_bench::kind;

namespace {

uint64_t input_bytes = uint64_t{16} << 20;
quendle::scan_choice run_kernel = quendle::scan_choice::automatic;

// The enumerator's value picks the slot, so a fourth kind needs a longer array here and in
// table_of. An empty string can mark an unfilled slot because a generated file has at least its
// header line.
const std::string &text_of(kind k) {
    static std::string texts[3];
    std::string &text = texts[static_cast<int>(k)];
    if (text.empty()) text = quendle_bench::generate_text(k, input_bytes, 1);
    return text;
}

// A table parsed once and kept for the query benchmarks.
const csv_table &table_of(kind k) {
    static csv_table tables[3];
    csv_table &t = tables[static_cast<int>(k)];
    // Static storage starts zeroed, so in_use is false on the first call and the parse happens
    // then.
    if (!t.in_use) {
        const std::string &text = text_of(k);
        if (csv_table_parse(&t, text.data(), text.size(), 1) != 0) std::abort();
    }
    return t;
}

// Aborts when the name is not found, so renaming a column in the generator's header stops the run
// instead of timing the wrong column.
int column(const csv_table &t, const char *name) {
    int col = csv_resolve_col(&t, name);
    if (col < 0) std::abort();
    return col;
}

// SkipWithError does not leave the benchmark function, so callers return right after it.
void fail(benchmark::State &state, const char *what) {
    std::string message = std::string(what) + ": " + csv_last_error();
    state.SkipWithError(message.c_str());
}

// The text as UTF-16LE code units, for the transcoder.
std::string utf16le_of(const std::string &utf8) {
    std::string out;
    // Twice the input is enough: one to three UTF-8 bytes become one 2-byte unit, and four bytes
    // become two units.
    out.reserve(utf8.size() * 2);
    auto put = [&out](uint32_t unit) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    };
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    const auto *end = p + utf8.size();
    while (p < end) {
        int extra = *p >= 0xF0 ? 3 : *p >= 0xE0 ? 2 : *p >= 0xC0 ? 1 : 0;
        // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 1, 2 or 3 further
        // bytes. For C3 A9 that leaves 3, and the loop makes 3 << 6 | 0x29 = 0xE9.
        uint32_t cp = extra ? *p & (0x3F >> extra) : *p;
        for (int i = 1; i <= extra && p + i < end; i++) cp = cp << 6 | (p[i] & 0x3F);
        p += extra + 1;
        if (cp < 0x10000) {
            put(cp);
        } else {
            // A surrogate pair carries the 20 bits left after subtracting 0x10000, ten in each
            // unit: U+1F600 leaves 0xF600 and becomes D83D DE00.
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// The structural scan alone, with each kernel the CPU runs.
void BM_structural_scan(benchmark::State &state, quendle::scan_kernel kernel) {
    if (kernel == quendle::scan_avx2 && !quendle::force_scan_kernel(quendle::scan_choice::avx2))
        return state.SkipWithError("the CPU has no AVX2 and PCLMUL");
    quendle::force_scan_kernel(run_kernel);
    const std::string &text = text_of(kind::mixed);
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    constexpr size_t BATCH = 128;
    quendle::block_masks masks[BATCH];
    size_t blocks = text.size() / quendle::SCAN_BLOCK;
    for (auto _ : state) {
        uint64_t parity = 0;
        for (size_t b = 0; b < blocks; b += BATCH) {
            size_t n = blocks - b < BATCH ? blocks - b : BATCH;
            parity = kernel(bytes + b * quendle::SCAN_BLOCK, n, ',', parity, masks);
            benchmark::DoNotOptimize(masks);
        }
        benchmark::DoNotOptimize(parity);
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(blocks * quendle::SCAN_BLOCK));
}
BENCHMARK_CAPTURE(BM_structural_scan, scalar, quendle::scan_scalar);
BENCHMARK_CAPTURE(BM_structural_scan, sse2, quendle::scan_sse2);
BENCHMARK_CAPTURE(BM_structural_scan, avx2, quendle::scan_avx2);

// The companion's record walker over a text held whole, on one of its
// kernels.
void BM_record_walk(benchmark::State &state, kind k, parts::walk_choice kernel) {
    parts::force_walk_kernel(kernel);
    const std::string &text = text_of(k);
    for (auto _ : state) {
        parts::record_counter walker(',');
        walker.feed(text.data(), text.size());
        walker.finish();
        benchmark::DoNotOptimize(walker.records());
    }
    parts::force_walk_kernel(parts::walk_choice::automatic);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// The walker's benchmarks for each kernel the CPU runs.
void register_record_walks() {
    const struct {
        const char *name;
        parts::walk_choice kernel;
    } kernels[] = {{"scalar", parts::walk_choice::scalar},
                   {"sse2", parts::walk_choice::sse2},
                   {"avx2", parts::walk_choice::avx2},
                   {"avx512", parts::walk_choice::avx512}};
    for (const auto &k : kernels) {
        if (!parts::force_walk_kernel(k.kernel)) continue;
        for (kind text : {kind::mixed, kind::narrow}) {
            std::string name = std::string("BM_record_walk/") +
                               (text == kind::mixed ? "mixed_" : "narrow_") + k.name;
            benchmark::RegisterBenchmark(name.c_str(), BM_record_walk, text, k.kernel);
        }
    }
    parts::force_walk_kernel(parts::walk_choice::automatic);
}

void BM_parse(benchmark::State &state, kind k) {
    const std::string &text = text_of(k);
    for (auto _ : state) {
        // Each pass starts from a zeroed table and frees it again, so allocation and release are
        // part of the measured time.
        csv_table t{};
        if (csv_table_parse(&t, text.data(), text.size(), 1) != 0) return fail(state, "parse");
        state.counters["rows"] = static_cast<double>(t.n_rows);
        csv_table_free(&t);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_parse, mixed, kind::mixed);
BENCHMARK_CAPTURE(BM_parse, numeric, kind::numeric);
BENCHMARK_CAPTURE(BM_parse, narrow, kind::narrow);

void BM_utf16_to_utf8(benchmark::State &state) {
    const std::string utf16 = utf16le_of(text_of(kind::mixed));
    for (auto _ : state) {
        unsigned char *out;
        uint64_t len;
        if (csv_utf16_to_utf8(reinterpret_cast<const unsigned char *>(utf16.data()), utf16.size(),
                              0, 0, &out, &len, nullptr) != 0)
            return fail(state, "transcode");
        std::free(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(utf16.size()));
}
BENCHMARK(BM_utf16_to_utf8);

// The UTF-8 check on valid text, and the repair of text with one invalid
// byte in about every hundred.
void BM_utf8_repair(benchmark::State &state, bool with_invalid_bytes) {
    // A copy, because the bytes are overwritten below and the kept text must stay valid for the
    // other benchmarks.
    std::string text = text_of(kind::mixed);
    if (with_invalid_bytes)
        for (size_t i = 50; i < text.size(); i += 97) text[i] = '\xFF';
    for (auto _ : state) {
        int allocated;
        char *out = csv_utf8_sanitize(text.data(), text.size(), nullptr, &allocated);
        benchmark::DoNotOptimize(out);
        // Only a newly allocated result is ours to free.
        if (allocated) std::free(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_utf8_repair, valid, false);
BENCHMARK_CAPTURE(BM_utf8_repair, invalid_bytes, true);

// Runs a document builder on the mixed table; rows per second and the
// document's bytes per second.
template <class Build> void document(benchmark::State &state, int64_t rows, Build build) {
    size_t doc_bytes = 0;
    for (auto _ : state) {
        const char *doc = build();
        if (!doc) return fail(state, "document");
        doc_bytes = std::strlen(doc);
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc_bytes));
}

void BM_headers(benchmark::State &state) {
    const csv_table &t = table_of(kind::mixed);
    document(state, 1, [&] { return csv_emit_headers(&t); });
}
BENCHMARK(BM_headers);

void BM_rows(benchmark::State &state) {
    const csv_table &t = table_of(kind::mixed);
    document(state, t.n_rows,
             [&] { return csv_emit_rows(&t, nullptr, t.n_rows, nullptr, 0, 0, -1); });
}
BENCHMARK(BM_rows);

void BM_select(benchmark::State &state) {
    const csv_table &t = table_of(kind::mixed);
    document(state, t.n_rows, [&]() -> const char * {
        int *cols, n;
        // Resolving the names is timed together with the document. The index array belongs to this
        // code and is freed once the document has been built from it.
        if (csv_select_indices(&t, "id, city, price", &cols, &n) != 0) return nullptr;
        const char *doc = csv_emit_rows(&t, nullptr, t.n_rows, cols, n, 0, -1);
        std::free(cols);
        return doc;
    });
}
BENCHMARK(BM_select);

// The search for "San" in the city column and the rows document of its hits.
void BM_search(benchmark::State &state, int mode) {
    const csv_table &t = table_of(kind::mixed);
    // Resolved outside the loop, so the lookup by name is not timed. Of the 36 generated cities
    // San Jose, Santiago and San Francisco contain "San"; with case ignored Busan does too.
    int col = column(t, "city");
    document(state, t.n_rows, [&]() -> const char * {
        int64_t *rows, count;
        if (csv_search_rows(&t, col, "San", mode, &rows, &count) != 0) return nullptr;
        const char *doc = csv_emit_rows(&t, rows, count, nullptr, 0, 0, -1);
        std::free(rows);
        return doc;
    });
}
BENCHMARK_CAPTURE(BM_search, exact, 0);
BENCHMARK_CAPTURE(BM_search, ignore_case, 1);

// Times the ordering alone: the row list is freed without building a document. The two captures
// sort a column of decimals and one of text.
void BM_sort(benchmark::State &state, const char *name) {
    const csv_table &t = table_of(kind::mixed);
    int col = column(t, name);
    for (auto _ : state) {
        int64_t *rows, count;
        if (csv_sort_rows(&t, col, 0, &rows, &count) != 0) return fail(state, "sort");
        std::free(rows);
    }
    state.SetItemsProcessed(state.iterations() * t.n_rows);
}
BENCHMARK_CAPTURE(BM_sort, numeric, "price");
BENCHMARK_CAPTURE(BM_sort, text, "city");

void BM_stats(benchmark::State &state) {
    const csv_table &t = table_of(kind::mixed);
    document(state, t.n_rows, [&] { return csv_emit_stats(&t); });
}
BENCHMARK(BM_stats);

// The numeric test of every cell of a numeric table, column by column: the
// reading of numbers alone.
void BM_numeric_columns(benchmark::State &state) {
    const csv_table &t = table_of(kind::numeric);
    for (auto _ : state)
        for (int c = 0; c < t.n_cols; c++) benchmark::DoNotOptimize(csv_col_is_numeric(&t, c));
    // Items are cells here, not rows.
    state.SetItemsProcessed(state.iterations() * t.n_rows * t.n_cols);
}
BENCHMARK(BM_numeric_columns);

void BM_warnings(benchmark::State &state) {
    const csv_table &t = table_of(kind::mixed);
    document(state, 1, [&] { return csv_emit_warnings(&t); });
}
BENCHMARK(BM_warnings);

// Claims the full size as written; a smaller result would make stdio report a write error.
ssize_t discard(void *, const char *, size_t size) {
    return static_cast<ssize_t>(size);
}

void BM_csv_writer(benchmark::State &state) {
    const csv_table &t = table_of(kind::mixed);
    // A stream with no file behind it: formatting and stdio buffering are timed, disk writes are
    // not.
    FILE *sink =
        fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, discard, nullptr, nullptr});
    for (auto _ : state)
        if (csv_emit_csv_fp(&t, sink) != 0) return fail(state, "write");
    std::fclose(sink);
    state.SetItemsProcessed(state.iterations() * t.n_rows);
    // The rate is based on the size of the generated text, not on a count of the bytes written.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text_of(kind::mixed).size()));
}
BENCHMARK(BM_csv_writer);

// Takes --input_bytes=N out of the arguments.
void take_input_bytes(int *argc, char **argv) {
    const char flag[] = "--input_bytes=";
    // Starts at 1 to keep the program name. Other arguments move down over the removed ones in
    // their original order.
    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        if (std::strncmp(argv[i], flag, sizeof flag - 1) == 0)
            input_bytes = std::strtoull(argv[i] + sizeof flag - 1, nullptr, 10);
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
}

} // namespace

int main(int argc, char **argv) {
    take_input_bytes(&argc, argv);
    const char *kernel = std::getenv("QUENDLE_SCAN_KERNEL");
    if (!quendle::scan_choice_named(kernel, &run_kernel) ||
        !quendle::force_scan_kernel(run_kernel)) {
        std::fprintf(stderr, "QUENDLE_SCAN_KERNEL=%s: not a kernel that this CPU runs\n", kernel);
        return 2;
    }
    benchmark::AddCustomContext("scan_kernel", kernel && *kernel ? kernel : "auto");
    register_record_walks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
