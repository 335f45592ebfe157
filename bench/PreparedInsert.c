/* The lower bound of a change set carrying one large text: a plain prepared INSERT of the same
 * text into Settings, on a connection set up as the service's (cache_size 10000, exclusive
 * locking, synchronous Full, journal_mode Delete), in one transaction.
 *
 *   prepared-insert <database> <bytes>
 *
 * Prints "seconds <s> peak_kib <k>": the time from opening the database to the end of the
 * commit, and the peak resident memory above the process's resident memory before the text was
 * made (the text itself included, as the service holds it too). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sqlite3.h>

static long StatusKib(const char* field) {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long value = 0;
    const size_t n = strlen(field);
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') value = atol(line + n + 1);
    if (f) fclose(f);
    return value;
}

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void Check(sqlite3* db, int rc, const char* what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    fprintf(stderr, "prepared-insert: %s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: prepared-insert <database> <bytes>\n");
        return 2;
    }
    const size_t bytes = (size_t)strtoull(argv[2], NULL, 10);
    FILE* clear = fopen("/proc/self/clear_refs", "w"); /* the peak so far: the idle process */
    if (clear) {
        fputs("5", clear);
        fclose(clear);
    }
    const long idle = StatusKib("VmRSS");
    char* text = malloc(bytes);
    if (!text) return 1;
    memset(text, 'x', bytes);

    const double t0 = Now();
    sqlite3* db = NULL;
    Check(db, sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL), "open");
    const char* setup = "PRAGMA cache_size = 10000; PRAGMA locking_mode = Exclusive; PRAGMA synchronous = Full;"
                        " PRAGMA journal_mode = Delete; PRAGMA foreign_keys = On; BEGIN IMMEDIATE";
    Check(db, sqlite3_exec(db, setup, NULL, NULL, NULL), "setup");
    sqlite3_stmt* st = NULL;
    Check(db, sqlite3_prepare_v2(db, "INSERT INTO Settings (Name, Value) VALUES (?1, ?2)", -1, &st, NULL), "prepare");
    Check(db, sqlite3_bind_text(st, 1, "bench-prepared", -1, SQLITE_STATIC), "bind");
    Check(db, sqlite3_bind_text64(st, 2, text, bytes, SQLITE_STATIC, SQLITE_UTF8), "bind");
    Check(db, sqlite3_step(st), "insert");
    sqlite3_finalize(st);
    Check(db, sqlite3_exec(db, "COMMIT", NULL, NULL, NULL), "commit");
    sqlite3_close(db);
    const double seconds = Now() - t0;
    printf("seconds %.3f peak_kib %ld\n", seconds, StatusKib("VmHWM") - idle);
    free(text);
    return 0;
}
