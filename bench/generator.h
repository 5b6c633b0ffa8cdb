// SPDX-License-Identifier: MIT
// Deterministic CSV files for the benchmarks: the same kind, size and seed
// always give the same bytes.
#ifndef QUENDLE_BENCH_GENERATOR_H
#define QUENDLE_BENCH_GENERATOR_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace quendle_bench {

// mixed: 12 columns of ids, prices, small integers, dates, cities, words,
// UTF-8 names, an always-quoted column with commas and doubled quotes, a
// numeric column with about 20% empty cells, booleans, e-mail addresses and
// free text quoted where it holds a comma.
// numeric: 20 columns alternating decimals and integers.
// narrow: 3 tiny columns (an integer, a decimal, a short word).
enum class kind { mixed, numeric, narrow };

// The kind named "mixed", "numeric" or "narrow"; false for any other name.
bool kind_from_name(const char *name, kind *out);

// Receives consecutive pieces of a file; false stops the generation.
using sink_fn = bool (*)(const char *data, size_t len, void *user_data);

// Produces the header line, then whole rows until at least `bytes` bytes
// were produced, in pieces of at most about 1 MiB. False when the sink
// stopped it.
bool generate(kind k, uint64_t bytes, uint64_t seed, sink_fn sink, void *user_data);

// The whole file as one string.
std::string generate_text(kind k, uint64_t bytes, uint64_t seed);

} // namespace quendle_bench

#endif
