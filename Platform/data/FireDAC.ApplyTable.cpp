// The table a delta is written to: its columns, the mapping of the delta's columns, the SQL of
// each change shape, and its rows as stored.
//
// Every column name of a delta comes from the client. It is matched against the table's own
// columns (PRAGMA table_xinfo) before any statement is built; statements name the table and
// columns in the table's own spelling, quoted, and carry every value as a bound parameter.
#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "FireDAC.ApplyParts.h"
#include "FireDAC.JSONText.h"

namespace FireDAC::Apply {

// By SQLite's rules, the first that applies: "INT" -> integer; "CHAR", "CLOB" or "TEXT" ->
// text; "BLOB" or no type -> blob; "REAL", "FLOA" or "DOUB" -> real; anything else -> numeric.
// Written out here because SQLite offers no call that answers it.
TAffinity AffinityOf(std::string_view declaredType) {
    std::string upper(declaredType);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto has = [&](const char* part) { return upper.find(part) != std::string::npos; };
    if (has("INT")) return TAffinity::Integer;
    if (has("CHAR") || has("CLOB") || has("TEXT")) return TAffinity::Text;
    if (has("BLOB") || upper.empty()) return TAffinity::Blob;
    if (has("REAL") || has("FLOA") || has("DOUB")) return TAffinity::Real;
    return TAffinity::Numeric;
}

// No conversion of its storage class, no NaN (bound as NULL), no negative zero (a REAL column
// may keep an integral REAL as an integer and read it back as 0.0).
bool StoredAsGiven(const TFDValue& value, TAffinity affinity) {
    switch (StorageClassOf(value)) {
    case TFDStorageClass::Null:
    case TFDStorageClass::Blob: return true;
    case TFDStorageClass::Integer:
        return affinity == TAffinity::Integer || affinity == TAffinity::Numeric || affinity == TAffinity::Blob;
    case TFDStorageClass::Real: {
        const double d = std::get<double>(value);
        if (std::isnan(d) || (d == 0 && std::signbit(d))) return false;
        return affinity == TAffinity::Real || affinity == TAffinity::Blob;
    }
    case TFDStorageClass::Text: return affinity == TAffinity::Text || affinity == TAffinity::Blob;
    }
    return false;
}

void Bind(TFDConnection& connection, sqlite3_stmt* st, int index, const TFDValue& value) {
    const int rc = Sqlite::Bind(st, index, value);
    if (rc != SQLITE_OK) throw connection.EngineError(rc);
}

// ---------------------------------------------------------------------------------------------

TTargetTable::TTargetTable(TFDConnection& connection, std::string_view selectCommandText, const TFDTableMeta& deltaMeta)
    : conn_(connection) {
    Resolve(selectCommandText);
    ReadColumns();
    MapColumns(deltaMeta);
}

void TTargetTable::Resolve(std::string_view selectCommandText) {
    Sqlite::TStatement st = Sqlite::Prepare(conn_, selectCommandText);
    const int n = sqlite3_column_count(st.get());
    for (int i = 0; i < n; ++i) {
        const char* schema = sqlite3_column_database_name(st.get(), i);
        const char* table = sqlite3_column_table_name(st.get(), i);
        if (!schema || !table || (i > 0 && (schema_ != schema || table_ != table))) {
            table_.clear();
            break;
        }
        schema_ = schema;
        table_ = table;
    }
    if (table_.empty())
        throw EFDException(fmt::format("The select command \"{}\" does not read exactly one table", selectCommandText));
    target_ = Sqlite::QuoteIdentifier(schema_) + "." + Sqlite::QuoteIdentifier(table_);
}

void TTargetTable::ReadColumns() {
    Sqlite::TStatement st =
        Sqlite::Prepare(conn_, "SELECT name, pk, hidden, type, \"notnull\" FROM pragma_table_xinfo(?1, ?2)");
    sqlite3_bind_text(st.get(), 1, table_.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st.get(), 2, schema_.c_str(), -1, SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        TTableColumn c;
        c.Name = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
        c.KeyOrder = sqlite3_column_int(st.get(), 1);
        const int hidden = sqlite3_column_int(st.get(), 2);
        c.Generated = hidden == 2 || hidden == 3;
        const char* type = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 3));
        c.DeclaredType = type ? type : "";
        c.Affinity = AffinityOf(c.DeclaredType);
        c.NotNull = sqlite3_column_int(st.get(), 4) != 0;
        JSONText::AppendString(c.Member, c.Name);
        c.Member += ':';
        columns_.push_back(std::move(c));
    }
    if (rc != SQLITE_DONE) throw conn_.EngineError(rc);
}

void TTargetTable::MapColumns(const TFDTableMeta& deltaMeta) {
    const std::size_t n = deltaMeta.Columns.size();
    map_.assign(n, -1);
    problem_.assign(n, {});
    for (std::size_t j = 0; j < n; ++j) {
        const std::string& name = deltaMeta.Columns[j].Name;
        auto it = std::find_if(columns_.begin(), columns_.end(),
                               [&](const TTableColumn& c) { return SameText(c.Name, name); });
        if (it == columns_.end()) {
            problem_[j] = fmt::format("Column \"{}\" is not a column of table \"{}\"", name, table_);
            continue;
        }
        const int k = static_cast<int>(it - columns_.begin());
        if (it->Generated) {
            problem_[j] = fmt::format("Column \"{}\" of table \"{}\" is generated and cannot be "
                                      "written",
                                      it->Name, table_);
        } else if (std::find(map_.begin(), map_.end(), k) != map_.end()) {
            problem_[j] = fmt::format("Column \"{}\" of table \"{}\" appears more than once in "
                                      "the delta",
                                      it->Name, table_);
        } else {
            map_[j] = k;
        }
    }

    std::vector<int> keys; // table columns of the primary key, in key order
    for (std::size_t k = 0; k < columns_.size(); ++k)
        if (columns_[k].KeyOrder > 0) keys.push_back(static_cast<int>(k));
    std::sort(keys.begin(), keys.end(), [&](int a, int b) { return columns_[a].KeyOrder < columns_[b].KeyOrder; });
    for (int k : keys) tableKey_.push_back(static_cast<std::size_t>(k));
    if (keys.empty()) {
        keyProblem_ = fmt::format("Table \"{}\" has no primary key: its rows cannot be updated "
                                  "or deleted by key",
                                  table_);
        return;
    }
    where_ = " WHERE ";
    for (int k : keys) {
        auto it = std::find(map_.begin(), map_.end(), k);
        if (it == map_.end()) {
            keyProblem_ = fmt::format("The delta has no column for key column \"{}\" of table "
                                      "\"{}\"",
                                      columns_[k].Name, table_);
            keyColumns_.clear();
            where_.clear();
            return;
        }
        keyColumns_.push_back(static_cast<std::size_t>(it - map_.begin()));
        if (keyColumns_.size() > 1) where_ += " AND ";
        where_ += Sqlite::QuoteIdentifier(columns_[k].Name) + " IS ?";
    }
}

void TTargetTable::CheckColumn(std::size_t j) const {
    if (map_[j] < 0) throw EFDException(problem_[j]);
}

void TTargetTable::CheckKey() const {
    if (!keyProblem_.empty()) throw EFDException(keyProblem_);
}

// The kind, then the delta columns named ("*": every column).
std::string TTargetTable::StatementKey(TFDChangeKind kind, const std::vector<bool>& columns) {
    std::string key(1, "IUD"[static_cast<int>(kind)]);
    if (columns.empty()) return key + "*";
    for (std::size_t j = 0; j < columns.size(); ++j)
        if (columns[j]) key += std::to_string(j) + ",";
    return key;
}

std::string TTargetTable::StatementSql(TFDChangeKind kind, const std::vector<bool>& columns) const {
    const auto named = [&](std::size_t j) { return columns.empty() || columns[j]; };
    const auto column = [&](std::size_t j) {
        return Sqlite::QuoteIdentifier(columns_[static_cast<std::size_t>(map_[j])].Name);
    };
    switch (kind) {
    case TFDChangeKind::Inserted: {
        // An insert that gives only some columns leaves the others to their DEFAULT.
        std::string sql = "INSERT INTO " + target_;
        std::string names, values;
        for (std::size_t j = 0; j < map_.size(); ++j) {
            if (!named(j)) continue;
            if (!names.empty()) {
                names += ", ";
                values += ", ";
            }
            names += column(j);
            values += "?";
        }
        if (names.empty()) return sql + " DEFAULT VALUES";
        return sql + " (" + names + ") VALUES (" + values + ")";
    }
    case TFDChangeKind::Modified: {
        std::string sql = "UPDATE " + target_ + " SET ";
        bool first = true;
        for (std::size_t j = 0; j < map_.size(); ++j) {
            if (!named(j)) continue;
            if (!first) sql += ", ";
            first = false;
            sql += column(j) + " = ?";
        }
        return sql + where_;
    }
    case TFDChangeKind::Deleted: return "DELETE FROM " + target_ + where_;
    }
    return {};
}

sqlite3_stmt* TTargetTable::Statement(TFDChangeKind kind, const std::vector<bool>& columns) {
    std::string key = StatementKey(kind, columns);
    auto it = statements_.find(key);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* st = conn_.CachedStatement(StatementSql(kind, columns));
    statements_.emplace(std::move(key), st);
    return st;
}

// ---------------------------------------------------------------------------------------------

// For tables with a rowid, also by rowid (to find a row just inserted or re-keyed).
TStoredRows::TStoredRows(TFDConnection& connection, const TTargetTable& table) : conn_(connection), table_(table) {
    std::string list;
    for (std::size_t k = 0; k < table.Columns().size(); ++k) {
        if (k) list += ", ";
        list += Sqlite::QuoteIdentifier(table.Columns()[k].Name);
    }
    readByRowid_ = "SELECT " + list + " FROM " + table.Target() + " WHERE _rowid_ = ?";
    sqlite3_stmt* probe = nullptr;
    hasRowid_ = sqlite3_prepare_v2(connection.Handle(), readByRowid_.c_str(), -1, &probe, nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    if (table.HasKey())
        readByKey_ = "SELECT " + list + (hasRowid_ ? ", _rowid_" : "") + " FROM " + table.Target() + table.WhereKey();
}

bool TStoredRows::ReadByKey(const TFDRow& keySource, TFDRow& row, sqlite3_int64& rowid) {
    if (!keyReader_) keyReader_ = conn_.CachedStatement(readByKey_);
    int index = 1;
    for (std::size_t j : table_.DeltaKey()) Bind(conn_, keyReader_, index++, keySource[j]);
    return ReadRow(keyReader_, row, &rowid);
}

bool TStoredRows::ReadByRowid(sqlite3_int64 rowid, TFDRow& row) {
    if (!rowidReader_) rowidReader_ = conn_.CachedStatement(readByRowid_);
    sqlite3_bind_int64(rowidReader_, 1, rowid);
    return ReadRow(rowidReader_, row, nullptr);
}

bool TStoredRows::ReadInserted(const TFDRow& inserted, TFDRow& row) {
    sqlite3_int64 rowid = 0;
    if (hasRowid_) return ReadByRowid(sqlite3_last_insert_rowid(conn_.Handle()), row);
    return table_.HasKey() && ReadByKey(inserted, row, rowid);
}

bool TStoredRows::ReadRow(sqlite3_stmt* st, TFDRow& row, sqlite3_int64* rowid) {
    struct TReset {
        sqlite3_stmt* st;
        ~TReset() { sqlite3_reset(st); }
    } reset{st};
    row.clear();
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) throw conn_.EngineError(rc);
    const int columns = static_cast<int>(table_.Columns().size());
    Sqlite::TRowBuilder reader{row};
    Sqlite::VisitRow(st, columns, reader);
    if (rowid && hasRowid_) *rowid = sqlite3_column_int64(st, columns);
    return true;
}

} // namespace FireDAC::Apply
