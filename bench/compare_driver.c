// SPDX-License-Identifier: MIT
/* The library's side of the peer comparison: loads a file with csv_load and
 * answers one question, writing the answer to standard output.
 *
 * Usage: compare_driver count|stats|rows FILE
 *        compare_driver search FILE COLUMN TEXT   (ASCII case folded)
 *        compare_driver sort FILE COLUMN          (ascending)
 *
 * With QUENDLE_CHECK=PREFIX set it also writes what the comparison checks
 * against the peers: PREFIX.json ({"rows":N}, or the statistics document)
 * and, for sort, PREFIX.keys (the key column in answer order, one a line). */
#include <quendle_csv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int usage(void) {
    fputs("usage: compare_driver count|stats|rows|search|sort FILE [COLUMN [TEXT]]\n", stderr);
    return 2;
}

static FILE *open_check_file(const char *prefix, const char *suffix) {
    char path[4096];
    snprintf(path, sizeof path, "%s%s", prefix, suffix);
    FILE *f = fopen(path, "w");
    if (!f) perror(path);
    return f;
}

/* The end of the JSON string whose opening quote is at p. */
static const char *string_end(const char *p) {
    for (p++; *p != '"'; p++)
        if (*p == '\\') p++;
    return p;
}

/* Walks a rows document (an array of objects whose members are all
 * strings): returns the number of objects and writes the value of member
 * `key` of each, one a line, to keys (may be NULL). */
static long walk_rows(const char *doc, const char *key, FILE *keys) {
    long objects = 0;
    size_t key_len = key ? strlen(key) : 0;
    int is_key = 1, wanted = 0;
    for (const char *p = doc; *p; p++) {
        if (*p == '{') {
            objects++;
            is_key = 1;
        } else if (*p == '"') {
            const char *e = string_end(p);
            if (!is_key && wanted && keys) fprintf(keys, "%.*s\n", (int)(e - p - 1), p + 1);
            if (is_key)
                wanted = key && (size_t)(e - p - 1) == key_len && !memcmp(p + 1, key, key_len);
            is_key = !is_key;
            p = e;
        }
    }
    return objects;
}

static int write_check(const char *prefix, const char *op, const char *answer, const char *key,
                       int count) {
    FILE *json = open_check_file(prefix, ".json");
    if (!json) return 1;
    if (strcmp(op, "stats") == 0) {
        fputs(answer, json);
    } else {
        FILE *keys = strcmp(op, "sort") == 0 ? open_check_file(prefix, ".keys") : NULL;
        long rows = answer ? walk_rows(answer, key, keys) : count;
        fprintf(json, "{\"rows\":%ld}\n", rows);
        if (keys) fclose(keys);
    }
    return fclose(json) != 0;
}

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    const char *op = argv[1], *column = argc > 3 ? argv[3] : NULL;
    int h = csv_load(argv[2], 1);
    if (h < 0) {
        fprintf(stderr, "compare_driver: %s\n", csv_last_error());
        return 1;
    }
    const char *answer = NULL;
    int count = -1;
    if (strcmp(op, "count") == 0)
        count = csv_row_count(h);
    else if (strcmp(op, "stats") == 0)
        answer = csv_stats(h);
    else if (strcmp(op, "rows") == 0)
        answer = csv_rows(h, 0, -1);
    else if (strcmp(op, "search") == 0 && argc == 5)
        answer = csv_search(h, column, argv[4], 1);
    else if (strcmp(op, "sort") == 0 && argc == 4)
        answer = csv_sort(h, column, 0);
    else
        return usage();
    if (!answer && count < 0) {
        fprintf(stderr, "compare_driver: %s\n", csv_last_error());
        return 1;
    }
    if (answer)
        fwrite(answer, 1, strlen(answer), stdout);
    else
        printf("%d\n", count);
    const char *check = getenv("QUENDLE_CHECK");
    if (check && write_check(check, op, answer, column, count)) return 1;
    csv_close(h);
    return 0;
}
