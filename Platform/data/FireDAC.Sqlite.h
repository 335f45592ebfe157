// FireDAC.Sqlite: helpers over the SQLite C API shared by the layer's sources (not public).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "FireDAC.h"

namespace FireDAC::Sqlite {

struct TFinalize {
    void operator()(sqlite3_stmt* st) const noexcept { sqlite3_finalize(st); }
};
using TStatement = std::unique_ptr<sqlite3_stmt, TFinalize>;

// Steps st until it has no more rows (results are dropped); SQLITE_DONE or the error code.
inline int StepToEnd(sqlite3_stmt* st) noexcept {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {}
    return rc;
}

// Prepares one statement; SQLite errors as EFDDBEngineException (not reported).
TStatement Prepare(TFDConnection& connection, std::string_view sql, unsigned flags = 0);

// Binds a value with its storage class; text and blobs are not copied (the value must live
// until the statement is reset).
int Bind(sqlite3_stmt* st, int index, const TFDValue& value) noexcept;

// Binds every statement parameter from params by name; unknown names bind NULL.
void BindParams(TFDConnection& connection, sqlite3_stmt* st, TFDParams& params);

// Column names, declared types, and for table columns key and NOT NULL flags; the table name
// when every column comes from the same table.
TFDTableMeta ReadMeta(sqlite3* db, sqlite3_stmt* st);

// Hands the current row's values to v (Null, Integer, Real, Text, Blob), keeping storage classes.
template <class V>
void VisitRow(sqlite3_stmt* st, int columns, V& v) {
    for (int i = 0; i < columns; ++i) {
        switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: v.Integer(sqlite3_column_int64(st, i)); break;
        case SQLITE_FLOAT: v.Real(sqlite3_column_double(st, i)); break;
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            v.Text(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
            break;
        }
        case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(st, i);
            v.Blob(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
            break;
        }
        default: v.Null(); break;
        }
    }
}

// Collects the current row's values as TFDValue (a visitor for VisitRow).
struct TRowBuilder {
    TFDRow& row;
    void Null() { row.emplace_back(std::monostate{}); }
    void Integer(std::int64_t v) { row.emplace_back(v); }
    void Real(double v) { row.emplace_back(v); }
    void Text(const char* p, std::size_t n) { row.emplace_back(std::string(p, n)); }
    void Blob(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        row.emplace_back(TBytes(b, b + n));
    }
};

// "name" with embedded quotes doubled.
std::string QuoteIdentifier(std::string_view name);

} // namespace FireDAC::Sqlite
