// The parts of writing one delta to its table, which TTableWriter (FireDAC.ApplyUpdates.cpp)
// runs change by change (internal to the data layer):
// - TTargetTable (FireDAC.ApplyTable.cpp): the one table a delta is written to, its columns as
//   the table declares them, how the delta's columns map to them, and the SQL of every change
//   shape, prepared once per shape under one statement key.
// - TStoredRows (FireDAC.ApplyTable.cpp): a row as stored, read by key or by rowid.
// - CheckUnchanged (FireDAC.ApplyConflict.cpp): the conflict check of a checked apply.
// - TRowObserver (FireDAC.ApplyObserver.cpp): what OnRowApplied is told about a written row.
//
// Contract
// - Ownership: every part borrows the connection, the delta and the table, which outlive it;
//   statements belong to the connection's statement cache (valid until it closes).
// - Threads: the connection's thread only.
// - Errors: a row that cannot be written raises EFDException (a conflict EFDConflictException);
//   SQLite failures raise the connection's EngineError. Nothing is reported to OnError here:
//   the apply's caller runs the writer under the connection's Guard.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FireDAC.Sqlite.h"

namespace FireDAC::Apply {

// A column's type affinity, from its declared type by SQLite's rules.
enum class TAffinity { Integer, Text, Blob, Real, Numeric };
TAffinity AffinityOf(std::string_view declaredType);

// Whether a bound value is stored exactly as it is into a column of that affinity.
bool StoredAsGiven(const TFDValue& value, TAffinity affinity);

struct TTableColumn {
    std::string Name;
    std::string DeclaredType;
    TAffinity Affinity = TAffinity::Blob;
    bool NotNull = false;
    std::string Member; // "name": as the values' JSON objects name the column
    int KeyOrder = 0;   // position in the primary key, 0 when not a key column
    bool Generated = false;
};

// Binds a value (not copied), raising the connection's error when SQLite refuses it.
void Bind(TFDConnection& connection, sqlite3_stmt* st, int index, const TFDValue& value);

class TTargetTable {
public:
    // Finds the one table the select command reads (prepared, never run), reads its columns and
    // maps the delta's columns to them. A delta column that is not writable, or a key that the
    // delta cannot address, is recorded here and refused when a change uses it.
    TTargetTable(TFDConnection& connection, std::string_view selectCommandText, const TFDTableMeta& deltaMeta);

    const std::string& Schema() const noexcept { return schema_; }
    const std::string& Name() const noexcept { return table_; }
    const std::string& Target() const noexcept { return target_; } // "schema"."table"
    const std::vector<TTableColumn>& Columns() const noexcept { return columns_; }
    std::size_t DeltaColumnCount() const noexcept { return map_.size(); }
    // The table column that delta column j is written to; -1 when it is not writable.
    int TableColumnOf(std::size_t j) const noexcept { return map_[j]; }
    // Delta columns holding the primary key, in key order (empty unless HasKey()).
    const std::vector<std::size_t>& DeltaKey() const noexcept { return keyColumns_; }
    // The table's primary-key columns, in key order, also when the delta lacks them.
    const std::vector<std::size_t>& TableKey() const noexcept { return tableKey_; }
    bool HasKey() const noexcept { return keyProblem_.empty(); }
    // " WHERE "k1" IS ? AND ...": the key's condition; empty unless HasKey().
    const std::string& WhereKey() const noexcept { return where_; }

    // Raise the row error that delta column j is not writable, or that rows cannot be found by
    // their key.
    void CheckColumn(std::size_t j) const;
    void CheckKey() const;

    // The statement writing a change of that kind, with its parameters in this order: the
    // values of the delta columns it names (insert: those given, every column when empty;
    // update: those changed; delete: none), then for update and delete the key's original
    // values. Prepared once per shape.
    sqlite3_stmt* Statement(TFDChangeKind kind, const std::vector<bool>& columns);

private:
    static std::string StatementKey(TFDChangeKind kind, const std::vector<bool>& columns);
    std::string StatementSql(TFDChangeKind kind, const std::vector<bool>& columns) const;
    void Resolve(std::string_view selectCommandText);
    void ReadColumns();
    void MapColumns(const TFDTableMeta& deltaMeta);

    TFDConnection& conn_;
    std::string schema_;
    std::string table_;
    std::string target_;
    std::vector<TTableColumn> columns_;
    std::vector<int> map_;                // delta column -> table column, -1 when not writable
    std::vector<std::string> problem_;    // why a delta column is not writable
    std::vector<std::size_t> keyColumns_; // delta columns holding the key, in key order
    std::vector<std::size_t> tableKey_;
    std::string keyProblem_;
    std::string where_;
    std::unordered_map<std::string, sqlite3_stmt*> statements_; // by StatementKey
};

// Rows of the target table as stored (one value per table column, in the table's order).
class TStoredRows {
public:
    TStoredRows(TFDConnection& connection, const TTargetTable& table);
    bool HasRowid() const noexcept { return hasRowid_; }
    // The row whose key has the values in the key columns of keySource (a delta row); false when
    // none. rowid receives its rowid when the table has one.
    bool ReadByKey(const TFDRow& keySource, TFDRow& row, sqlite3_int64& rowid);
    bool ReadByRowid(sqlite3_int64 rowid, TFDRow& row);
    // The row just inserted (by the last insert's rowid, or by the key of the inserted values).
    bool ReadInserted(const TFDRow& inserted, TFDRow& row);

private:
    bool ReadRow(sqlite3_stmt* st, TFDRow& row, sqlite3_int64* rowid);

    TFDConnection& conn_;
    const TTargetTable& table_;
    bool hasRowid_ = false;
    std::string readByKey_;
    std::string readByRowid_;
    sqlite3_stmt* keyReader_ = nullptr; // prepared at first use, owned by the statement cache
    sqlite3_stmt* rowidReader_ = nullptr;
};

// The conflict check: raises EFDConflictException, naming the table, the stored row's key and
// each differing column with its original, current and intended value, when the stored row
// differs (SameAsSqlite) from the change's original values in the delta columns picked (every
// writable delta column when picked is null).
void CheckUnchanged(const TTargetTable& table, const TFDChange& change, const TFDRow& stored,
                    const std::vector<bool>* picked);

// What OnRowApplied is told: the writer reports each change it wrote, and Notify tells the
// observer once the row's savepoint is released.
class TRowObserver {
public:
    using TObserver = std::function<void(const TFDAppliedRow&)>;
    TRowObserver(TFDConnection& connection, const TTargetTable& table, TStoredRows& rows, const TObserver& observer);

    void Forget() noexcept { applied_.reset(); } // before each change
    // The row just inserted, as stored: known from the values it bound when nothing else
    // decides what is stored, else read back.
    void Inserted(const TFDChange& change);
    // The row updated (rowid: the one it had before) and the row deleted, with the row before.
    void Updated(const TFDChange& change, sqlite3_int64 rowid, const TFDRow& before);
    void Deleted(const TFDRow& before);
    void Notify();

private:
    bool InsertsKnownWithoutReading();
    bool KnownWithoutReading(const TFDChange& change) const;
    void InsertedRow(const TFDChange& change);
    void ReadBack(); // the row after is after_
    void Observe(TFDChangeKind kind, const std::vector<bool>* changed, const TFDRow* before);

    TFDConnection& conn_;
    const TTargetTable& table_;
    TStoredRows& rows_;
    const TObserver& observer_;
    std::optional<TFDChangeKind> applied_;
    const TFDRow* before_ = nullptr;
    bool knownInserts_ = false;               // see InsertsKnownWithoutReading
    int rowidKey_ = -1;                       // the table column that is the rowid, if any
    std::vector<std::size_t> deltaColumnOf_;  // table column -> delta column
    TFDRow after_;                            // update, insert read back: the row after, as stored
    TFDValue rowid_;                          // the rowid an insert was assigned for its NULL key
    TFDRowRefs afterRefs_;                    // insert, update: the row after (after_ or the delta's values)
    std::vector<std::size_t> changedColumns_; // see Observe
    std::vector<std::string> columnNames_;    // the table's, in order
};

} // namespace FireDAC::Apply
