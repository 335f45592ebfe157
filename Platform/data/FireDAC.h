// FireDAC: our data access stand-in over the SQLite C API: connection, queries, data sets
// whose values keep SQLite's storage classes, JSON data-set lists and change sets in their
// transfer form, and the apply object that writes a change set to its tables. The values,
// rows, deltas and errors they share are in FireDAC.Model.h (included here).
//
// Contract
// - Ownership: a TFDConnection owns its SQLite handle and its cached statements; queries and
//   apply objects borrow a connection that must outlive them. TFDJSONDataSets does not own the
//   data sets it names (the server methods module owns its queries); TFDJSONDeltas owns its
//   deltas. Values are plain copies (TFDValue), never pointers into SQLite.
// - Threads: a connection and everything made on it (queries, transactions, savepoints, apply
//   objects) belong to one thread at a time. Different connections may be used on different
//   threads at once; SQLite's file locks arbitrate, with one addition for writers below.
// - Writers take turns: in exclusive locking mode a connection that begins a write
//   transaction takes the shared lock first and keeps it while it waits for the write lock,
//   so two writers that begin together hold each other up until the busy timeout ends it.
//   StartTransaction (or OpenForWriting, before it) therefore first takes this process's
//   write turn for the database file (one writer per file at a time, first come first served;
//   a waiter fails with "database is locked" only when one holder keeps the turn for longer
//   than the busy timeout), and only then opens the file. The turn is held until the
//   connection closes, since the exclusive lock is held that long too. Programs outside the
//   process are still arbitrated by SQLite's file locks alone: the turn's holder waits for
//   them in SQLite's busy handler, at most the busy timeout per lock.
// - Errors: every failure is an EFDException subclass; ClassName() names it ("EFDDBEngineException"
//   carries SQLite's own message, e.g. "no such table: License" or "database is locked").
//   An error of a connection or of one of its queries calls the connection's OnError exactly
//   once, then propagates unchanged. Row errors collected by TFDJSONDeltasApplyUpdates are not
//   raised and not reported through OnError. Destructors never throw.
// - Connection: opened at the first database access (or Open): BeforeConnect runs, then the
//   file named by Params "Database" is opened read-write, created when missing, with the busy
//   timeout (10000 ms unless set otherwise), the double-quoted-string fallback off, and the
//   statements PRAGMA cache_size = 10000, locking_mode = Exclusive, synchronous = Full,
//   journal_mode = Delete, foreign_keys = On, in this order. It stays open until Close or
//   destruction. A connection opened for writing (OpenForWriting) stays in normal locking mode
//   until StartTransaction's BEGIN IMMEDIATE has the write lock, then turns exclusive: so it
//   holds no shared lock while it waits for another program's write transaction to commit.
// - Transfer form (DataSetsToJSON / DeltasToJSON): a JSON object with one member per pair in
//   list order; each value is the Base64 text, CR LF after every full 76-character line, of a
//   zlib stream of the binary storage described in docs/wire-format.md: at zlib's default level
//   (header 78 9C) below FireDAC::Transfer::ParallelFrom stored bytes, from there on in chunks at
//   the fastest level (header 78 01; FireDAC.Transfer.h).
//   Readers accept the text with or without line breaks and check every record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "FireDAC.Model.h"

struct sqlite3;

// Only named here: the code that calls TransferText includes FireDAC.JSON.h.
namespace boost::json {
class string;
}
struct sqlite3_stmt;

namespace FireDAC {

// ---------------------------------------------------------------------------------------------
// Components

class TFDComponent {
public:
    explicit TFDComponent(std::string name = {}) : Name(std::move(name)) {}
    virtual ~TFDComponent() = default;
    TFDComponent(const TFDComponent&) = default;
    TFDComponent& operator=(const TFDComponent&) = default;
    std::string Name;
};

// Ordered name=value list with case-insensitive names ("Database", "DriverID").
class TFDConnectionParams {
public:
    std::string Value(std::string_view name) const;
    void SetValue(std::string_view name, std::string value);

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

class TFDConnection;
class TFDResultCache;

// RAII transaction (BEGIN IMMEDIATE): rolled back on destruction unless committed.
class TFDTransaction {
public:
    TFDTransaction(TFDTransaction&& other) noexcept;
    TFDTransaction& operator=(TFDTransaction&&) = delete;
    ~TFDTransaction();
    void Commit(); // errors through the connection's OnError
    bool Active() const noexcept { return connection_ != nullptr; }

private:
    friend class TFDConnection;
    explicit TFDTransaction(TFDConnection& connection) : connection_(&connection) {}
    TFDConnection* connection_;
};

// RAII savepoint: rolled back to (and released) on destruction unless released.
class TFDSavepoint {
public:
    TFDSavepoint(TFDSavepoint&& other) noexcept;
    TFDSavepoint& operator=(TFDSavepoint&&) = delete;
    ~TFDSavepoint();
    void Release();
    // Undoes the work since the savepoint and ends it. False when SQLite has already rolled
    // back the enclosing transaction (the savepoint is gone); never throws.
    bool Rollback() noexcept;

private:
    friend class TFDConnection;
    explicit TFDSavepoint(TFDConnection& connection) : connection_(&connection) {}
    TFDConnection* connection_;
};

// How long a call waits for another connection's (or program's) lock before it fails with
// "database is locked" (TFDConnection::BusyTimeout's default).
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{10000};

class TFDConnection : public TFDComponent {
public:
    using TBeforeConnectEvent = std::function<void(TFDConnection& Sender)>;
    // AInitiator: the component in whose work the error arose (the connection or a query).
    using TErrorEvent =
        std::function<void(TFDConnection& ASender, TFDComponent* AInitiator, const EFDException* AException)>;

    explicit TFDConnection(std::string name = {});
    ~TFDConnection() override;
    TFDConnection(const TFDConnection&) = delete;
    TFDConnection& operator=(const TFDConnection&) = delete;

    TFDConnectionParams Params;
    std::chrono::milliseconds BusyTimeout{kDefaultBusyTimeout};
    TBeforeConnectEvent BeforeConnect;
    TErrorEvent OnError;
    // When set, the transfer texts of this connection's closed queries are kept there and
    // reused while the database file provably has not changed (FireDAC.ResultCache.h). Not
    // owned; must outlive the connection.
    TFDResultCache* ResultCache = nullptr;

    bool Connected() const noexcept { return db_ != nullptr; }
    void Open(); // no effect when connected
    // Takes this process's write turn for the file (see Writers take turns), then opens: for a
    // writer that reads (attaches, looks up) before its transaction begins, so that it waits
    // in arrival order, not in SQLite's busy handler. Holding the turn already, no effect but
    // opening; an open connection takes its turn late.
    void OpenForWriting();
    void Close() noexcept; // finalizes cached statements, closes the file
    void ExecSQL(std::string_view sql);
    // Runs one statement with its parameters bound in order (?1, ?2, ...), prepared once per
    // connection; returns the number of rows it changed.
    std::int64_t ExecSQL(std::string_view sql, const std::vector<TFDValue>& params);
    // Writes pieces, one after another from its start, into the BLOB in that column of the
    // row with that rowid, which a statement of this connection stored as zeroblob(the pieces'
    // total size): a large value so goes to the file without SQLite first building a record
    // of it in memory (as it does for every bound value).
    void WriteBlob(const std::string& schema, const std::string& table, const std::string& column, std::int64_t rowid,
                   std::span<const std::string_view> pieces);
    TFDTransaction StartTransaction();
    TFDSavepoint StartSavepoint();
    // Inside a write transaction: deletes the super-journals ("<main file>-mj...") that a
    // commit of several files, ended by a crash before its commit point, left beside the main
    // database file, once they are stale as SQLite judges it: no journal they list (that
    // exists) names them. SQLite deletes a super-journal itself only while it rolls back a
    // journal naming it; a crash before the journals named it leaves it for good. Only those
    // listing a journal of a file this transaction holds for writing are judged (no commit of
    // those files can be running); returns the files deleted.
    std::vector<std::string> RemoveStaleSuperJournals();
    // Inside a write transaction on a connection that has written nothing yet (at start, before
    // any other connection of the process writes): deletes the rollback journals of the files
    // it holds for writing that SQLite no longer needs - empty, or with a zeroed header (the
    // magic all zero: what a crash leaves of a journal in exclusive locking mode, or of one not
    // yet synced) - and then the stale super-journals (RemoveStaleSuperJournals). A journal with
    // its magic is left alone: it may be hot, and the transaction's begin has rolled it back
    // already when it was. Holding the write lock, no other writer can be creating one. Returns
    // the files deleted.
    std::vector<std::string> RemoveStaleJournals();
    bool InTransaction() const noexcept;

    // The open handle (opening the connection first).
    sqlite3* Handle();

    // A prepared statement owned by the connection's cache, reset and with cleared bindings,
    // keyed by its SQL text; valid until Close. Errors are raised without reporting.
    sqlite3_stmt* CachedStatement(std::string_view sql);

    // Runs work(); an EFDException escaping it is reported to OnError once (with initiator)
    // and propagates unchanged. Every public operation of the layer runs under it.
    template <class F>
    decltype(auto) Guard(TFDComponent* initiator, F&& work) {
        try {
            return std::forward<F>(work)();
        } catch (EFDException& e) {
            Report(initiator, e);
            throw;
        }
    }
    void Report(TFDComponent* initiator, EFDException& error);

    // Builds the EFDDBEngineException for SQLite result code rc from this handle's message.
    EFDDBEngineException EngineError(int rc) const;

private:
    friend class TFDTransaction;
    friend class TFDSavepoint;
    friend class TFDQuery;
    struct TStatementCache;
    void DoOpen(bool forWriting = false);
    void TakeWriteTurn(const std::string& path);
    void RunCached(std::string_view sql);          // steps a cached statement to its end; raises unreported
    std::vector<std::string> JournalsWrittenNow(); // "<file>-journal" of each file the transaction writes
    sqlite3* db_ = nullptr;
    std::unique_ptr<TStatementCache> cache_;
    std::string writeTurn_; // the file whose write turn this connection holds, "" when none
};

// While it lives, the page cache of one schema of the connection ("main", "history") is held to
// SmallCacheKiB, then set back as it was: for a statement writing a value of many MiB, whose
// pages are written once and would otherwise fill the whole cache (the rest spills to the file
// within the transaction, as SQLite does with a full cache). A full cache writes one page per
// new page either way, so a small one costs no time: a 200 MiB text took as long with 256 KiB
// as with 2 MiB or 10000 pages, and its memory is 1.75 MiB less than with 2 MiB. Errors of
// setting it propagate unreported; setting it back never throws.
class TFDSmallCache {
public:
    static constexpr int SmallCacheKiB = 256;
    TFDSmallCache(TFDConnection& connection, const std::string& schema);
    ~TFDSmallCache();
    TFDSmallCache(const TFDSmallCache&) = delete;
    TFDSmallCache& operator=(const TFDSmallCache&) = delete;

private:
    TFDConnection& connection_;
    std::string schema_;
    std::int64_t size_ = 0; // cache_size as it was
};

// A value at least this large is written with its schema's cache held small (TFDSmallCache).
inline constexpr std::size_t LargeValueBytes = std::size_t{1} << 20;

// ---------------------------------------------------------------------------------------------
// Data sets

namespace Storage {
class TWriter;
}

class TFDDataSet : public TFDComponent {
public:
    using TFDComponent::TFDComponent;
    virtual bool Active() const = 0;
    // Writes the data set (metadata and every row) to the writer, including its Finish. A
    // closed data set is opened for the time of the call (running its SQL) and closed again.
    virtual void SaveToStorage(Storage::TWriter& writer) = 0;
    // The transfer text of the stored data set (see Transfer form below).
    virtual boost::json::string TransferText();
};

// A data set held in memory (decoded data sets, materialised query results).
class TFDMemTable : public TFDDataSet {
public:
    using TFDDataSet::TFDDataSet;
    TFDTableMeta Meta;
    std::vector<TFDRow> Rows;
    bool Active() const override { return true; }
    void SaveToStorage(Storage::TWriter& writer) override;
};

enum class TFieldType { ftUnknown, ftString, ftInteger, ftLargeint, ftFloat, ftBlob };

class TFDParam {
public:
    std::string Name;
    TFieldType DataType = TFieldType::ftUnknown;
    int Size = 0; // informational; values are bound in full
    TFDValue Value;
    void SetAsString(std::string value) { Value = std::move(value); }
};

// Query parameters; names match without regard to ASCII case and without the ':' prefix.
class TFDParams {
public:
    TFDParam& Add(std::string name, TFieldType dataType, int size = 0);
    TFDParam* FindParam(std::string_view name) noexcept;
    TFDParam& ParamByName(std::string_view name); // EArgumentOutOfRangeException when missing
    std::size_t Count() const noexcept { return items_.size(); }

private:
    std::vector<TFDParam> items_;
};

// A query on a connection. Statement parameters without a TFDParam bind NULL.
class TFDQuery : public TFDDataSet {
public:
    using TFDDataSet::TFDDataSet;
    TFDConnection* Connection = nullptr;
    std::string SQL;
    TFDParams Params;

    bool Active() const override { return active_; }
    void Open();                                               // runs SQL and fetches every row; no effect when active
    void Close() noexcept;                                     // drops the fetched rows; no effect when closed
    const TFDMemTable& Data() const noexcept { return data_; } // valid while active

    // When closed, rows go straight from SQLite into the writer, without being held.
    void SaveToStorage(Storage::TWriter& writer) override;
    // When closed and the connection has a ResultCache: the statement is prepared (connecting,
    // and taking the shared lock), then a text kept for the same file, SQL and parameter values
    // under an equal file stamp is returned as is; otherwise the rows are stored and encoded,
    // and the text is kept when the statement only reads ordinary tables of the main database
    // without calling any function. Such a text is computed once for simultaneous calls under
    // an equal stamp: the others wait for it (TFDResultCache::Acquire).
    boost::json::string TransferText() override;

private:
    friend class TFDJSONDeltasApplyUpdates;
    TFDConnection& RequireConnection();
    bool active_ = false;
    TFDMemTable data_;
};

// Ordered (name, data set) pairs; the data sets are not owned.
class TFDJSONDataSets {
public:
    struct TPair {
        std::string Name;
        TFDDataSet* DataSet;
    };
    std::size_t Count() const noexcept { return items_.size(); }
    const TPair& operator[](std::size_t i) const { return items_.at(i); }
    auto begin() const noexcept { return items_.begin(); }
    auto end() const noexcept { return items_.end(); }

private:
    friend class TFDJSONDataSetsWriter;
    std::vector<TPair> items_;
};

class TFDJSONDataSetsWriter {
public:
    // Adds the pair; EFDException when the name is already in the list (exactly as written).
    static void ListAdd(TFDJSONDataSets& list, std::string_view name, TFDDataSet& dataSet);
    // Adds the data set under its component name.
    static void ListAdd(TFDJSONDataSets& list, TFDDataSet& dataSet);
};

class TFDJSONErrors {
public:
    std::size_t Count() const noexcept { return entries_.size(); }
    const std::vector<std::string>& Entries() const noexcept { return entries_; }
    // Every entry followed by CR LF.
    std::string Text() const;
    void Add(const EFDException& e); // "ClassName message"
    // How many of the entries are conflicts (EFDConflictException).
    std::size_t Conflicts() const noexcept { return conflicts_; }

private:
    std::vector<std::string> entries_;
    std::size_t conflicts_ = 0;
};

// Writes the deltas of a change set to their tables.
//
// ApplyUpdates(name, select): the first delta whose name equals name (ASCII case-insensitive)
// is written to the one table that the select command reads (the command is prepared, never
// run). Changes go in change-log order, each under its own savepoint: an insert of the delta's
// columns (or of the columns it gives, the others taking their DEFAULT), an update of the
// changed columns only, a delete; updates and deletes find the row
// by the table's primary-key columns (original values) and must affect exactly one row.
// Column names are checked against the table's columns before any statement is built;
// identifiers are quoted from the table's own definition, values always bound. A failing row
// is rolled back alone and adds one entry to Errors(); the rest go on. Errors that end the
// transaction or that are not about the row (busy, I/O, full disk, ...) are raised through
// the connection's OnError. A missing name raises EArgumentOutOfRangeException.
//
// CheckOriginals: a modified row whose current values differ (SameAsSqlite) from the delta's
// original values in the columns the change sets, or a deleted row whose current values
// differ in any of the delta's columns, is not written: it fails as a row error (class
// EFDException) naming the table, the key and each such column with its original, current and
// intended value (a text or blob by its first 256 characters or bytes and its length when it
// is longer); it raises EFDConflictException, counted in Errors().Conflicts(). OnRowApplied,
// when set, runs for every row written, once the row's savepoint is released (so a failed row
// never reaches it), inside the transaction: what it writes on the same connection commits or
// rolls back with the transaction, and an error it raises ends the application like an error
// that is not about the row.
class TFDJSONDeltasApplyUpdates {
public:
    explicit TFDJSONDeltasApplyUpdates(const TFDJSONDeltas& deltas) : deltas_(deltas) {}
    bool CheckOriginals = false;
    std::function<void(const TFDAppliedRow& row)> OnRowApplied;
    // Both return the number of rows of this delta that failed.
    std::size_t ApplyUpdates(std::string_view name, TFDQuery& selectCommand);
    std::size_t ApplyUpdates(std::string_view name, TFDConnection& connection, std::string_view selectCommandText);
    const TFDJSONErrors& Errors() const noexcept { return errors_; }

private:
    const TFDJSONDeltas& deltas_;
    TFDJSONErrors errors_;
};

} // namespace FireDAC
