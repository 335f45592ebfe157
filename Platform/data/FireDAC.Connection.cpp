// Connection, transactions, savepoints and queries over the SQLite C API. SQLite's result codes
// become EFDDBEngineException here and nowhere else.
#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <mutex>
#include <new>
#include <unordered_map>

#include <fmt/format.h>

#include "FireDAC.JSON.h"
#include "FireDAC.ResultCache.h"
#include "FireDAC.Sqlite.h"
#include "FireDAC.Storage.h"
#include "FireDAC.Transfer.h"
#include "Metrics.h"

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
            if (sqlite3_table_column_metadata(db, schema, table, origin, nullptr, nullptr, &notNull, &primaryKey,
                                              nullptr) == SQLITE_OK) {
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
    // Looked up by the SQL text as given, without copying it first.
    struct THash {
        using is_transparent = void;
        std::size_t operator()(std::string_view sql) const noexcept { return std::hash<std::string_view>{}(sql); }
    };
    std::unordered_map<std::string, Sqlite::TStatement, THash, std::equal_to<>> statements;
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

void TFDConnection::OpenForWriting() {
    Guard(this, [this] { DoOpen(/*forWriting=*/true); });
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

// This process's write turns, one per database file: whoever holds a file's turn may begin a
// write transaction on it; the others wait in arrival order, each for at most its busy timeout.
class TWriteTurns {
public:
    static TWriteTurns& Instance() {
        static TWriteTurns turns;
        return turns;
    }

    // The wait fails only when one holder keeps the turn for longer than timeout: each time
    // the turn passes on, the waiters behind start their time afresh, so a queue of writers
    // that each finish within the timeout all get their turn, in arrival order.
    bool Take(const std::string& file, std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock_);
        TQueue& q = queues_[file];
        const std::uint64_t me = ++lastTicket_;
        q.waiting.push_back(me);
        auto ready = [&] { return !q.held && q.waiting.front() == me; };
        std::uint64_t handovers = q.handovers;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ready()) {
            if (changed_.wait_until(guard, deadline) != std::cv_status::timeout) continue;
            if (ready()) break;
            if (q.handovers != handovers) { // the turn moved meanwhile: progress
                handovers = q.handovers;
                deadline = std::chrono::steady_clock::now() + timeout;
                continue;
            }
            std::erase(q.waiting, me);
            changed_.notify_all(); // the one behind may be first now
            return false;
        }
        q.waiting.pop_front();
        q.held = true;
        return true;
    }

    void Give(const std::string& file) noexcept {
        {
            std::lock_guard guard(lock_);
            auto it = queues_.find(file);
            if (it == queues_.end()) return;
            it->second.held = false;
            ++it->second.handovers;
            if (it->second.waiting.empty()) queues_.erase(it);
        }
        changed_.notify_all();
    }

private:
    struct TQueue {
        bool held = false;
        std::uint64_t handovers = 0; // times the turn was given back
        std::deque<std::uint64_t> waiting;
    };
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, TQueue> queues_;
    std::uint64_t lastTicket_ = 0;
};

// The key of a database file's turn: its absolute, normalised path, so two spellings of one
// file share a turn. In-memory databases are private to their connection and need none.
std::string TurnKeyOf(const std::string& path) {
    if (path == ":memory:" || path.rfind("file:", 0) == 0) return {};
    std::error_code ec;
    std::filesystem::path key = std::filesystem::weakly_canonical(path, ec);
    if (ec) key = std::filesystem::absolute(path, ec).lexically_normal();
    return ec ? path : key.string();
}

} // namespace

namespace {
Metrics::THistogram WriteTurnWait("quarnhub_write_turn_wait_seconds",
                                  "Time a writer waited for its turn to write the database file.");
} // namespace

void TFDConnection::TakeWriteTurn(const std::string& path) {
    if (!writeTurn_.empty()) return;
    std::string key = TurnKeyOf(path);
    if (key.empty()) return;
    const auto asked = std::chrono::steady_clock::now();
    const bool taken = TWriteTurns::Instance().Take(key, BusyTimeout);
    WriteTurnWait.Observe(std::chrono::steady_clock::now() - asked);
    if (!taken) throw EFDDBEngineException(SQLITE_BUSY, "database is locked");
    writeTurn_ = std::move(key);
}

void TFDConnection::DoOpen(bool forWriting) {
    if (db_) {
        // Already open: the turn is taken late (a connection that has read holds its shared
        // lock meanwhile); the wait is bounded by the busy timeout all the same.
        if (forWriting) TakeWriteTurn(Params.Value("Database"));
        return;
    }
    ConfigureSqliteOnce();
    if (BeforeConnect) BeforeConnect(*this);
    const std::string path = Params.Value("Database");
    if (path.empty()) throw EFDException("The connection parameter \"Database\" is empty");
    // A writer takes its turn before it touches the file at all.
    if (forWriting) TakeWriteTurn(path);
    // A connection that does not open gives its turn back at once.
    struct TGiveBack {
        TFDConnection& c;
        ~TGiveBack() {
            if (!c.db_) c.Close();
        }
    } giveBack{*this};

    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The handle is ours even when opening failed.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    if (rc != SQLITE_OK) throw EFDDBEngineException(rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_extended_result_codes(raw, 1);
    // Double-quoted text is an identifier, never a string literal.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    sqlite3_busy_timeout(raw, static_cast<int>(BusyTimeout.count()));

    db_ = db.release();
    try {
        // synchronous = Full: a crash or power loss must not corrupt the file. A writer's
        // connection turns exclusive locking on only once its write transaction has begun
        // (StartTransaction): in exclusive mode the shared lock of any earlier read is kept,
        // also while waiting for the write lock, and another program's commit would wait for
        // that shared lock while we wait for its write lock - each until a busy timeout ends.
        // (A new connection is in normal mode: a writer's needs no statement for it.)
        const char* const locking = forWriting ? nullptr : "PRAGMA locking_mode = Exclusive";
        for (const char* pragma : {"PRAGMA cache_size = 10000", locking, "PRAGMA synchronous = Full",
                                   "PRAGMA journal_mode = Delete", "PRAGMA foreign_keys = On"}) {
            if (!pragma) continue;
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
    // The exclusive lock ended with the file handle; the next writer may go.
    if (!writeTurn_.empty()) TWriteTurns::Instance().Give(std::exchange(writeTurn_, {}));
}

sqlite3* TFDConnection::Handle() {
    Guard(this, [this] { DoOpen(); });
    return db_;
}

sqlite3_stmt* TFDConnection::CachedStatement(std::string_view sql) {
    DoOpen();
    auto& statements = cache_->statements;
    auto it = statements.find(sql);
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

std::int64_t TFDConnection::ExecSQL(std::string_view sql, const std::vector<TFDValue>& params) {
    return Guard(this, [&] {
        sqlite3_stmt* st = CachedStatement(sql);
        struct TReset {
            sqlite3_stmt* st;
            ~TReset() { sqlite3_reset(st); }
        } reset{st};
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int rc = Sqlite::Bind(st, static_cast<int>(i + 1), params[i]);
            if (rc != SQLITE_OK) throw EngineError(rc);
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {}
        if (rc != SQLITE_DONE) throw EngineError(rc);
        return static_cast<std::int64_t>(sqlite3_changes64(db_));
    });
}

bool TFDConnection::InTransaction() const noexcept { return db_ && !sqlite3_get_autocommit(db_); }

TFDTransaction TFDConnection::StartTransaction() {
    Guard(this, [this] {
        DoOpen(/*forWriting=*/true);
        RunCached("BEGIN IMMEDIATE");
        // The write lock is ours: from here on every lock is kept until the connection closes.
        RunCached("PRAGMA locking_mode = Exclusive");
    });
    return TFDTransaction(*this);
}

TFDSmallCache::TFDSmallCache(TFDConnection& connection, const std::string& schema)
    : connection_(connection), schema_(Sqlite::QuoteIdentifier(schema)) {
    sqlite3_stmt* st = connection.CachedStatement("PRAGMA " + schema_ + ".cache_size");
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) {
        sqlite3_reset(st);
        throw connection.EngineError(rc);
    }
    size_ = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    const std::string small = "PRAGMA " + schema_ + ".cache_size = -" + std::to_string(SmallCacheKiB);
    const int set = sqlite3_exec(connection.Handle(), small.c_str(), nullptr, nullptr, nullptr);
    if (set != SQLITE_OK) throw connection.EngineError(set);
}

TFDSmallCache::~TFDSmallCache() {
    const std::string back = "PRAGMA " + schema_ + ".cache_size = " + std::to_string(size_);
    sqlite3_exec(connection_.Handle(), back.c_str(), nullptr, nullptr, nullptr);
}

void TFDConnection::WriteBlob(const std::string& schema, const std::string& table, const std::string& column,
                              std::int64_t rowid, std::span<const std::string_view> pieces) {
    Guard(this, [&] {
        DoOpen();
        std::size_t total = 0;
        for (std::string_view piece : pieces) total += piece.size();
        std::optional<TFDSmallCache> small;
        if (total >= LargeValueBytes) small.emplace(*this, schema);
        sqlite3_blob* raw = nullptr;
        int rc = sqlite3_blob_open(db_, schema.c_str(), table.c_str(), column.c_str(), rowid, 1, &raw);
        std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)> blob(raw, sqlite3_blob_close);
        if (rc != SQLITE_OK) throw EngineError(rc);
        std::size_t offset = 0;
        for (std::string_view piece : pieces) {
            // sqlite3_blob_write takes an int: large pieces go in parts.
            constexpr std::size_t Part = std::size_t{1} << 26;
            for (std::size_t done = 0; done < piece.size(); done += Part) {
                const std::size_t n = std::min(Part, piece.size() - done);
                if (offset > static_cast<std::size_t>(std::numeric_limits<int>::max() - n))
                    throw EFDException("A value of more than 2 GiB cannot be written");
                rc = sqlite3_blob_write(blob.get(), piece.data() + done, static_cast<int>(n), static_cast<int>(offset));
                if (rc != SQLITE_OK) throw EngineError(rc);
                offset += n;
            }
        }
        rc = sqlite3_blob_close(blob.release());
        if (rc != SQLITE_OK) throw EngineError(rc);
    });
}

namespace {

// The super-journal a rollback journal names, "" when none: SQLite's file format ends such a
// journal with the name, its length (4 bytes, big-endian), the sum of its bytes (4 bytes) and
// the journal magic (8 bytes). Hand-written: SQLite reads it only inside its pager.
std::string SuperJournalNamedBy(const std::filesystem::path& journal) {
    static constexpr unsigned char Magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    std::ifstream in(journal, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    if (size < 16) return {};
    unsigned char tail[16];
    in.seekg(size - 16);
    if (!in.read(reinterpret_cast<char*>(tail), 16) || std::memcmp(tail + 8, Magic, 8) != 0) return {};
    auto be32 = [](const unsigned char* p) {
        return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
    };
    const std::uint32_t length = be32(tail);
    if (length == 0 || length > 65536 || static_cast<std::streamoff>(length) > size - 16) return {};
    std::string name(length, '\0');
    in.seekg(size - 16 - length);
    if (!in.read(name.data(), length)) return {};
    std::uint32_t sum = 0;
    for (unsigned char c : name) sum += c;
    if (sum != be32(tail + 4)) return {};
    return std::string(name.c_str()); // up to the first zero byte
}

} // namespace

std::vector<std::string> TFDConnection::JournalsWrittenNow() {
    std::vector<std::string> journals;
    TFDQuery files;
    files.Connection = this;
    files.SQL = "SELECT name, file FROM pragma_database_list";
    files.Open();
    for (const TFDRow& row : files.Data().Rows) {
        const auto* name = std::get_if<std::string>(&row[0]);
        const auto* file = std::get_if<std::string>(&row[1]);
        if (name && file && !file->empty() && sqlite3_txn_state(db_, name->c_str()) == SQLITE_TXN_WRITE)
            journals.push_back(*file + "-journal");
    }
    return journals;
}

std::vector<std::string> TFDConnection::RemoveStaleSuperJournals() {
    namespace fs = std::filesystem;
    std::vector<std::string> removed;
    if (!InTransaction()) return removed;
    // The journals of the files this transaction writes: no other commit of them can run now.
    const std::vector<std::string> ours = JournalsWrittenNow();
    const fs::path main = sqlite3_db_filename(db_, "main");
    if (main.empty() || ours.empty()) return removed;
    // SQLite names them "<main file>-mj" and a random number in hexadecimal digits (nine today).
    const std::string prefix = main.filename().string() + "-mj";
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(main.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() || name.size() > prefix.size() + 16 ||
            name.compare(0, prefix.size(), prefix) != 0 ||
            name.find_first_not_of("0123456789ABCDEFabcdef", prefix.size()) != std::string::npos)
            continue;
        // Its content: the names of the journals of the commit, each ended by a zero byte. It
        // is stale, as SQLite judges it, when no journal it lists names it in turn.
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) continue;
        bool namesOurs = false, named = false;
        for (std::size_t p = 0; p < text.size();) {
            std::size_t end = text.find('\0', p);
            if (end == std::string::npos) end = text.size();
            const std::string journal = text.substr(p, end - p);
            p = end + 1;
            if (journal.empty()) continue;
            if (std::find(ours.begin(), ours.end(), journal) != ours.end()) namesOurs = true;
            std::error_code missing;
            const bool exists = fs::exists(journal, missing);
            if (missing || (exists && SuperJournalNamedBy(journal) == entry.path().string())) named = true;
        }
        if (!namesOurs || named) continue;
        std::error_code gone;
        if (fs::remove(entry.path(), gone)) removed.push_back(entry.path().string());
    }
    return removed;
}

std::vector<std::string> TFDConnection::RemoveStaleJournals() {
    namespace fs = std::filesystem;
    std::vector<std::string> removed;
    if (!InTransaction()) return removed;
    for (const std::string& journal : JournalsWrittenNow()) {
        // A journal's header starts with its 8-byte magic. SQLite takes a journal whose first
        // byte is zero (or an empty one) for no hot journal: it ignores it and plays nothing
        // back. Its header is zeroed when a transaction ends in exclusive locking mode, and its
        // magic is written only once the journal is synced, before the database file is
        // touched. Only a journal whose whole magic is zero is removed here.
        std::ifstream in(journal, std::ios::binary);
        if (!in) continue;
        char magic[8] = {};
        in.read(magic, sizeof magic);
        if (in.bad()) continue;
        const auto got = static_cast<std::size_t>(in.gcount());
        in.close();
        if (std::any_of(magic, magic + got, [](char c) { return c != 0; })) continue;
        std::error_code gone;
        if (fs::remove(journal, gone)) removed.push_back(journal);
    }
    for (std::string& file : RemoveStaleSuperJournals()) removed.push_back(std::move(file));
    return removed;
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

TFDSavepoint::TFDSavepoint(TFDSavepoint&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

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

// Steps a prepared statement to its end, handing every row to onRow(statement, column count);
// SQLite errors as EFDDBEngineException.
template <class OnRow>
void StepRows(TFDConnection& conn, sqlite3_stmt* st, int columns, OnRow&& onRow) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) onRow(st, columns);
    if (rc != SQLITE_DONE) throw conn.EngineError(rc);
}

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
        StepRows(conn, st.get(), static_cast<int>(meta.Columns.size()), onRow);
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
            Sqlite::TRowBuilder builder{row};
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

namespace {

// Steps a prepared statement to its end, each row going from SQLite into the writer.
void StoreRows(TFDConnection& conn, sqlite3_stmt* st, Storage::TWriter& writer, const std::string& name) {
    const TFDTableMeta meta = Sqlite::ReadMeta(conn.Handle(), st);
    if (meta.Columns.empty()) throw EFDException(fmt::format("The SQL text of \"{}\" returns no columns", name));
    writer.BeginDataSet(meta);
    StepRows(conn, st, static_cast<int>(meta.Columns.size()), [&writer](sqlite3_stmt* row, int n) {
        Sqlite::VisitRow(row, n, writer);
        writer.EndRow();
    });
}

// What a statement reads, as its authorizer saw it while it was prepared.
struct TReadScope {
    bool OnlyTables = true;          // nothing but plain column reads of the main database
    std::vector<std::string> Tables; // the tables read
};

int RecordRead(void* arg, int action, const char* what, const char*, const char* database, const char* inner) {
    auto& scope = *static_cast<TReadScope*>(arg);
    if (action == SQLITE_SELECT) return SQLITE_OK;
    // A read through a view or trigger, of another database, or anything else (a function,
    // a pragma, a recursive query) makes the result depend on more than the tables' rows.
    if (action != SQLITE_READ || what == nullptr || inner != nullptr || database == nullptr ||
        std::strcmp(database, "main") != 0) {
        scope.OnlyTables = false;
        return SQLITE_OK;
    }
    for (const std::string& t : scope.Tables)
        if (t == what) return SQLITE_OK;
    scope.Tables.emplace_back(what);
    return SQLITE_OK;
}

// Records what the connection's statements read while it lives (prepares and re-prepares).
class TRecordReads {
public:
    TRecordReads(sqlite3* db, TReadScope& scope) : db_(db) { sqlite3_set_authorizer(db_, &RecordRead, &scope); }
    ~TRecordReads() { Stop(); }
    TRecordReads(const TRecordReads&) = delete;
    TRecordReads& operator=(const TRecordReads&) = delete;
    void Stop() noexcept {
        if (db_) sqlite3_set_authorizer(db_, nullptr, nullptr);
        db_ = nullptr;
    }

private:
    sqlite3* db_;
};

// True when every table is an ordinary table of the main database (not virtual: a virtual
// table's rows may come from outside the file).
bool OrdinaryTables(TFDConnection& conn, const std::vector<std::string>& tables) {
    if (tables.empty()) return false;
    sqlite3_stmt* st = conn.CachedStatement("SELECT sql FROM main.sqlite_schema WHERE type = 'table' AND name = ?1");
    for (const std::string& table : tables) {
        sqlite3_reset(st);
        sqlite3_bind_text64(st, 1, table.data(), table.size(), SQLITE_STATIC, SQLITE_UTF8);
        if (sqlite3_step(st) != SQLITE_ROW) {
            sqlite3_reset(st);
            return false;
        }
        const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const bool isVirtual = sql == nullptr || sqlite3_strnicmp(sql, "CREATE VIRTUAL", 14) == 0;
        sqlite3_reset(st);
        if (isVirtual) return false;
    }
    return true;
}

// The cache key: file, SQL text, and each statement parameter's bound value with its class.
std::string CacheKey(sqlite3* db, sqlite3_stmt* st, const std::string& sql, TFDParams& params) {
    std::string key = sqlite3_db_filename(db, "main");
    key.push_back('\0');
    key += sql;
    const int count = sqlite3_bind_parameter_count(st);
    for (int i = 1; i <= count; ++i) {
        const char* name = sqlite3_bind_parameter_name(st, i);
        const TFDParam* p = name ? params.FindParam(name) : nullptr;
        const TFDValue none;
        const TFDValue& value = p ? p->Value : none;
        key.push_back('\0');
        key.push_back(static_cast<char>('0' + static_cast<int>(StorageClassOf(value))));
        switch (StorageClassOf(value)) {
        case TFDStorageClass::Null: break;
        case TFDStorageClass::Integer: key += std::to_string(std::get<std::int64_t>(value)); break;
        case TFDStorageClass::Real: {
            const auto bits = std::bit_cast<std::uint64_t>(std::get<double>(value));
            key.append(reinterpret_cast<const char*>(&bits), sizeof bits);
            break;
        }
        case TFDStorageClass::Text: {
            const auto& text = std::get<std::string>(value);
            key += std::to_string(text.size());
            key.push_back(':');
            key += text;
            break;
        }
        case TFDStorageClass::Blob: {
            const auto& blob = std::get<TBytes>(value);
            key += std::to_string(blob.size());
            key.push_back(':');
            key.append(reinterpret_cast<const char*>(blob.data()), blob.size());
            break;
        }
        }
    }
    return key;
}

} // namespace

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

boost::json::string TFDQuery::TransferText() {
    if (active_ || !Connection || !Connection->ResultCache) return TFDDataSet::TransferText();
    TFDConnection& conn = *Connection;
    TFDResultCache& cache = *conn.ResultCache;
    return conn.Guard(this, [&] {
        // Reading the schema version begins a read transaction, which takes the shared lock on
        // the file; in exclusive locking mode the lock is kept until the connection closes, so
        // no writer can change the file while this call runs.
        conn.RunCached("PRAGMA main.schema_version");
        TReadScope scope;
        TRecordReads recording(conn.Handle(), scope);
        Sqlite::TStatement st = Sqlite::Prepare(conn, SQL);
        Sqlite::BindParams(conn, st.get(), Params);
        // What the statement reads is known once it is prepared: a read of anything but
        // tables' rows (a view, a function) is neither kept nor shared, so it takes no stamp.
        const std::optional<TFDFileStamp> stamp =
            cache.MaxBytes() > 0 && scope.OnlyTables && sqlite3_stmt_readonly(st.get()) ? ReadFileStamp(conn.Handle())
                                                                                        : std::nullopt;
        std::string key;
        TFDResultCache::TComputation computation;
        if (stamp) {
            key = CacheKey(conn.Handle(), st.get(), SQL, Params);
            // Kept, or computed by another call under the same stamp while this one waited.
            TFDResultCache::TLookup found = cache.Acquire(key, *stamp);
            if (found.Text) return boost::json::string(*found.Text);
            computation = std::move(found.Computation);
        }

        boost::json::string text = Storage::SaveWithVersion([&](std::uint8_t version) {
            // A second run (the rows need the newer storage format) reads the rows again.
            if (st) {
                sqlite3_reset(st.get());
            } else {
                st = Sqlite::Prepare(conn, SQL);
                Sqlite::BindParams(conn, st.get(), Params);
            }
            Transfer::TDeflateSink sink;
            {
                Storage::TWriter writer(sink, version);
                StoreRows(conn, st.get(), writer, Name);
                st.reset();
                sqlite3_db_release_memory(conn.Handle());
                writer.Finish();
            }
            sink.Finish();
            return sink.ToBase64Lines();
        });
        recording.Stop();
        if (computation) {
            // Shared with the calls waiting for it even when too long to keep: they hold it only
            // while they answer.
            if (scope.OnlyTables && OrdinaryTables(conn, scope.Tables)) {
                auto shared = std::make_shared<const boost::json::string>(std::move(text));
                computation.Share(shared, shared->size() + key.size() < cache.MaxTextBytes());
                return boost::json::string(*shared);
            }
            computation.Refuse();
        }
        return text;
    });
}

} // namespace FireDAC
