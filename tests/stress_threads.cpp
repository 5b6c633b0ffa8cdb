// SPDX-License-Identifier: MIT
// Stress run of the library from many threads at once: loading (with a
// progress callback that calls the library), every kind of question, closing
// own handles and shared ones while other threads query them, writing CSV
// under the registry lock, and short-lived threads. Every cell and name of
// table k begins "t<k>", so every answer must name exactly one table, and
// have that table's shape; a failed call may only report a closed handle.
//   stress_threads [THREADS [OPERATIONS_PER_THREAD [SEED]]]
#include "test_support.h"

#include <yyjson.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int TABLES = 6;
constexpr int SHARED_SLOTS = 8;

struct table_file {
    std::string path;
    int rows, cols;
    int hits; // rows whose first cell holds "r1" (search query)
};

std::vector<table_file> g_files;
std::atomic<int> g_shared[SHARED_SLOTS];
std::atomic<long> g_operations{0}, g_failures{0}, g_closed_seen{0}, g_progress_calls{0};

// Counts a failure and shows the first few, each cut to 300 bytes.
void fail(const char *what, const std::string &detail) {
    if (g_failures++ < 20) std::fprintf(stderr, "stress: %s: %.300s\n", what, detail.c_str());
}

// Table k: rows and columns grow with k; file 4 is UTF-16 and file 5 uses
// semicolons, so detection and transcoding run concurrently too.
std::string table_text(int k, int rows, int cols, char delim) {
    std::string s;
    for (int c = 0; c < cols; c++)
        s += (c ? std::string(1, delim) : "") + "t" + std::to_string(k) + "c" + std::to_string(c);
    s += "\n";
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++)
            s += (c ? std::string(1, delim) : "") + "t" + std::to_string(k) + "r" +
                 std::to_string(r) + "c" + std::to_string(c);
        s += "\n";
    }
    return s;
}

std::string utf16le(const std::string &s) {
    std::string out = "\xFF\xFE";
    for (char ch : s) {
        out += ch;
        out += '\0';
    }
    return out;
}

void make_files(const test::temp_dir &dir) {
    for (int k = 0; k < TABLES; k++) {
        int rows = 3 + 41 * k, cols = 3 + k;
        std::string text = table_text(k, rows, cols, k == 5 ? ';' : ',');
        if (k == 4) text = utf16le(text);
        int hits = 0;
        for (int r = 0; r < rows; r++)
            hits += ("t" + std::to_string(k) + "r" + std::to_string(r) + "c0").find("r1") !=
                    std::string::npos;
        g_files.push_back({dir.write("t" + std::to_string(k) + ".csv", text), rows, cols, hits});
    }
}

// The table every string of a document names ("t<k>..."), or -1 when the
// strings name several or none.
struct namer {
    int table = -2; // none seen yet
    void see(const char *s, size_t len) {
        int k = (len >= 2 && s[0] == 't' && s[1] >= '0' && s[1] < '0' + TABLES) ? s[1] - '0' : -1;
        table = (table == -2 || table == k) ? k : -1;
    }
    // Every string value, and the keys too when they are column names (in
    // rows documents; not in the statistics document).
    void walk(yyjson_val *v, bool keys_are_names) {
        if (yyjson_is_str(v)) return see(yyjson_get_str(v), yyjson_get_len(v));
        size_t i, max;
        if (yyjson_is_arr(v)) {
            yyjson_val *e;
            yyjson_arr_foreach(v, i, max, e) walk(e, keys_are_names);
        } else if (yyjson_is_obj(v)) {
            yyjson_val *key, *e;
            yyjson_obj_foreach(v, i, max, key, e) {
                if (keys_are_names) walk(key, true);
                walk(e, keys_are_names);
            }
        }
    }
};

enum class query { headers, rows, page, select, search, sort, stats, warnings };
constexpr int QUERY_KINDS = 8;

// Rows a rows document of this query should hold for table k.
int64_t expected_rows(query q, const table_file &f) {
    switch (q) {
    case query::page:
        return f.rows - 1 < 2 ? f.rows - 1 : 2;
    case query::search:
        return f.hits;
    default:
        return f.rows;
    }
}

const char *ask(query q, int h) {
    switch (q) {
    case query::headers:
        return csv_headers(h);
    case query::rows:
        return csv_rows(h, 0, -1);
    case query::page:
        return csv_rows(h, 1, 2);
    case query::select:
        return csv_select(h, "3, 1");
    case query::search:
        return csv_search(h, "1", "R1", 1);
    case query::sort:
        return csv_sort(h, "2", 1);
    case query::stats:
        return csv_stats(h);
    case query::warnings:
        return csv_parse_warnings(h);
    }
    return nullptr;
}

// A failure is acceptable only for a handle closed under the caller.
void check_failure(int h) {
    std::string want = "invalid handle: " + std::to_string(h);
    if (want != csv_last_error()) fail("unexpected message", csv_last_error());
    g_closed_seen++;
}

void check_document(query q, const char *json) {
    yyjson_doc *doc = yyjson_read(json, std::strlen(json), 0);
    if (!doc) return fail("unreadable document", json);
    yyjson_val *root = yyjson_doc_get_root(doc);
    namer n;
    n.walk(root, q != query::stats);
    if (q == query::warnings) {
        if (yyjson_get_sint(yyjson_obj_get(root, "count")) != 0) fail("warnings", json);
    } else if (n.table < 0) {
        fail("document mixes tables", json);
    } else {
        const table_file &f = g_files[n.table];
        size_t want = 0;
        if (q == query::headers) want = f.cols;
        if (q == query::stats) want = f.cols;
        yyjson_val *list = q == query::stats ? yyjson_obj_get(root, "columns") : root;
        if (q != query::headers && q != query::stats) want = expected_rows(q, f);
        if (yyjson_arr_size(list) != want) fail("wrong length", json);
        if (q == query::select && yyjson_obj_size(yyjson_arr_get(root, 0)) != 2)
            fail("select", json);
    }
    yyjson_doc_free(doc);
}

void run_query(query q, int h) {
    const char *json = ask(q, h);
    if (!json) return check_failure(h);
    check_document(q, json);
}

// The CSV text of the table under h, written under the registry lock:
// every field names the same table, one line per row and maybe the names.
void write_csv(int h) {
    char *text = nullptr;
    size_t len = 0;
    FILE *stream = open_memstream(&text, &len);
    csv_table_lock();
    const csv_table *t = csv_table_get(h);
    bool written = t && csv_emit_csv_fp(t, stream) == 0;
    csv_table_unlock();
    std::fclose(stream);
    if (written) {
        namer n;
        int lines = 0;
        for (size_t b = 0, e; b < len; b = e + 1) {
            e = b;
            while (e < len && text[e] != ',' && text[e] != '\n') e++;
            n.see(text + b, e - b);
            lines += e < len && text[e] == '\n';
        }
        if (n.table < 0) {
            fail("written CSV mixes tables", std::string(text, len < 200 ? len : 200));
        } else if (lines != g_files[n.table].rows && lines != g_files[n.table].rows + 1) {
            fail("written CSV has the wrong length", std::to_string(lines));
        }
    }
    std::free(text);
}

// The progress callback asks the library about a shared table.
int progress(uint64_t, uint64_t, int64_t, void *) {
    g_progress_calls++;
    int h = g_shared[g_progress_calls % SHARED_SLOTS].load();
    if (h >= 0) run_query(query::headers, h);
    return 0;
}

int load(int k) {
    int h = csv_load_ex_progress(g_files[k].path.c_str(), 1, 0, CSV_ENC_AUTO, progress, nullptr);
    if (h < 0 && std::strcmp(csv_last_error(), "too many open handles (max 64)") != 0)
        fail("load", csv_last_error());
    if (h >= 0 && (csv_last_error()[0] != '\0')) fail("message after a load", csv_last_error());
    return h;
}

void worker(int id, int operations, unsigned seed) {
    std::mt19937 rng(seed * 7919 + id);
    std::vector<int> own;
    for (int i = 0; i < operations; i++) {
        g_operations++;
        int k = static_cast<int>(rng() % TABLES);
        int slot = static_cast<int>(rng() % SHARED_SLOTS);
        switch (rng() % 10) {
        case 0: // load one of our own, closing the oldest past four
            if (int h = load(k); h >= 0) own.push_back(h);
            if (own.size() > 4) {
                csv_close(own.front());
                own.erase(own.begin());
            }
            break;
        case 1: // replace a shared table, closing the one it held
            if (int h = load(k); h >= 0) {
                int old = g_shared[slot].exchange(h);
                if (old >= 0) csv_close(old);
            }
            break;
        case 2: // write a table out under the lock
            write_csv(g_shared[slot].load());
            break;
        case 3: // a short-lived thread with a document of its own
            std::thread([k] {
                int h = load(k);
                if (h >= 0) {
                    run_query(query::rows, h);
                    csv_close(h);
                }
            }).join();
            break;
        default: { // a question about our own or a shared table
            query q = static_cast<query>(rng() % QUERY_KINDS);
            int h = (!own.empty() && rng() % 2) ? own[rng() % own.size()] : g_shared[slot].load();
            if (h >= 0) run_query(q, h);
            break;
        }
        }
    }
    for (int h : own) csv_close(h);
}

} // namespace

int main(int argc, char **argv) {
    int threads = argc > 1 ? std::atoi(argv[1]) : 16;
    int operations = argc > 2 ? std::atoi(argv[2]) : 500;
    unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1;
    test::temp_dir dir;
    make_files(dir);
    for (auto &slot : g_shared) slot = -1;

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) pool.emplace_back(worker, t, operations, seed);
    for (std::thread &t : pool) t.join();
    for (auto &slot : g_shared)
        if (int h = slot.exchange(-1); h >= 0) csv_close(h);

    if (!test::open_handles().empty()) fail("handles left open", "");
    std::printf("stress: %d threads, %ld operations, %ld answers from closed handles, "
                "%ld progress calls, %ld failures\n",
                threads, g_operations.load(), g_closed_seen.load(), g_progress_calls.load(),
                g_failures.load());
    return g_failures.load() == 0 ? 0 : 1;
}
