/* The fused lower bound of a read call, in plain C: open the database file with the service's
 * connection statements, run the query, write each row into the binary storage as it is
 * stepped, compress the whole with libdeflate (zlib stream, level 6, one compressor kept for
 * the process) and encode it as Base64 lines. No JSON, no HTTP, no checks beyond SQLite's
 * result codes: what a read costs at the least. */
#include "FusedLowerBound.h"

#include <libdeflate.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Invariant: size <= capacity, and data is null only while capacity is 0. The block belongs to the
   read call, which frees it at done. */
typedef struct {
    unsigned char* data;
    size_t size;
    size_t capacity;
} Buffer;

/* Makes room for more bytes beyond size and returns 0 when memory runs out; the old block then
   stays in b, still to be freed. Doubling keeps the copying cheap over many rows: with 65530 of
   65536 bytes used, a request for 11 grows the capacity to 131072. */
static int Reserve(Buffer* b, size_t more) {
    if (b->capacity - b->size >= more) return 1;
    size_t capacity = b->capacity ? b->capacity : 65536;
    while (capacity - b->size < more) capacity *= 2;
    unsigned char* grown = realloc(b->data, capacity);
    if (!grown) return 0;
    b->data = grown;
    b->capacity = capacity;
    return 1;
}

/* Does no bounds check, so the caller must have reserved the byte. */
static void PutByte(Buffer* b, unsigned char c) { b->data[b->size++] = c; }

/* Writes seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes
   AC 02. A 64-bit value takes up to 10 bytes, which the caller must have reserved. */
static void PutVarint(Buffer* b, uint64_t v) {
    while (v >= 0x80) {
        PutByte(b, (unsigned char)(v | 0x80));
        v >>= 7;
    }
    PutByte(b, (unsigned char)v);
}

static int PutText(Buffer* b, const void* p, size_t n) {
    /* The 10 extra bytes cover the longest length prefix. A short text leaves some of them free,
       and the column count after the empty text relies on that. */
    if (!Reserve(b, n + 10)) return 0;
    PutVarint(b, n);
    memcpy(b->data + b->size, p, n);
    b->size += n;
    return 1;
}

static const char* const Pragmas =
    "PRAGMA cache_size = 10000; PRAGMA locking_mode = Exclusive; PRAGMA synchronous = Full;"
    "PRAGMA journal_mode = Delete; PRAGMA foreign_keys = On;";

size_t FusedLowerBoundRead(const char* path, const char* sql, const char* parameter, char** text) {
    /* Shared by all calls without a lock, so two calls must not run at the same time. */
    static struct libdeflate_compressor* compressor;
    if (!compressor && !(compressor = libdeflate_alloc_compressor(6))) return 0;
    *text = NULL;

    sqlite3* db = NULL;
    sqlite3_stmt* st = NULL;
    /* The zeroed buffer and null handles let every later failure jump to done, where freeing,
       finalizing or closing null does nothing. */
    Buffer b = {0};
    size_t length = 0;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, NULL) !=
            SQLITE_OK ||
        sqlite3_exec(db, Pragmas, NULL, NULL, NULL) != SQLITE_OK ||
        sqlite3_prepare_v2(db, sql, -1, &st, NULL) != SQLITE_OK)
        goto done;
    sqlite3_busy_timeout(db, 10000);
    /* SQLITE_STATIC makes no copy, so the caller's string must stay unchanged until the statement
       is finalized. */
    if (parameter) sqlite3_bind_text(st, 1, parameter, -1, SQLITE_STATIC);

    const int n = sqlite3_column_count(st);
    if (!Reserve(&b, 16)) goto done;
    memcpy(b.data, "QDS\x1A\x01" "D", 6);
    b.size = 6;
    if (!PutText(&b, "", 0)) goto done;
    PutVarint(&b, (uint64_t)n);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(st, i);
        /* SQLite gives no declared type for a column that is an expression; it is stored as an
           empty text. */
        const char* type = sqlite3_column_decltype(st, i);
        if (!PutText(&b, name, strlen(name)) || !PutText(&b, type ? type : "", type ? strlen(type) : 0) ||
            !Reserve(&b, 1))
            goto done;
        PutByte(&b, 1);
    }
    uint64_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        for (int i = 0; i < n; ++i) {
            /* Enough for a tag byte and the longest varint, or a tag and the 8 bytes of a double;
               PutText reserves its own space. */
            if (!Reserve(&b, 11)) goto done;
            switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER: {
                const int64_t v = sqlite3_column_int64(st, i);
                PutByte(&b, 1);
                /* Zigzag coding keeps small negative numbers short: -1 becomes 1, 1 becomes 2 and
                   -3 becomes 5. */
                PutVarint(&b, ((uint64_t)v << 1) ^ (uint64_t)(v >> 63));
                break;
            }
            case SQLITE_FLOAT: {
                const double v = sqlite3_column_double(st, i);
                PutByte(&b, 2);
                memcpy(b.data + b.size, &v, 8);
                b.size += 8;
                break;
            }
            case SQLITE_TEXT:
                PutByte(&b, 3);
                if (!PutText(&b, sqlite3_column_text(st, i), (size_t)sqlite3_column_bytes(st, i))) goto done;
                break;
            case SQLITE_BLOB:
                PutByte(&b, 4);
                if (!PutText(&b, sqlite3_column_blob(st, i), (size_t)sqlite3_column_bytes(st, i))) goto done;
                break;
            default: PutByte(&b, 0); break;
            }
        }
        ++rows;
    }
    /* Anything but SQLITE_DONE means the read broke off, so the rows gathered so far are dropped
       and 0 is returned. */
    if (rc != SQLITE_DONE || !Reserve(&b, 11)) goto done;
    /* Column tags run from 0 to 4, so 0xFF where a row would start marks the end; the row count
       follows it. */
    PutByte(&b, 0xFF);
    PutVarint(&b, rows);

    const size_t bound = libdeflate_zlib_compress_bound(compressor, b.size);
    unsigned char* stream = malloc(bound);
    if (!stream) goto done;
    const size_t zipped = libdeflate_zlib_compress(compressor, b.data, b.size, stream, bound);
    const size_t chars = (zipped + 2) / 3 * 4;
    /* Room for the characters, a CR LF per full line and the NUL that EVP_EncodeBlock appends. For
       100 compressed bytes that is 136 + 2 + 3 = 141, of which 138 are text. */
    char* out = malloc(chars + 2 * (chars / 76) + 3);
    if (out && zipped) {
        char* o = out;
        size_t left = zipped;
        const unsigned char* in = stream;
        while (left > 0) {
            /* 57 bytes encode to exactly 76 characters, and as a multiple of 3 they need no
               padding inside the text. */
            const size_t piece = left < 57 ? left : 57;
            const int written = EVP_EncodeBlock((unsigned char*)o, in, (int)piece);
            o += written;
            if (written == 76) {
                *o++ = '\r';
                *o++ = '\n';
            }
            in += piece;
            left -= piece;
        }
        /* The length excludes the NUL, which the final CR LF overwrites when the last line is
           full, so callers must go by the length. */
        length = (size_t)(o - out);
        *text = out;
    } else {
        free(out);
    }
    free(stream);

/* Success and failure both end here; length is still 0 unless the text was handed over. */
done:
    free(b.data);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return length;
}
