// SPDX-License-Identifier: MIT
// What a column's cells are, and the type the Arrow export gives a column
// from that: one rule for the export of a table and for the kinds of a
// range found without keeping its table.
#pragma once

#include "dialect.h"

#include <quendle_csv_parts.h>

#include <cstdint>

namespace parts {

constexpr uint32_t known_arrow_flags =
    CSVP_ARROW_TYPED | CSVP_ARROW_NA_DEFAULT | CSVP_ARROW_TEXT | CSVP_ARROW_NO_TEXTS;

enum class column_kind { text, floating, integer, unsigned_integer, boolean };

// The Arrow format of a kind; large: text with 64-bit offsets.
const char *arrow_format(column_kind kind, bool large);

// An integer as pandas reads one: spaces and tabs around it, an optional
// sign, one or more digits. *magnitude gets its absolute value; false also
// when that exceeds 64 bits (*overflow then set).
bool parse_integer(const char *t, uint32_t len, bool *negative, uint64_t *magnitude,
                   bool *overflow);

// 1 for true, 0 for false in any letter case, -1 otherwise.
int boolean_of(const char *t, uint32_t len);

// Whether a cell is a null under the export's flags: empty, or with
// CSVP_ARROW_NA_DEFAULT one of pandas' default missing-value texts.
inline bool is_null_cell(uint32_t flags, const char *t, uint32_t len) {
    return len == 0 || ((flags & CSVP_ARROW_NA_DEFAULT) && may_be_na_default(t, len) &&
                        csvp_is_na_default(t, len));
}

// What the cells of a column, or of a run of its rows, are.
struct cell_facts {
    int64_t nulls = 0;
    uint64_t text_bytes = 0; // the texts as exported: cut at NUL, repaired
    bool numbers = true;     // every value a number (and, typed, not hexadecimal)
    bool booleans = true, integers = true, fits_int = true, negative = false;
    bool below_zero = false; // an integer value under zero ("-0" is none)
    bool overflow = false;   // the first value that is not an integer is one beyond 64 bits
    bool verbatim = true;    // every text is exported as its bytes are
    bool exact = true;       // every integer's float64 written by note_value without the
                             // library's numeric test, its value exactly
};

// Notes a cell that is not null, the next of its run: its number goes to
// *value while the run's values may all be numbers (value NULL: numbers
// are not looked for). typed: as CSVP_ARROW_TYPED has it (booleans,
// integers, no hexadecimal numbers). An integer of at most 2^53 is read
// once: its float64 is its value, in any rounding mode.
void note_value(cell_facts &f, const char *t, uint32_t len, bool typed, double *value);

// Folds the facts of the run that follows into all's.
void fold_facts(cell_facts &all, const cell_facts &next);

// The kind of a column of rows rows whose cells are all's, under the
// export's flags.
column_kind choose_kind(const cell_facts &all, uint32_t flags, int64_t rows);

} // namespace parts
