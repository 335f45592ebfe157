// Connection, transactions, savepoints and queries over the SQLite C API. SQLite's result codes
// become EFDDBEngineException here and nowhere else.
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include <fmt/format.h>

#include "FireDAC.Sqlite.h"
#include "FireDAC.Storage.h"

namespace FireDAC {

namespace Sqlite {

TStatement Prepare(TFDConnection& connection, std::string_view sql, unsigned flags) {
    sqlite3* db = connection.Handle();
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &raw, nullptr);
    TStatement st(raw);
    if (rc != SQLITE_OK) throw connection.EngineError(rc);
    if (!st) throw EFDException("The SQL text holds no statement");
    return st;
}

int Bind(sqlite3_stmt* st, int index, const TFDValue& value) noexcept {
    switch (StorageClassOf(value)) {
    case TFDStorageClass::Null: return sqlite3_bind_null(st, index);
    case TFDStorageClass::Integer: return sqlite3_bind_int64(st, index, std::get<std::int64_t>(value));
    case TFDStorageClass::Real: return sqlite3_bind_double(st, index, std::get<double>(value));
    case TFDStorageClass::Text: {
        const auto& s = std::get<std::string>(value);
        return sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    case TFDStorageClass::Blob: {
        const auto& b = std::get<TBytes>(value);
        // An empty blob must stay a blob: a null pointer would bind NULL.
        if (b.empty()) return sqlite3_bind_zeroblob(st, index, 0);
        return sqlite3_bind_blob64(st, index, b.data(), b.size(), SQLITE_STATIC);
    }
    }
    return SQLITE_MISUSE;
}

void BindParams(TFDConnection& connection, sqlite3_stmt* st, TFDParams& params) {
    const int count = sqlite3_bind_parameter_count(st);
    for (int i = 1; i <= count; ++i) {
        const char* name = sqlite3_bind_parameter_name(st, i);
        const TFDParam* p = name ? params.FindParam(name) : nullptr;
        const int rc = p ? Bind(st, i, p->Value) : sqlite3_bind_null(st, i);
        if (rc != SQLITE_OK) throw connection.EngineError(rc);
    }
}

TFDTableMeta ReadMeta(sqlite3* db, sqlite3_stmt* st) {
    TFDTableMeta meta;
    const int n = sqlite3_column_count(st);
    meta.Columns.resize(static_cast<std::size_t>(n));
    bool oneTable = n > 0;
    for (int i = 0; i < n; ++i) {
        TFDColumn& c = meta.Columns[static_cast<std::size_t>(i)];
        const char* name = sqlite3_column_name(st, i);
        if (!name) throw std::bad_alloc();
        c.Name = name;
        if (const char* decl = sqlite3_column_decltype(st, i)) c.DeclaredType = decl;
        const char* schema = sqlite3_column_database_name(st, i);
        const char* table = sqlite3_column_table_name(st, i);
        const char* origin = sqlite3_column_origin_name(st, i);
        if (schema && table && origin) {
            int notNull = 0, primaryKey = 0;
            if (sqlite3_table_column_metadata(db, schema, table, origin, nullptr, nullptr, &notNull,
                                              &primaryKey, nullptr) == SQLITE_OK) {
                c.TableColumn = true;
                c.InPrimaryKey = primaryKey != 0;
                c.Nullable = notNull == 0;
            }
        }
        if (!table || !c.TableColumn) {
            oneTable = false;
        } else if (i == 0) {
            meta.TableName = table;
        } else if (meta.TableName != table) {
            oneTable = false;
        }
    }
    if (!oneTable) meta.TableName.clear();
    return meta;
}

std::string QuoteIdentifier(std::string_view name) {
    std::string q;
    q.reserve(name.size() + 2);
    q.push_back('"');
    for (char c : name) {
        if (c == '"') q.push_back('"');
        q.push_back(c);
    }
    q.push_back('"');
    return q;
}

} // namespace Sqlite

// ---------------------------------------------------------------------------------------------
// Connection

struct TFDConnection::TStatementCache {
    std::unordered_map<std::string, Sqlite::TStatement> statements;
};

TFDConnection::TFDConnection(std::string name)
    : TFDComponent(std::move(name)), cache_(std::make_unique<TStatementCache>()) {}

TFDConnection::~TFDConnection() { Close(); }

void TFDConnection::Report(TFDComponent* initiator, EFDException& error) {
    if (error.reported_) return;
    error.reported_ = true;
    if (OnError) OnError(*this, initiator, &error);
}

EFDDBEngineException TFDConnection::EngineError(int rc) const {
    if (db_ && sqlite3_errcode(db_) != SQLITE_OK)
        return EFDDBEngineException(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
    return EFDDBEngineException(rc, sqlite3_errstr(rc));
}

void TFDConnection::Open() {
    Guard(this, [this] { DoOpen(); });
}

namespace {

// SQLite keeps memory statistics by default, taking one process-wide mutex on every allocation
// and release; with a connection per call on many threads that mutex is the busiest lock of the
// service. Nothing here reads those statistics or sets a heap limit, so they are switched off,
// once, before the first connection initialises the library. (Set too late, the call just
// fails and the statistics stay on.)
void ConfigureSqliteOnce() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

} // namespace

void TFDConnection::DoOpen() {
    if (db_) return;
    ConfigureSqliteOnce();
    if (BeforeConnect) BeforeConnect(*this);
    const std::string path = Params.Value("Database");
    if (path.empty()) throw EFDException("The connection parameter \"Database\" is empty");

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    // The handle is ours even when opening failed.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    if (rc != SQLITE_OK)
        throw EFDDBEngineException(rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_extended_result_codes(raw, 1);
    // Double-quoted text is an identifier, never a string literal.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    sqlite3_busy_timeout(raw, static_cast<int>(BusyTimeout.count()));

    db_ = db.release();
    try {
        // synchronous = Full: a crash or power loss must not corrupt the file.
        for (const char* pragma : {"PRAGMA cache_size = 10000", "PRAGMA locking_mode = Exclusive",
                                   "PRAGMA synchronous = Full", "PRAGMA journal_mode = Delete",
                                   "PRAGMA foreign_keys = On"}) {
            sqlite3_stmt* st = nullptr;
            int prc = sqlite3_prepare_v2(db_, pragma, -1, &st, nullptr);
            Sqlite::TStatement owned(st);
            if (prc == SQLITE_OK) prc = Sqlite::StepToEnd(st);
            if (prc != SQLITE_OK && prc != SQLITE_DONE) throw EngineError(prc);
        }
    } catch (...) {
        Close();
        throw;
    }
}

void TFDConnection::Close() noexcept {
    cache_->statements.clear();
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

sqlite3* TFDConnection::Handle() {
    Guard(this, [this] { DoOpen(); });
    return db_;
}

sqlite3_stmt* TFDConnection::CachedStatement(std::string_view sql) {
    DoOpen();
    auto& statements = cache_->statements;
    auto it = statements.find(std::string(sql));
    if (it == statements.end()) {
        it = statements.emplace(std::string(sql), Sqlite::Prepare(*this, sql, SQLITE_PREPARE_PERSISTENT)).first;
    } else {
        sqlite3_reset(it->second.get());
        sqlite3_clear_bindings(it->second.get());
    }
    return it->second.get();
}

void TFDConnection::RunCached(std::string_view sql) {
    sqlite3_stmt* st = CachedStatement(sql);
    const int rc = Sqlite::StepToEnd(st);
    if (rc != SQLITE_DONE) {
        EFDDBEngineException e = EngineError(rc);
        sqlite3_reset(st);
        throw e;
    }
    sqlite3_reset(st);
}

void TFDConnection::ExecSQL(std::string_view sql) {
    Guard(this, [&] {
        DoOpen();
        const char* p = sql.data();
        const char* end = sql.data() + sql.size();
        while (p < end) {
            sqlite3_stmt* raw = nullptr;
            const char* tail = nullptr;
            int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
            Sqlite::TStatement st(raw);
            if (rc != SQLITE_OK) throw EngineError(rc);
            if (!st) break; // only blanks and comments left
            rc = Sqlite::StepToEnd(raw);
            if (rc != SQLITE_DONE) throw EngineError(rc);
            p = tail;
        }
    });
}

bool TFDConnection::InTransaction() const noexcept { return db_ && !sqlite3_get_autocommit(db_); }

TFDTransaction TFDConnection::StartTransaction() {
    Guard(this, [this] { RunCached("BEGIN IMMEDIATE"); });
    return TFDTransaction(*this);
}

TFDSavepoint TFDConnection::StartSavepoint() {
    Guard(this, [this] { RunCached("SAVEPOINT fd_row"); });
    return TFDSavepoint(*this);
}

TFDTransaction::TFDTransaction(TFDTransaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

void TFDTransaction::Commit() {
    if (!connection_) throw EFDException("The transaction has ended already");
    connection_->Guard(connection_, [this] { connection_->RunCached("COMMIT"); });
    connection_ = nullptr;
}

TFDTransaction::~TFDTransaction() {
    if (!connection_ || !connection_->InTransaction()) return;
    try {
        connection_->RunCached("ROLLBACK");
    } catch (...) {
        // Closing the connection rolls back what is left.
    }
}

TFDSavepoint::TFDSavepoint(TFDSavepoint&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

void TFDSavepoint::Release() {
    if (!connection_) throw EFDException("The savepoint has ended already");
    connection_->Guard(connection_, [this] { connection_->RunCached("RELEASE fd_row"); });
    connection_ = nullptr;
}

bool TFDSavepoint::Rollback() noexcept {
    TFDConnection* c = std::exchange(connection_, nullptr);
    if (!c) return false;
    try {
        c->RunCached("ROLLBACK TO fd_row");
        c->RunCached("RELEASE fd_row");
        return true;
    } catch (...) {
        return false;
    }
}

TFDSavepoint::~TFDSavepoint() { Rollback(); }

// ---------------------------------------------------------------------------------------------
// Query

namespace {

// Collects one row's values as TFDValue.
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

// The query's statement, prepared with its parameters bound, and the columns of its result.
struct TCursor {
    Sqlite::TStatement st;
    TFDTableMeta meta;

    TCursor(TFDConnection& conn, TFDQuery& query) : st(Sqlite::Prepare(conn, query.SQL)) {
        Sqlite::BindParams(conn, st.get(), query.Params);
        meta = Sqlite::ReadMeta(conn.Handle(), st.get());
        if (meta.Columns.empty())
            throw EFDException(fmt::format("The SQL text of \"{}\" returns no columns", query.Name));
    }

    // Hands every row to onRow(statement, column count); SQLite errors as EFDDBEngineException.
    template <class OnRow>
    void ForEachRow(TFDConnection& conn, OnRow onRow) {
        const int n = static_cast<int>(meta.Columns.size());
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) onRow(st.get(), n);
        if (rc != SQLITE_DONE) throw conn.EngineError(rc);
    }
};

} // namespace

TFDConnection& TFDQuery::RequireConnection() {
    if (!Connection) throw EFDException(fmt::format("Query \"{}\" has no connection", Name));
    return *Connection;
}

void TFDQuery::Open() {
    if (active_) return;
    TFDConnection& conn = RequireConnection();
    conn.Guard(this, [&] {
        TCursor cursor(conn, *this);
        TFDMemTable data;
        data.Name = Name;
        cursor.ForEachRow(conn, [&data](sqlite3_stmt* st, int n) {
            TFDRow& row = data.Rows.emplace_back();
            row.reserve(static_cast<std::size_t>(n));
            TRowBuilder builder{row};
            Sqlite::VisitRow(st, n, builder);
        });
        data.Meta = std::move(cursor.meta);
        data_ = std::move(data);
        active_ = true;
    });
}

void TFDQuery::Close() noexcept {
    active_ = false;
    data_.Meta = {};
    data_.Rows.clear();
    data_.Rows.shrink_to_fit();
}

void TFDQuery::SaveToStorage(Storage::TWriter& writer) {
    if (active_) {
        data_.SaveToStorage(writer);
        return;
    }
    // Open, store and close in one pass: each row goes from SQLite into the writer.
    TFDConnection& conn = RequireConnection();
    conn.Guard(this, [&] {
        TCursor cursor(conn, *this);
        writer.BeginDataSet(cursor.meta);
        cursor.ForEachRow(conn, [&writer](sqlite3_stmt* st, int n) {
            Sqlite::VisitRow(st, n, writer);
            writer.EndRow();
        });
        cursor.st.reset();
        // The pages this scan cached are of no further use to the call, while the encoding of
        // the stored rows is still to come: give them back before it.
        sqlite3_db_release_memory(conn.Handle());
        writer.Finish();
    });
}

} // namespace FireDAC
