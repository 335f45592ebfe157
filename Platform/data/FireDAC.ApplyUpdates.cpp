// Writing a change set's deltas to their tables.
//
// Every column name of a delta comes from the client. It is matched against the table's own
// columns (PRAGMA table_xinfo) before any statement is built; statements name the table and
// columns in the table's own spelling, quoted, and carry every value as a bound parameter.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <unordered_map>

#include <fmt/compile.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "FireDAC.Sqlite.h"
#include "Text.h"

namespace FireDAC {

namespace {

// Row errors: the row's data was refused. Anything else (busy, I/O, full disk, corruption,
// out of memory) ends the whole application.
bool IsRowError(const EFDException& e) noexcept {
    const auto* engine = dynamic_cast<const EFDDBEngineException*>(&e);
    if (!engine) return true;
    switch (engine->ErrorCode() & 0xFF) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
    case SQLITE_ERROR:
        return true;
    default:
        return false;
    }
}

// Text as a JSON string: quotes, backslashes and control characters escaped, everything else
// as it is. Hand-written: Boost.JSON only serializes into a new string, once per value, and
// this runs for every value of every entry a history read gives. Runs that need no escape are
// copied whole.
constexpr std::array<bool, 256> NeedsEscape = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    table['"'] = table['\\'] = true;
    return table;
}();

void AppendName(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t run = 0; // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!NeedsEscape[static_cast<unsigned char>(c)]) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void AppendIntegerJSON(std::string& out, std::int64_t v) {
    const fmt::format_int text(v);
    out.append(text.data(), text.size());
}

// A REAL in its shortest form that reads back exactly, always marked as REAL.
void AppendRealJSON(std::string& out, double d) {
    if (std::isnan(d)) { out += R"({"$real":"nan"})"; return; }
    if (std::isinf(d)) { out += d > 0 ? R"({"$real":"inf"})" : R"({"$real":"-inf"})"; return; }
    char buffer[40];
    const std::string_view text(buffer, static_cast<std::size_t>(fmt::format_to(buffer, FMT_COMPILE("{}"), d) - buffer));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// {"<member>":"<Base64>"}: a blob ($blob), or a text whose bytes are not UTF-8 ($text).
void AppendBytesJSON(std::string& out, const char* member, const void* data, std::size_t size) {
    out += R"({")";
    out += member;
    out += R"(":")";
    const std::size_t at = out.size();
    out.resize(at + 4 * ((size + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                  static_cast<const unsigned char*>(data), static_cast<int>(size));
    out.resize(at + static_cast<std::size_t>(n));
    out += "\"}";
}

void AppendBlobJSON(std::string& out, const void* data, std::size_t size) { AppendBytesJSON(out, "$blob", data, size); }

// Text as JSON: a string when it is well-formed UTF-8, else {"$text":"<Base64 of its bytes>"},
// so that what the service writes is always valid JSON and keeps every byte.
void AppendTextJSON(std::string& out, std::string_view text) {
    if (::Text::IsValidUtf8(text))
        AppendName(out, text);
    else
        AppendBytesJSON(out, "$text", text.data(), text.size());
}

// What a conflict report shows of a value: all of it up to ShownLength characters (bytes for
// a blob or a text that is not UTF-8); of a longer one its first ShownLength, then its length,
// as in "abc..."... (262144 characters).
constexpr std::size_t ShownLength = 256;

std::string ShownValueJSON(const TFDValue& value) {
    std::string out;
    if (const auto* text = std::get_if<std::string>(&value); text && ::Text::IsValidUtf8(*text)) {
        std::size_t characters = 0, cut = text->size();
        for (std::size_t i = 0; i < text->size(); ++i) {
            if ((static_cast<unsigned char>((*text)[i]) & 0xC0) == 0x80) continue; // inside a character
            if (characters++ == ShownLength) cut = i;
        }
        if (characters <= ShownLength) return ValueJSON(value);
        AppendName(out, std::string_view(*text).substr(0, cut));
        return out + fmt::format("... ({} characters)", characters);
    }
    if (const auto* text = std::get_if<std::string>(&value); text && text->size() > ShownLength) {
        AppendBytesJSON(out, "$text", text->data(), ShownLength);
        return out + fmt::format("... ({} bytes)", text->size());
    }
    if (const auto* bytes = std::get_if<TBytes>(&value); bytes && bytes->size() > ShownLength) {
        AppendBytesJSON(out, "$blob", bytes->data(), ShownLength);
        return out + fmt::format("... ({} bytes)", bytes->size());
    }
    return ValueJSON(value);
}


// A column's type affinity, from its declared type by SQLite's rules (the first that applies:
// "INT" -> integer; "CHAR", "CLOB" or "TEXT" -> text; "BLOB" or no type -> blob; "REAL",
// "FLOA" or "DOUB" -> real; anything else -> numeric). Written out here because SQLite offers
// no call that answers it.
enum class TAffinity { Integer, Text, Blob, Real, Numeric };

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

// Whether a bound value is stored exactly as it is into a column of that affinity: no
// conversion of its storage class, no NaN (bound as NULL), no negative zero (a REAL column may
// keep an integral REAL as an integer and read it back as 0.0).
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

struct TTableColumn {
    std::string Name;
    std::string DeclaredType;
    TAffinity Affinity = TAffinity::Blob;
    bool NotNull = false;
    std::string Member; // "name": as the values' JSON objects name the column
    int KeyOrder = 0; // position in the primary key, 0 when not a key column
    bool Generated = false;
};

class TTableWriter {
public:
    TTableWriter(TFDConnection& connection, std::string_view selectCommandText, const TFDDelta& delta,
                 bool checkOriginals, const std::function<void(const TFDAppliedRow&)>* observer)
        : conn_(connection), db_(connection.Handle()), delta_(delta), check_(checkOriginals),
          observer_(observer && *observer ? observer : nullptr) {
        ResolveTable(selectCommandText);
        ReadColumns();
        MapColumns();
        if (check_ || observer_) PrepareRowReads();
        if (observer_) {
            knownInserts_ = InsertsKnownWithoutReading();
            for (const TTableColumn& c : columns_) columnNames_.push_back(c.Name);
        }
    }

    std::size_t Run(TFDJSONErrors& errors) {
        std::size_t failed = 0;
        for (const TFDChange& change : delta_.Changes) {
            TFDSavepoint savepoint = conn_.StartSavepoint();
            applied_.reset();
            try {
                Write(change);
                savepoint.Release();
            } catch (const EFDException& e) {
                // A row error is undone alone and recorded; when the savepoint is gone, SQLite
                // has rolled back the whole transaction and the error ends the application.
                if (!IsRowError(e) || !savepoint.Rollback()) throw;
                errors.Add(e);
                ++failed;
                continue;
            }
            // Whatever the observer fails with ends the application: the row stays written only
            // with what the observer makes of it.
            if (applied_) {
                const bool before = *applied_ != TFDChangeKind::Inserted;
                const bool after = *applied_ != TFDChangeKind::Deleted;
                (*observer_)(TFDAppliedRow{table_, *applied_, columnNames_, tableKey_, changedColumns_,
                                           before ? &before_ : nullptr, after ? &after_ : nullptr});
            }
        }
        return failed;
    }

private:
    void ResolveTable(std::string_view selectCommandText) {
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
            throw EFDException(fmt::format(
                "The select command \"{}\" does not read exactly one table", selectCommandText));
        target_ = Sqlite::QuoteIdentifier(schema_) + "." + Sqlite::QuoteIdentifier(table_);
    }

    void ReadColumns() {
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
            AppendName(c.Member, c.Name);
            c.Member += ':';
            columns_.push_back(std::move(c));
        }
        if (rc != SQLITE_DONE) throw conn_.EngineError(rc);
    }

    void MapColumns() {
        const std::size_t n = delta_.Meta.Columns.size();
        map_.assign(n, -1);
        problem_.assign(n, {});
        for (std::size_t j = 0; j < n; ++j) {
            const std::string& name = delta_.Meta.Columns[j].Name;
            auto it = std::find_if(columns_.begin(), columns_.end(),
                                   [&](const TTableColumn& c) { return SameText(c.Name, name); });
            if (it == columns_.end()) {
                problem_[j] = fmt::format("Column \"{}\" is not a column of table \"{}\"", name, table_);
                continue;
            }
            const int k = static_cast<int>(it - columns_.begin());
            if (it->Generated) {
                problem_[j] = fmt::format("Column \"{}\" of table \"{}\" is generated and cannot be "
                                          "written", it->Name, table_);
            } else if (std::find(map_.begin(), map_.end(), k) != map_.end()) {
                problem_[j] = fmt::format("Column \"{}\" of table \"{}\" appears more than once in "
                                          "the delta", it->Name, table_);
            } else {
                map_[j] = k;
            }
        }

        std::vector<int> keys; // table columns of the primary key, in key order
        for (std::size_t k = 0; k < columns_.size(); ++k)
            if (columns_[k].KeyOrder > 0) keys.push_back(static_cast<int>(k));
        std::sort(keys.begin(), keys.end(),
                  [&](int a, int b) { return columns_[a].KeyOrder < columns_[b].KeyOrder; });
        for (int k : keys) tableKey_.push_back(static_cast<std::size_t>(k));
        if (keys.empty()) {
            keyProblem_ = fmt::format("Table \"{}\" has no primary key: its rows cannot be updated "
                                      "or deleted by key", table_);
            return;
        }
        where_ = " WHERE ";
        for (int k : keys) {
            auto it = std::find(map_.begin(), map_.end(), k);
            if (it == map_.end()) {
                keyProblem_ = fmt::format("The delta has no column for key column \"{}\" of table "
                                          "\"{}\"", columns_[k].Name, table_);
                return;
            }
            keyColumns_.push_back(static_cast<std::size_t>(it - map_.begin()));
            if (keyColumns_.size() > 1) where_ += " AND ";
            where_ += Sqlite::QuoteIdentifier(columns_[k].Name) + " IS ?";
        }
    }

    // Whether an insert can be recorded from the values it binds instead of reading the row
    // back: only when nothing else decides what is stored -- every column given by the delta,
    // none generated, no trigger on the table, a UTF-8 file -- and then per row only when every
    // value is stored as given (StoredAsGiven; a NULL only in a nullable column outside the
    // key, since a NULL key may be assigned a rowid).
    bool InsertsKnownWithoutReading() {
        if (!keyProblem_.empty()) return false;
        for (std::size_t k = 0; k < columns_.size(); ++k)
            if (columns_[k].Generated || std::find(map_.begin(), map_.end(), static_cast<int>(k)) == map_.end())
                return false;
        Sqlite::TStatement encoding = Sqlite::Prepare(conn_, "PRAGMA " + Sqlite::QuoteIdentifier(schema_) + ".encoding");
        if (sqlite3_step(encoding.get()) != SQLITE_ROW ||
            std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(encoding.get(), 0))) != "UTF-8")
            return false;
        Sqlite::TStatement triggers = Sqlite::Prepare(
            conn_, "SELECT 1 FROM " + Sqlite::QuoteIdentifier(schema_) +
                       ".sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 COLLATE NOCASE");
        sqlite3_bind_text(triggers.get(), 1, table_.c_str(), -1, SQLITE_STATIC);
        const int rc = sqlite3_step(triggers.get());
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw conn_.EngineError(rc);
        if (rc == SQLITE_ROW) return false;
        // A single INTEGER key of a rowid table with no index of its own is the rowid: a NULL
        // given for it stores the rowid the insert was assigned.
        if (hasRowid_ && keyColumns_.size() == 1) {
            const int k = map_[keyColumns_.front()];
            Sqlite::TStatement keyIndex = Sqlite::Prepare(
                conn_, "SELECT 1 FROM pragma_index_list(?1, ?2) WHERE origin = 'pk'");
            sqlite3_bind_text(keyIndex.get(), 1, table_.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(keyIndex.get(), 2, schema_.c_str(), -1, SQLITE_STATIC);
            const int found = sqlite3_step(keyIndex.get());
            if (found != SQLITE_DONE && found != SQLITE_ROW) throw conn_.EngineError(found);
            if (found == SQLITE_DONE && SameText(columns_[static_cast<std::size_t>(k)].DeclaredType, "INTEGER"))
                rowidKey_ = k;
        }
        return true;
    }

    bool KnownWithoutReading(const TFDChange& change) const {
        if (!knownInserts_ || !change.Changed.empty()) return false;
        for (std::size_t j = 0; j < map_.size(); ++j) {
            const TTableColumn& column = columns_[static_cast<std::size_t>(map_[j])];
            const TFDValue& value = change.Current[j];
            if (!StoredAsGiven(value, column.Affinity)) return false;
            if (StorageClassOf(value) == TFDStorageClass::Null && map_[j] != rowidKey_ &&
                (column.NotNull || column.KeyOrder > 0))
                return false;
        }
        return true;
    }

    // The row just inserted as stored, known without reading it back: the delta's values in
    // the table's column order, the rowid where the key was left to SQLite.
    void InsertedRow(const TFDChange& change) {
        std::vector<std::size_t>& source = deltaColumnOf_;
        if (source.empty()) {
            source.assign(columns_.size(), 0);
            for (std::size_t j = 0; j < map_.size(); ++j) source[static_cast<std::size_t>(map_[j])] = j;
        }
        after_.resize(columns_.size());
        for (std::size_t k = 0; k < columns_.size(); ++k) {
            const TFDValue& value = change.Current[source[k]];
            if (static_cast<int>(k) == rowidKey_ && StorageClassOf(value) == TFDStorageClass::Null)
                after_[k] = static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
            else
                AssignValue(after_[k], value);
        }
    }

    // Copies a value, reusing the room of a string already in place.
    static void AssignValue(TFDValue& slot, const TFDValue& value) {
        auto* target = std::get_if<std::string>(&slot);
        const auto* text = std::get_if<std::string>(&value);
        if (target && text)
            target->assign(*text);
        else
            slot = value;
    }

    // The statements that read a whole row as stored: by key (the table's key columns) and,
    // for tables with a rowid, by rowid (to find a row just inserted or re-keyed).
    void PrepareRowReads() {
        std::string list;
        for (std::size_t k = 0; k < columns_.size(); ++k) {
            if (k) list += ", ";
            list += Sqlite::QuoteIdentifier(columns_[k].Name);
        }
        readByRowid_ = "SELECT " + list + " FROM " + target_ + " WHERE _rowid_ = ?";
        sqlite3_stmt* probe = nullptr;
        hasRowid_ = sqlite3_prepare_v2(db_, readByRowid_.c_str(), -1, &probe, nullptr) == SQLITE_OK;
        sqlite3_finalize(probe);
        if (!where_.empty()) readByKey_ = "SELECT " + list + (hasRowid_ ? ", _rowid_" : "") + " FROM " + target_ + where_;
    }

    // The row as stored (one value per table column), found by the key values of a delta row;
    // false when no row has that key. rowid receives the row's rowid when the table has one.
    bool ReadByKey(const TFDRow& keySource, TFDRow& row, sqlite3_int64& rowid) {
        return ReadRow(KeyReader(keySource), row, &rowid);
    }

    bool ReadByRowid(sqlite3_int64 rowid, TFDRow& row) {
        return ReadRow(RowidReader(rowid), row, nullptr);
    }

    // The row reads, prepared once per writer, with their parameters bound; the caller steps
    // and resets them.
    sqlite3_stmt* KeyReader(const TFDRow& keySource) {
        if (!keyReader_) keyReader_ = conn_.CachedStatement(readByKey_);
        int index = 1;
        for (std::size_t j : keyColumns_) Bind(keyReader_, index++, keySource[j]);
        return keyReader_;
    }

    sqlite3_stmt* RowidReader(sqlite3_int64 rowid) {
        if (!rowidReader_) rowidReader_ = conn_.CachedStatement(readByRowid_);
        sqlite3_bind_int64(rowidReader_, 1, rowid);
        return rowidReader_;
    }

    // The row just inserted, read back as stored; false when it cannot be found.
    bool ReadInserted(const TFDRow& inserted, TFDRow& row) {
        sqlite3_int64 rowid = 0;
        if (hasRowid_) return ReadByRowid(sqlite3_last_insert_rowid(db_), row);
        return keyProblem_.empty() && ReadByKey(inserted, row, rowid);
    }

    bool ReadRow(sqlite3_stmt* st, TFDRow& row, sqlite3_int64* rowid) {
        struct TReset {
            sqlite3_stmt* st;
            ~TReset() { sqlite3_reset(st); }
        } reset{st};
        row.clear();
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return false;
        if (rc != SQLITE_ROW) throw conn_.EngineError(rc);
        Sqlite::TRowBuilder reader{row};
        Sqlite::VisitRow(st, static_cast<int>(columns_.size()), reader);
        if (rowid && hasRowid_) *rowid = sqlite3_column_int64(st, static_cast<int>(columns_.size()));
        return true;
    }

    // Appends "name":value of the stored row's column k, with a comma after the first member.
    void AppendMember(std::string& out, const TFDRow& stored, std::size_t k) const {
        if (out.size() > 1) out += ",";
        out += columns_[k].Member;
        AppendValueJSON(out, stored[k]);
    }

    // The primary key of a stored row as a JSON object.
    std::string KeyJSON(const TFDRow& stored) const {
        std::string out = "{";
        for (std::size_t j : keyColumns_) AppendMember(out, stored, static_cast<std::size_t>(map_[j]));
        return out + "}";
    }

    // Refuses the change when the stored row differs from the delta's original values in the
    // delta columns picked (every mapped delta column when null).
    void CheckOriginal(const TFDChange& change, const TFDRow& stored, const std::vector<bool>* picked) const {
        std::string conflicts;
        for (std::size_t j = 0; j < delta_.Meta.Columns.size(); ++j) {
            if (map_[j] < 0 || (picked && !(*picked)[j])) continue;
            const TFDValue& current = stored[static_cast<std::size_t>(map_[j])];
            if (SameAsSqlite(current, change.Original[j])) continue;
            conflicts += conflicts.empty() ? "" : "; ";
            conflicts += "column ";
            AppendName(conflicts, columns_[static_cast<std::size_t>(map_[j])].Name);
            conflicts += ": original " + ShownValueJSON(change.Original[j]) + ", current " + ShownValueJSON(current) +
                         ", intended " +
                         (change.Kind == TFDChangeKind::Deleted ? std::string("(row deleted)")
                                                                : ShownValueJSON(change.Current[j]));
        }
        if (conflicts.empty()) return;
        throw EFDException(fmt::format("Conflict in table \"{}\", key {}: the row was changed since it was read: {}",
                                       table_, KeyJSON(stored), conflicts));
    }

    // Keeps what the observer is told about the row just written; it is told once the row's
    // savepoint is released, so that whatever it writes is never undone with a failed row.
    // The table columns a change set (update: the delta's changed columns, in delta order;
    // otherwise every column).
    void Observe(TFDChangeKind kind, const std::vector<bool>* changed) {
        applied_ = kind;
        changedColumns_.clear();
        if (changed) {
            for (std::size_t j = 0; j < changed->size(); ++j)
                if ((*changed)[j]) changedColumns_.push_back(static_cast<std::size_t>(map_[j]));
        } else {
            for (std::size_t k = 0; k < columns_.size(); ++k) changedColumns_.push_back(k);
        }
    }

    void CheckColumn(std::size_t j) const {
        if (map_[j] < 0) throw EFDException(problem_[j]);
    }

    void CheckKey() const {
        if (!keyProblem_.empty()) throw EFDException(keyProblem_);
    }

    // The statement for a change shape, prepared once per shape.
    sqlite3_stmt* Statement(const std::string& shape, const auto& buildSql) {
        auto it = shapes_.find(shape);
        if (it != shapes_.end()) return it->second;
        sqlite3_stmt* st = conn_.CachedStatement(buildSql());
        shapes_.emplace(shape, st);
        return st;
    }

    void Bind(sqlite3_stmt* st, int index, const TFDValue& value) {
        const int rc = Sqlite::Bind(st, index, value);
        if (rc != SQLITE_OK) throw conn_.EngineError(rc);
    }

    // Runs st to its end and returns the number of rows it changed.
    sqlite3_int64 Step(sqlite3_stmt* st) {
        struct TReset {
            sqlite3_stmt* st;
            ~TReset() { sqlite3_reset(st); }
        } reset{st};
        const int rc = sqlite3_step(st);
        if (rc != SQLITE_DONE) throw conn_.EngineError(rc);
        return sqlite3_changes64(db_);
    }

    void CheckOneRow(sqlite3_int64 changed, const char* what) const {
        if (changed != 1)
            throw EFDException(fmt::format("{} of a row of table \"{}\" affected {} rows instead of 1 "
                                           "(row not found by its key)", what, table_, changed));
    }

    void Write(const TFDChange& change) {
        const std::size_t n = delta_.Meta.Columns.size();
        switch (change.Kind) {
        case TFDChangeKind::Inserted: {
            // An insert that gives only some columns leaves the others to their DEFAULT.
            const auto given = [&](std::size_t j) { return change.Changed.empty() || change.Changed[j]; };
            std::string shape = change.Changed.empty() ? "I" : "i";
            for (std::size_t j = 0; j < n; ++j) {
                if (!given(j)) continue;
                CheckColumn(j);
                if (!change.Changed.empty()) shape += std::to_string(j) + ",";
            }
            sqlite3_stmt* st = Statement(shape, [&] {
                std::string sql = "INSERT INTO " + target_;
                std::string names, values;
                for (std::size_t j = 0; j < n; ++j) {
                    if (!given(j)) continue;
                    if (!names.empty()) { names += ", "; values += ", "; }
                    names += Sqlite::QuoteIdentifier(columns_[static_cast<std::size_t>(map_[j])].Name);
                    values += "?";
                }
                if (names.empty()) return sql + " DEFAULT VALUES";
                return sql + " (" + names + ") VALUES (" + values + ")";
            });
            int index = 1;
            for (std::size_t j = 0; j < n; ++j)
                if (given(j)) Bind(st, index++, change.Current[j]);
            Step(st);
            if (observer_) {
                if (KnownWithoutReading(change))
                    InsertedRow(change);
                else if (!ReadInserted(change.Current, after_))
                    throw EFDException(fmt::format("The row inserted into table \"{}\" cannot be read back", table_));
                Observe(change.Kind, nullptr);
            }
            break;
        }
        case TFDChangeKind::Modified: {
            std::string shape = "U";
            for (std::size_t j = 0; j < n; ++j) {
                if (!change.Changed[j]) continue;
                CheckColumn(j);
                shape += std::to_string(j) + ",";
            }
            if (shape.size() == 1) return; // nothing changed, nothing to write
            CheckKey();
            sqlite3_stmt* st = Statement(shape, [&] {
                std::string sql = "UPDATE " + target_ + " SET ";
                bool first = true;
                for (std::size_t j = 0; j < n; ++j) {
                    if (!change.Changed[j]) continue;
                    if (!first) sql += ", ";
                    first = false;
                    sql += Sqlite::QuoteIdentifier(columns_[static_cast<std::size_t>(map_[j])].Name) + " = ?";
                }
                return sql + where_;
            });
            TFDRow& before = before_;
            sqlite3_int64 rowid = 0;
            if (check_ || observer_) {
                if (!ReadByKey(change.Original, before, rowid)) CheckOneRow(0, "The update");
                if (check_) CheckOriginal(change, before, &change.Changed);
            }
            int index = 1;
            for (std::size_t j = 0; j < n; ++j)
                if (change.Changed[j]) Bind(st, index++, change.Current[j]);
            for (std::size_t j : keyColumns_) Bind(st, index++, change.Original[j]);
            CheckOneRow(Step(st), "The update");
            if (observer_) {
                TFDRow& after = after_;
                // A row keeps its rowid unless the update set its key: an INTEGER PRIMARY KEY is
                // the rowid itself, so a new key is also a new rowid.
                const bool keySet = std::any_of(keyColumns_.begin(), keyColumns_.end(),
                                                [&](std::size_t j) { return change.Changed[j]; });
                if (hasRowid_ && !keySet) {
                    ReadByRowid(rowid, after);
                } else {
                    TFDRow newKey = change.Original;
                    for (std::size_t j : keyColumns_)
                        if (change.Changed[j]) newKey[j] = change.Current[j];
                    ReadByKey(newKey, after, rowid);
                }
                if (after.size() != columns_.size())
                    throw EFDException(fmt::format("The row updated in table \"{}\" cannot be read back", table_));
                Observe(change.Kind, &change.Changed);
            }
            break;
        }
        case TFDChangeKind::Deleted: {
            CheckKey();
            sqlite3_stmt* st = Statement("D", [&] { return "DELETE FROM " + target_ + where_; });
            TFDRow& before = before_;
            if (check_ || observer_) {
                sqlite3_int64 rowid = 0;
                if (!ReadByKey(change.Original, before, rowid)) CheckOneRow(0, "The delete");
                if (check_) CheckOriginal(change, before, nullptr);
            }
            int index = 1;
            for (std::size_t j : keyColumns_) Bind(st, index++, change.Original[j]);
            CheckOneRow(Step(st), "The delete");
            if (observer_) Observe(change.Kind, nullptr);
            break;
        }
        }
    }

    TFDConnection& conn_;
    sqlite3* db_;
    const TFDDelta& delta_;
    std::string schema_;
    std::string table_;
    std::string target_; // "schema"."table"
    std::vector<TTableColumn> columns_;
    std::vector<int> map_;              // delta column -> table column, -1 when not writable
    std::vector<std::string> problem_;  // why a delta column is not writable
    std::vector<std::size_t> keyColumns_; // delta columns holding the key, in key order
    std::string keyProblem_;
    std::string where_;
    std::unordered_map<std::string, sqlite3_stmt*> shapes_;
    bool check_;
    const std::function<void(const TFDAppliedRow&)>* observer_;
    bool hasRowid_ = false;
    std::string readByKey_;
    std::string readByRowid_;
    sqlite3_stmt* keyReader_ = nullptr;   // owned by the connection's statement cache
    sqlite3_stmt* rowidReader_ = nullptr;
    // What the observer is told about the row last written, reused from row to row.
    std::optional<TFDChangeKind> applied_;
    bool knownInserts_ = false;               // see InsertsKnownWithoutReading
    int rowidKey_ = -1;                       // the table column that is the rowid, if any
    std::vector<std::size_t> deltaColumnOf_; // table column -> delta column
    TFDRow before_;                         // update, delete: the row before, as stored
    TFDRow after_;                          // insert, update: the row after, as stored
    std::vector<std::size_t> changedColumns_; // see Observe
    std::vector<std::string> columnNames_;    // the table's, in order
    // The table's primary-key columns, in key order: the observer is told the key as stored, also
    // for an insert whose delta leaves the key to SQLite.
    std::vector<std::size_t> tableKey_;
};

} // namespace

void AppendValueJSON(std::string& out, const TFDValue& value) {
    switch (StorageClassOf(value)) {
    case TFDStorageClass::Null: out += "null"; return;
    case TFDStorageClass::Integer: AppendIntegerJSON(out, std::get<std::int64_t>(value)); return;
    case TFDStorageClass::Real: AppendRealJSON(out, std::get<double>(value)); return;
    case TFDStorageClass::Text: AppendTextJSON(out, std::get<std::string>(value)); return;
    case TFDStorageClass::Blob: {
        const TBytes& b = std::get<TBytes>(value);
        AppendBlobJSON(out, b.data(), b.size());
        return;
    }
    }
}

std::string ValueJSON(const TFDValue& value) {
    std::string out;
    AppendValueJSON(out, value);
    return out;
}

std::size_t TFDJSONDeltasApplyUpdates::ApplyUpdates(std::string_view name, TFDQuery& selectCommand) {
    return ApplyUpdates(name, selectCommand.RequireConnection(), selectCommand.SQL);
}

std::size_t TFDJSONDeltasApplyUpdates::ApplyUpdates(std::string_view name, TFDConnection& connection,
                                                     std::string_view selectCommandText) {
    const TFDDelta* delta = deltas_.Find(name);
    if (!delta)
        throw EArgumentOutOfRangeException(
            fmt::format("Argument out of range: the change set holds no delta named \"{}\"", name));
    if (delta->Changes.empty()) return 0;
    return connection.Guard(&connection, [&] {
        TTableWriter writer(connection, selectCommandText, *delta, CheckOriginals, &OnRowApplied);
        return writer.Run(errors_);
    });
}

} // namespace FireDAC
