// Helpers shared by the data-layer and server-methods tests: a temporary folder, databases
// made from the demo schema or the demo generator, and rows read straight through SQLite.
#pragma once

#include "TempFolder.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "FireDAC.h"

namespace DataTest {

using TTempFolder = TestSupport::TempFolder;

// Reads the whole file in binary mode, so the bytes arrive untranslated; the cache tests compare
// the first 100 bytes of two database files this way. An empty file gives an empty string, while
// one that can't be opened throws.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A raw SQLite handle for setting up and checking databases beside the layer under test.
class TRawDb {
public:
    explicit TRawDb(const std::string& path) {
        // SQLite normally hands back a handle even when opening fails, so it has to be closed
        // here: a throwing constructor never reaches the destructor. The message is copied first
        // because its memory belongs to the handle.
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            const std::string message = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error("open " + path + ": " + message);
        }
        // SQLite keeps this setting per connection, so it has to be made on every open.
        sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    }
    ~TRawDb() { sqlite3_close(db_); }
    // The object owns its handle; a copy would close the same one twice.
    TRawDb(const TRawDb&) = delete;
    TRawDb& operator=(const TRawDb&) = delete;

    // Runs all statements in the string in order and stops at the first that fails. Outside an
    // explicit transaction, the statements before it stay committed.
    void Exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(message + " in: " + sql);
        }
    }

    // Every row of a query, with storage classes kept.
    std::vector<FireDAC::TFDRow> Rows(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        // Compiles only the first statement of the string. On failure SQLite leaves st null, so
        // there is nothing to finalize before throwing.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        std::vector<FireDAC::TFDRow> rows;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            FireDAC::TFDRow& row = rows.emplace_back();
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // The type is asked for before any value is fetched, since SQLite leaves it
                // undefined after a conversion.
                switch (sqlite3_column_type(st, i)) {
                case SQLITE_INTEGER: row.emplace_back(std::int64_t{sqlite3_column_int64(st, i)}); break;
                case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(st, i)); break;
                case SQLITE_TEXT:
                    // The length comes from SQLite rather than from a terminator, so text with
                    // embedded zero bytes is kept whole.
                    row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                                 static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
                    break;
                case SQLITE_BLOB: {
                    // A zero-length blob comes back as a null pointer with size 0 and becomes
                    // empty TBytes, distinct from NULL, which is stored as monostate.
                    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
                    row.emplace_back(FireDAC::TBytes(p, p + sqlite3_column_bytes(st, i)));
                    break;
                }
                default: row.emplace_back(std::monostate{}); break;
                }
            }
        }
        sqlite3_finalize(st);
        // The loop ends on anything but a row, so an error halfway through, such as a busy
        // database, must be told apart from a normal end; otherwise a partial result would pass as
        // complete.
        if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errstr(rc)) + " in: " + sql);
        return rows;
    }

    // Expects an INTEGER in the first column of the first row, as count(*) gives. No rows throws
    // std::out_of_range, and another storage class, such as the NULL of sum() over no rows, throws
    // std::bad_variant_access.
    std::int64_t Count(const std::string& sql) {
        auto rows = Rows(sql);
        return std::get<std::int64_t>(rows.at(0).at(0));
    }

    // The handle stays owned by this object: callers must not close it or use it after the object
    // is gone.
    sqlite3* Handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

inline std::string SourcePath(const std::string& relative) {
    return std::string(QUARN_SOURCE_DIR) + "/" + relative;
}

// An empty database with the demo schema.
inline void CreateDemoSchema(const std::string& path) {
    TRawDb db(path);
    db.Exec(ReadFile(SourcePath("tools/demo-db/schema.sql")));
}

// A database filled by the demo generator.
inline void MakeDemoDb(const std::string& path, int licences, int statsPerLicence) {
    const std::string command = "python3 '" + SourcePath("tools/demo-db/make-demo-db") + "' '" + path +
                                "' --force --licences " + std::to_string(licences) +
                                " --stats-per-licence " + std::to_string(statsPerLicence) +
                                " --companies 7 --products 3";
    // A non-zero status also covers a shell that can't find python3, so a test stops here instead
    // of running on a missing database.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::string Describe(const FireDAC::TFDValue& v) {
    switch (FireDAC::StorageClassOf(v)) {
    case FireDAC::TFDStorageClass::Null: return "NULL";
    case FireDAC::TFDStorageClass::Integer: return "INTEGER " + std::to_string(std::get<std::int64_t>(v));
    case FireDAC::TFDStorageClass::Real: {
        char buf[64];
        // 17 significant digits identify any finite double, and the bits separate what prints
        // alike or compares oddly, such as NaNs. 1.5 gives "REAL 1.5 (bits 3ff8000000000000)". The
        // longest finite value needs 53 characters, which fits the buffer.
        std::snprintf(buf, sizeof buf, "REAL %.17g (bits %016llx)", std::get<double>(v),
                      static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(std::get<double>(v))));
        return buf;
    }
    case FireDAC::TFDStorageClass::Text: return "TEXT '" + std::get<std::string>(v) + "'";
    case FireDAC::TFDStorageClass::Blob: return "BLOB of " + std::to_string(std::get<FireDAC::TBytes>(v).size()) + " bytes";
    }
    return "?";
}

// Rows equal value for value, storage class and REAL bits included; the first difference is
// described on failure.
inline ::testing::AssertionResult SameRows(const std::vector<FireDAC::TFDRow>& a,
                                           const std::vector<FireDAC::TFDRow>& b) {
    // Sizes are compared first, here and for each row, so that indexing b with a's positions stays
    // in range.
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << a.size() << " rows against " << b.size();
    for (std::size_t r = 0; r < a.size(); ++r) {
        if (a[r].size() != b[r].size())
            return ::testing::AssertionFailure() << "row " << r << ": " << a[r].size() << " values against "
                                                 << b[r].size();
        for (std::size_t c = 0; c < a[r].size(); ++c)
            if (!FireDAC::SameValue(a[r][c], b[r][c]))
                return ::testing::AssertionFailure() << "row " << r << ", column " << c << ": "
                                                     << Describe(a[r][c]) << " against " << Describe(b[r][c]);
    }
    return ::testing::AssertionSuccess();
}

// The message of the E that work throws; a test failure when it throws none.
template <class E, class F>
std::string MessageOf(F&& work) {
    // Only E and types derived from it are caught; any other exception passes through to the test.
    try {
        work();
    } catch (const E& e) {
        return e.what();
    }
    // ADD_FAILURE records the failure without returning, which lets a function with a return value
    // use it.
    ADD_FAILURE() << "no error";
    return "(no error)";
}

// The kind of the EFDStorageException that work throws, and its message.
inline FireDAC::EFDStorageException::TKind KindOf(const std::function<void()>& work, std::string* message = nullptr) {
    try {
        work();
    } catch (const FireDAC::EFDStorageException& e) {
        if (message) *message = e.what();
        return e.Kind();
    }
    ADD_FAILURE() << "no error";
    // Only a placeholder to return: even if the caller expects BadJson, the test has already been
    // marked failed. The message is left untouched on this path.
    return FireDAC::EFDStorageException::TKind::BadJson;
}

} // namespace DataTest
