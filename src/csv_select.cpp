// Column selection: all rows restricted to a list of columns.
#include "csv_internal.h"

using namespace quendle;

extern "C" {

const char *csv_select(int handle, const char *cols) {
    csv_clear_error();
    if (!cols) return fail_text("cols is NULL");
    return with_table(handle, no_text, [&](csv_table &t) -> const char * {
        int *indices = nullptr, count = 0;
        if (csv_parse_col_list(&t, cols, &indices, &count) != 0) return nullptr;
        c_array<int> owner(indices);
        return csv_emit_rows(&t, nullptr, t.n_rows, indices, count, 0, -1);
    });
}

} // extern "C"
