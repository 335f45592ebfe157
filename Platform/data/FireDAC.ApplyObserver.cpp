// What OnRowApplied is told about each row written: the row as stored before and after.
#include <algorithm>

#include <fmt/format.h>

#include "FireDAC.ApplyParts.h"

namespace FireDAC::Apply {

TRowObserver::TRowObserver(TFDConnection& connection, const TTargetTable& table, TStoredRows& rows,
                           const TObserver& observer)
    : conn_(connection), table_(table), rows_(rows), observer_(observer) {
    knownInserts_ = InsertsKnownWithoutReading();
    for (const TTableColumn& c : table.Columns()) columnNames_.push_back(c.Name);
}

// Whether an insert can be recorded from the values it binds instead of reading the row
// back: only when nothing else decides what is stored -- every column given by the delta,
// none generated, no trigger on the table, a UTF-8 file -- and then per row only when every
// value is stored as given (StoredAsGiven; a NULL only in a nullable column outside the
// key, since a NULL key may be assigned a rowid).
bool TRowObserver::InsertsKnownWithoutReading() {
    if (!table_.HasKey()) return false;
    const std::vector<TTableColumn>& columns = table_.Columns();
    for (std::size_t k = 0; k < columns.size(); ++k) {
        bool mapped = false;
        for (std::size_t j = 0; j < table_.DeltaColumnCount(); ++j)
            mapped = mapped || table_.TableColumnOf(j) == static_cast<int>(k);
        if (columns[k].Generated || !mapped) return false;
    }
    const std::string& schema = table_.Schema();
    Sqlite::TStatement encoding = Sqlite::Prepare(conn_, "PRAGMA " + Sqlite::QuoteIdentifier(schema) + ".encoding");
    if (sqlite3_step(encoding.get()) != SQLITE_ROW ||
        std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(encoding.get(), 0))) != "UTF-8")
        return false;
    Sqlite::TStatement triggers =
        Sqlite::Prepare(conn_, "SELECT 1 FROM " + Sqlite::QuoteIdentifier(schema) +
                                   ".sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 COLLATE NOCASE");
    sqlite3_bind_text(triggers.get(), 1, table_.Name().c_str(), -1, SQLITE_STATIC);
    const int rc = sqlite3_step(triggers.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw conn_.EngineError(rc);
    if (rc == SQLITE_ROW) return false;
    // A single INTEGER key of a rowid table with no index of its own is the rowid: a NULL
    // given for it stores the rowid the insert was assigned.
    if (rows_.HasRowid() && table_.DeltaKey().size() == 1) {
        const int k = table_.TableColumnOf(table_.DeltaKey().front());
        Sqlite::TStatement keyIndex =
            Sqlite::Prepare(conn_, "SELECT 1 FROM pragma_index_list(?1, ?2) WHERE origin = 'pk'");
        sqlite3_bind_text(keyIndex.get(), 1, table_.Name().c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(keyIndex.get(), 2, schema.c_str(), -1, SQLITE_STATIC);
        const int found = sqlite3_step(keyIndex.get());
        if (found != SQLITE_DONE && found != SQLITE_ROW) throw conn_.EngineError(found);
        if (found == SQLITE_DONE && SameText(columns[static_cast<std::size_t>(k)].DeclaredType, "INTEGER"))
            rowidKey_ = k;
    }
    return true;
}

bool TRowObserver::KnownWithoutReading(const TFDChange& change) const {
    if (!knownInserts_ || !change.Changed.empty()) return false;
    for (std::size_t j = 0; j < table_.DeltaColumnCount(); ++j) {
        const int k = table_.TableColumnOf(j);
        const TTableColumn& column = table_.Columns()[static_cast<std::size_t>(k)];
        const TFDValue& value = change.Current[j];
        if (!StoredAsGiven(value, column.Affinity)) return false;
        if (StorageClassOf(value) == TFDStorageClass::Null && k != rowidKey_ && (column.NotNull || column.KeyOrder > 0))
            return false;
    }
    return true;
}

// The row just inserted as stored, known without reading it back: the delta's values in the
// table's column order, referred to where they are (a large text is never copied), the rowid
// where the key was left to SQLite.
void TRowObserver::InsertedRow(const TFDChange& change) {
    const std::size_t n = table_.Columns().size();
    if (deltaColumnOf_.empty()) {
        deltaColumnOf_.assign(n, 0);
        for (std::size_t j = 0; j < table_.DeltaColumnCount(); ++j)
            deltaColumnOf_[static_cast<std::size_t>(table_.TableColumnOf(j))] = j;
    }
    afterRefs_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const TFDValue& value = change.Current[deltaColumnOf_[k]];
        if (static_cast<int>(k) == rowidKey_ && StorageClassOf(value) == TFDStorageClass::Null) {
            rowid_ = static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn_.Handle()));
            afterRefs_[k] = &rowid_;
        } else {
            afterRefs_[k] = &value;
        }
    }
}

void TRowObserver::ReadBack() {
    afterRefs_.resize(after_.size());
    for (std::size_t k = 0; k < after_.size(); ++k) afterRefs_[k] = &after_[k];
}

void TRowObserver::Inserted(const TFDChange& change) {
    if (KnownWithoutReading(change))
        InsertedRow(change);
    else if (rows_.ReadInserted(change.Current, after_))
        ReadBack();
    else
        throw EFDException(fmt::format("The row inserted into table \"{}\" cannot be read back", table_.Name()));
    Observe(TFDChangeKind::Inserted, nullptr, nullptr);
}

void TRowObserver::Updated(const TFDChange& change, sqlite3_int64 rowid, const TFDRow& before) {
    // A row keeps its rowid unless the update set its key: an INTEGER PRIMARY KEY is the rowid
    // itself, so a new key is also a new rowid.
    const std::vector<std::size_t>& key = table_.DeltaKey();
    const bool keySet = std::any_of(key.begin(), key.end(), [&](std::size_t j) { return change.Changed[j]; });
    if (rows_.HasRowid() && !keySet) {
        rows_.ReadByRowid(rowid, after_);
    } else {
        TFDRow newKey = change.Original;
        for (std::size_t j : key)
            if (change.Changed[j]) newKey[j] = change.Current[j];
        rows_.ReadByKey(newKey, after_, rowid);
    }
    if (after_.size() != table_.Columns().size())
        throw EFDException(fmt::format("The row updated in table \"{}\" cannot be read back", table_.Name()));
    ReadBack();
    Observe(TFDChangeKind::Modified, &change.Changed, &before);
}

void TRowObserver::Deleted(const TFDRow& before) { Observe(TFDChangeKind::Deleted, nullptr, &before); }

// Keeps what the observer is told about the row just written; it is told once the row's
// savepoint is released, so that whatever it writes is never undone with a failed row.
// The table columns a change sets: update, the delta's changed columns in delta order;
// otherwise every column.
void TRowObserver::Observe(TFDChangeKind kind, const std::vector<bool>* changed, const TFDRow* before) {
    applied_ = kind;
    before_ = before;
    changedColumns_.clear();
    if (changed) {
        for (std::size_t j = 0; j < changed->size(); ++j)
            if ((*changed)[j]) changedColumns_.push_back(static_cast<std::size_t>(table_.TableColumnOf(j)));
    } else {
        for (std::size_t k = 0; k < table_.Columns().size(); ++k) changedColumns_.push_back(k);
    }
}

void TRowObserver::Notify() {
    if (!applied_) return;
    const bool after = *applied_ != TFDChangeKind::Deleted;
    observer_(TFDAppliedRow{table_.Name(), *applied_, columnNames_, table_.TableKey(), changedColumns_, before_,
                            after ? &afterRefs_ : nullptr});
}

} // namespace FireDAC::Apply
