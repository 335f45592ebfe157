#include "ChangeHistory.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "DSServer.h"
#include "Utils.LicManSettings.h"

namespace ChangeHistory {

namespace {

using FireDAC::TFDValue;

constexpr const char* Schema[] = {
    "CREATE TABLE IF NOT EXISTS history.ChangeCall ("
    " CallSeq INTEGER PRIMARY KEY, Time TEXT NOT NULL, UserName TEXT NOT NULL, ClientAddress TEXT NOT NULL,"
    " ChangeSetId TEXT)",
    "CREATE TABLE IF NOT EXISTS history.ChangeBatch ("
    " FirstSeq INTEGER PRIMARY KEY, LastSeq INTEGER NOT NULL, CallSeq INTEGER NOT NULL, TableName TEXT NOT NULL,"
    " Columns BLOB NOT NULL, Entries BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS history.ChangeBatchByCall ON ChangeBatch (CallSeq)",
    "CREATE TABLE IF NOT EXISTS history.ChangeSet ("
    " Seq INTEGER PRIMARY KEY, ChangeSetId TEXT NOT NULL UNIQUE, Time TEXT NOT NULL,"
    " UserName TEXT NOT NULL, ClientAddress TEXT NOT NULL, Result TEXT NOT NULL)",
};

// The rows a read gives, one per entry.
constexpr const char* EntryTable =
    "CREATE TEMP TABLE IF NOT EXISTS ChangeEntry ("
    " Seq INTEGER PRIMARY KEY, Time TEXT NOT NULL, UserName TEXT NOT NULL,"
    " ClientAddress TEXT NOT NULL, ChangeSetId TEXT, TableName TEXT NOT NULL, RowKey TEXT NOT NULL,"
    " Operation TEXT NOT NULL, OldValues TEXT, NewValues TEXT)";

// The compact form of a batch. Hand-written: it is our own file format.
//
//   columns := count { length bytes }            the table's column names, in order
//   entries := entry*
//   entry   := operation values(key) values(old) values(new)
//   operation := 'i' | 'u' | 'd'
//   values  := count { column value }            count 0: none (NULL in the read)
//   value   := 0x00                              NULL
//            | 0x01 zigzag                       INTEGER
//            | 0x02 8 bytes                      REAL, IEEE 754 bits, least significant first
//            | 0x03 length bytes                 TEXT
//            | 0x04 length bytes                 BLOB
//
// count, column, length and zigzag are unsigned LEB128 varints (zigzag maps 0, -1, 1, -2, ...
// to 0, 1, 2, 3, ...).
void PutVarint(FireDAC::TBytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Bytes of a large value that go to the batch from where they are, without a copy: inserted
// at that position of the encoded bytes (see WriteBatch).
using TLargeBytes = std::pair<std::size_t, std::string_view>;
// A value this large is referred to, not copied, when the caller takes references.
constexpr std::size_t LargeValueBytes = std::size_t{1} << 20;

void PutBytes(FireDAC::TBytes& out, const void* data, std::size_t size,
              std::vector<TLargeBytes>* large = nullptr) {
    PutVarint(out, size);
    if (large && size >= LargeValueBytes) {
        large->push_back({out.size(), std::string_view(static_cast<const char*>(data), size)});
        return;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

void PutValue(FireDAC::TBytes& out, const TFDValue& value, std::vector<TLargeBytes>* large = nullptr) {
    switch (FireDAC::StorageClassOf(value)) {
    case FireDAC::TFDStorageClass::Null: out.push_back(0); return;
    case FireDAC::TFDStorageClass::Integer: {
        const auto v = static_cast<std::uint64_t>(std::get<std::int64_t>(value));
        out.push_back(1);
        PutVarint(out, (v << 1) ^ (std::get<std::int64_t>(value) < 0 ? ~std::uint64_t{0} : 0));
        return;
    }
    case FireDAC::TFDStorageClass::Real: {
        std::uint64_t bits;
        const double d = std::get<double>(value);
        std::memcpy(&bits, &d, sizeof bits);
        out.push_back(2);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        return;
    }
    case FireDAC::TFDStorageClass::Text: {
        const std::string& text = std::get<std::string>(value);
        out.push_back(3);
        PutBytes(out, text.data(), text.size(), large);
        return;
    }
    case FireDAC::TFDStorageClass::Blob: {
        const FireDAC::TBytes& bytes = std::get<FireDAC::TBytes>(value);
        out.push_back(4);
        PutBytes(out, bytes.data(), bytes.size(), large);
        return;
    }
    }
}

void PutValues(FireDAC::TBytes& out, std::span<const std::size_t> columns, const FireDAC::TFDRow* row,
               std::vector<TLargeBytes>* large = nullptr) {
    if (!row) {
        PutVarint(out, 0);
        return;
    }
    PutVarint(out, columns.size());
    for (std::size_t k : columns) {
        PutVarint(out, k);
        PutValue(out, (*row)[k], large);
    }
}

// Reads the compact form; a damaged batch fails the read with a clear error.
class TReader {
public:
    TReader(const FireDAC::TBytes& bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
    bool AtEnd() const { return p_ == end_; }

    std::uint8_t Byte() {
        Need(1);
        return *p_++;
    }
    std::uint64_t Varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = Byte();
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        Damaged();
    }
    std::string_view Bytes() {
        const std::uint64_t n = Varint();
        Need(n);
        const std::string_view bytes(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
        p_ += n;
        return bytes;
    }
    TFDValue Value() {
        switch (Byte()) {
        case 0: return std::monostate{};
        case 1: {
            const std::uint64_t z = Varint();
            return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
        }
        case 2: {
            Need(8);
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(*p_++) << (8 * i);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        case 3: return std::string(Bytes());
        case 4: {
            const std::string_view b = Bytes();
            return FireDAC::TBytes(b.begin(), b.end());
        }
        default: Damaged();
        }
    }
    // {"name":value,...} of the values that follow, or NULL when there are none.
    TFDValue ValuesJSON(const std::vector<std::string>& names) {
        const std::uint64_t n = Varint();
        if (n == 0) return std::monostate{};
        std::string out = "{";
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t column = Varint();
            if (column >= names.size()) Damaged();
            if (i) out += ',';
            FireDAC::AppendValueJSON(out, TFDValue(names[column]));
            out += ':';
            FireDAC::AppendValueJSON(out, Value());
        }
        return out + "}";
    }

private:
    void Need(std::uint64_t n) const {
        if (n > static_cast<std::uint64_t>(end_ - p_)) Damaged();
    }
    [[noreturn]] static void Damaged() { throw FireDAC::EFDException("The change history file is damaged: a batch of entries cannot be read"); }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// UTC with milliseconds; the text sorts as the times do.
std::string TimeText(std::chrono::system_clock::time_point t) {
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - seconds).count();
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", seconds, ms);
}

} // namespace

const char* const ReadSQL =
    "SELECT Seq, Time, UserName, ClientAddress, ChangeSetId, TableName, RowKey, Operation, OldValues, NewValues"
    " FROM temp.ChangeEntry WHERE Seq >= :FirstSequence"
    " AND (:TableName = '' OR TableName = :TableName COLLATE NOCASE) ORDER BY Seq LIMIT 10000";

std::string HistoryFileName(const std::string& dataBaseName) {
    std::filesystem::path path(dataBaseName);
    const std::string extension = path.extension().string();
    path.replace_extension();
    return path.string() + ".history" + extension;
}

TRetention ConfiguredRetention() {
    return TRetention{Utils::LicManSettings::HistoryRetentionDays, Utils::LicManSettings::HistoryMaxEntries};
}

bool TChangeHistory::Attached() {
    FireDAC::TFDQuery query;
    query.Connection = &connection_;
    query.SQL = "SELECT name FROM pragma_database_list WHERE name = 'history'";
    query.Open();
    return !query.Data().Rows.empty();
}

void TChangeHistory::Attach(const std::string& file) {
    if (Attached()) return;
    // The file name is a bound value, never part of the SQL text.
    connection_.ExecSQL("ATTACH DATABASE ?1 AS history", {file});
    // As the licence database: a cache as large, so that a large change set's entries are not
    // spilled to the file (with a journal sync) before the commit; full sync at commit.
    connection_.ExecSQL("PRAGMA history.cache_size = 10000");
    connection_.ExecSQL("PRAGMA history.synchronous = Full");
}

void TChangeHistory::AttachForWriting() {
    // The write turn first: attaching reads both files, and a reader of another program can
    // hold that read up (while a writer of ours waits to commit). Waiting for the turn is
    // first come first served; waiting in SQLite's busy handler is not, and a later writer
    // could overtake this one until its busy timeout ran out.
    connection_.OpenForWriting();
    // Attaching reads the schemas of both files. In exclusive locking mode the shared locks of
    // those reads would be kept until the connection closes; in normal mode they go with each
    // statement, and the write transaction then takes and keeps its locks on both files.
    connection_.ExecSQL("PRAGMA locking_mode = Normal");
    Attach(HistoryFileName(connection_.Params.Value("Database")));
    connection_.ExecSQL("PRAGMA locking_mode = Exclusive");
}

void TChangeHistory::AttachForReading() {
    connection_.Open();
    const std::string file = HistoryFileName(connection_.Params.Value("Database"));
    std::error_code ec;
    if (std::filesystem::file_size(file, ec) > 0 && !ec) {
        Attach(file);
        // Reading the schema rolls back what a crash left half committed (SQLite's hot
        // journal). When that was the file's first commit, nothing is left: no history yet.
        FireDAC::TFDQuery tables;
        tables.Connection = &connection_;
        tables.SQL = "SELECT 1 FROM history.sqlite_schema LIMIT 1";
        tables.Open();
        if (!tables.Data().Rows.empty()) return;
        tables.Close();
        connection_.ExecSQL("DETACH DATABASE history");
    }
    // Nothing recorded yet: an empty history of the same shape, in memory only.
    if (Attached()) return;
    connection_.ExecSQL("ATTACH DATABASE ':memory:' AS history");
    for (const char* sql : Schema) connection_.ExecSQL(sql);
}

bool TChangeHistory::HasTable(const char* name) {
    FireDAC::TFDQuery query;
    query.Connection = &connection_;
    query.SQL = "SELECT 1 FROM history.sqlite_schema WHERE type = 'table' AND name = :Name";
    query.Params.Add("Name", FireDAC::TFieldType::ftString).SetAsString(name);
    query.Open();
    return !query.Data().Rows.empty();
}

namespace {

std::int64_t Scalar(FireDAC::TFDConnection& connection, const std::string& sql) {
    FireDAC::TFDQuery query;
    query.Connection = &connection;
    query.SQL = sql;
    query.Open();
    if (query.Data().Rows.empty()) return 0;
    const auto* v = std::get_if<std::int64_t>(&query.Data().Rows.front().front());
    return v ? *v : 0;
}

} // namespace

void TChangeHistory::BeginCall(std::optional<std::string> changeSetId) {
    for (const char* sql : Schema) connection_.ExecSQL(sql);
    const Datasnap::TDSInvocationMetadata& call = Datasnap::GetInvocationMetadata();
    time_ = TimeText(std::chrono::system_clock::now());
    user_ = call.UserName;
    address_ = call.ClientAddress;
    changeSetId_ = changeSetId ? TFDValue(std::move(*changeSetId)) : TFDValue(std::monostate{});
    std::int64_t last = Scalar(connection_, "SELECT LastSeq FROM history.ChangeBatch ORDER BY FirstSeq DESC LIMIT 1");
    older_ = HasTable("ChangeEntry"); // entries of a file written before the batches
    if (older_) last = std::max(last, Scalar(connection_, "SELECT max(Seq) FROM history.ChangeEntry"));
    nextSeq_ = last + 1;
    callSeq_ = 0;
    batchEntries_ = 0;
    batchTable_.clear();
    batchColumns_.clear();
    batchColumnsOf_ = nullptr;
    std::get<FireDAC::TBytes>(entries_).clear();
    large_.clear();
}

void TChangeHistory::Record(const FireDAC::TFDAppliedRow& row) {
    // A batch holds one table's entries; the names are kept, as the writer's go with it.
    const bool sameTable = row.TableName == batchTable_ &&
                           (&row.ColumnNames == batchColumnsOf_ || row.ColumnNames == batchColumns_);
    if (batchEntries_ > 0 && !sameTable) WriteBatch();
    if (batchEntries_ == 0 && !sameTable) {
        batchTable_.assign(row.TableName);
        batchColumns_ = row.ColumnNames;
    }
    batchColumnsOf_ = &row.ColumnNames;
    FireDAC::TBytes& out = std::get<FireDAC::TBytes>(entries_);
    const bool insert = row.Kind == FireDAC::TFDChangeKind::Inserted;
    const bool update = row.Kind == FireDAC::TFDChangeKind::Modified;
    out.push_back(insert ? 'i' : update ? 'u' : 'd');
    // Large values are not copied: the batch is written while the row they are in still lives.
    std::vector<TLargeBytes>& large = large_;
    PutValues(out, row.KeyColumns, row.After ? row.After : row.Before, &large);
    PutValues(out, row.ChangedColumns, insert ? nullptr : row.Before, &large);
    PutValues(out, row.ChangedColumns, row.After, &large);
    if (++batchEntries_ == MaxBatchEntries || out.size() >= MaxBatchBytes || !large.empty()) WriteBatch();
}

void TChangeHistory::WriteBatch() {
    if (batchEntries_ == 0) return;
    if (callSeq_ == 0) {
        callSeq_ = Scalar(connection_, "SELECT max(CallSeq) FROM history.ChangeCall") + 1;
        connection_.ExecSQL("INSERT INTO history.ChangeCall (CallSeq, Time, UserName, ClientAddress, ChangeSetId)"
                            " VALUES (?1, ?2, ?3, ?4, ?5)",
                            {callSeq_, time_, user_, address_, changeSetId_});
    }
    FireDAC::TBytes columns;
    PutVarint(columns, batchColumns_.size());
    for (const std::string& name : batchColumns_) PutBytes(columns, name.data(), name.size());
    const std::int64_t first = nextSeq_;
    nextSeq_ += static_cast<std::int64_t>(batchEntries_);
    batchEntries_ = 0;
    if (!large_.empty()) {
        // The entries refer to large values: the batch is stored as zeros of its size, then
        // written piece by piece, so that neither it nor SQLite's record of it is ever held.
        const FireDAC::TBytes& bytes = std::get<FireDAC::TBytes>(entries_);
        const auto* text = reinterpret_cast<const char*>(bytes.data());
        std::vector<std::string_view> pieces;
        std::size_t from = 0, size = bytes.size();
        for (const auto& [at, value] : large_) {
            pieces.emplace_back(text + from, at - from);
            pieces.push_back(value);
            from = at;
            size += value.size();
        }
        pieces.emplace_back(text + from, bytes.size() - from);
        connection_.ExecSQL("INSERT INTO history.ChangeBatch (FirstSeq, LastSeq, CallSeq, TableName, Columns, Entries)"
                            " VALUES (?1, ?2, ?3, ?4, ?5, zeroblob(?6))",
                            {first, nextSeq_ - 1, callSeq_, batchTable_, std::move(columns),
                             static_cast<std::int64_t>(size)});
        connection_.WriteBlob("history", "ChangeBatch", "Entries", first, pieces);
        large_.clear();
        std::get<FireDAC::TBytes>(entries_).clear();
        return;
    }
    std::vector<TFDValue> values{first, nextSeq_ - 1, callSeq_, batchTable_, std::move(columns), std::move(entries_)};
    entries_ = FireDAC::TBytes{};
    connection_.ExecSQL("INSERT INTO history.ChangeBatch (FirstSeq, LastSeq, CallSeq, TableName, Columns, Entries)"
                        " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        values);
    // The room of the entries is kept for the next batch.
    entries_ = std::move(values[5]);
    std::get<FireDAC::TBytes>(entries_).clear();
}

void TChangeHistory::Flush() { WriteBatch(); }

std::optional<std::string> TChangeHistory::StoredResult(const std::string& changeSetId) {
    FireDAC::TFDQuery query;
    query.Connection = &connection_;
    query.SQL = "SELECT Result FROM history.ChangeSet WHERE ChangeSetId = :Id";
    query.Params.Add("Id", FireDAC::TFieldType::ftString).SetAsString(changeSetId);
    query.Open();
    if (query.Data().Rows.empty()) return std::nullopt;
    const TFDValue& result = query.Data().Rows.front().front();
    if (const auto* text = std::get_if<std::string>(&result)) return *text;
    return std::string();
}

void TChangeHistory::StoreResult(const std::string& changeSetId, const std::string& result) {
    connection_.ExecSQL("INSERT INTO history.ChangeSet (ChangeSetId, Time, UserName, ClientAddress, Result)"
                        " VALUES (?1, ?2, ?3, ?4, ?5)",
                        {changeSetId, time_, user_, address_, result});
}

void TChangeHistory::Prune(const TRetention& retention) {
    if (retention.Days > 0) {
        const std::string cutoff = TimeText(std::chrono::system_clock::now() - std::chrono::hours(24) * retention.Days);
        // Calls are numbered in time order; the batches of every call before the first young
        // enough go, but never the newest batch.
        connection_.ExecSQL("DELETE FROM history.ChangeBatch WHERE CallSeq < COALESCE("
                            "(SELECT CallSeq FROM history.ChangeCall WHERE Time >= ?1 ORDER BY CallSeq LIMIT 1),"
                            " (SELECT CallSeq FROM history.ChangeBatch ORDER BY FirstSeq DESC LIMIT 1))",
                            {cutoff});
        if (older_)
            connection_.ExecSQL("DELETE FROM history.ChangeEntry WHERE Seq < COALESCE("
                                "(SELECT Seq FROM history.ChangeEntry WHERE Time >= ?1 ORDER BY Seq LIMIT 1),"
                                " (SELECT MAX(Seq) + 1 FROM history.ChangeEntry"
                                "  WHERE EXISTS (SELECT 1 FROM history.ChangeBatch)),"
                                " (SELECT MAX(Seq) FROM history.ChangeEntry))",
                                {cutoff});
        connection_.ExecSQL("DELETE FROM history.ChangeSet WHERE Seq < COALESCE("
                            "(SELECT Seq FROM history.ChangeSet WHERE Time >= ?1 ORDER BY Seq LIMIT 1),"
                            " (SELECT MAX(Seq) FROM history.ChangeSet))",
                            {cutoff});
    }
    if (retention.MaxEntries > 0) {
        // Whole batches go, once all their entries are older than the newest MaxEntries.
        const std::int64_t last = nextSeq_ - 1;
        const std::int64_t keepFrom = last - retention.MaxEntries + 1;
        connection_.ExecSQL("DELETE FROM history.ChangeBatch WHERE FirstSeq < ?1 AND LastSeq < ?1", {keepFrom});
        if (older_) connection_.ExecSQL("DELETE FROM history.ChangeEntry WHERE Seq < ?1 AND Seq < ?2", {keepFrom, last});
        connection_.ExecSQL("DELETE FROM history.ChangeSet WHERE Seq <= (SELECT MAX(Seq) FROM history.ChangeSet) - ?1",
                            {retention.MaxEntries});
    }
    connection_.ExecSQL("DELETE FROM history.ChangeCall WHERE CallSeq < (SELECT MIN(CallSeq) FROM history.ChangeBatch)");
}

void TChangeHistory::PrepareRead(std::int64_t firstSequence, const std::string& tableName) {
    connection_.ExecSQL(EntryTable);
    connection_.ExecSQL("DELETE FROM temp.ChangeEntry");
    std::int64_t rows = 0;
    if (HasTable("ChangeEntry"))
        rows = connection_.ExecSQL(
            "INSERT INTO temp.ChangeEntry SELECT Seq, Time, UserName, ClientAddress, ChangeSetId, TableName, RowKey,"
            " Operation, OldValues, NewValues FROM history.ChangeEntry"
            " WHERE Seq >= ?1 AND (?2 = '' OR TableName = ?2 COLLATE NOCASE) ORDER BY Seq LIMIT ?3",
            {firstSequence, tableName, MaxEntriesPerRead});
    std::int64_t after = -1; // FirstSeq of the last batch read
    std::vector<TFDValue> entry(10);
    while (rows < MaxEntriesPerRead) {
        FireDAC::TFDQuery batches;
        batches.Connection = &connection_;
        batches.SQL =
            "SELECT b.FirstSeq, b.TableName, b.Columns, b.Entries, c.Time, c.UserName, c.ClientAddress, c.ChangeSetId"
            " FROM history.ChangeBatch b JOIN history.ChangeCall c ON c.CallSeq = b.CallSeq"
            " WHERE b.FirstSeq >= COALESCE((SELECT MAX(FirstSeq) FROM history.ChangeBatch WHERE FirstSeq <= :First), 0)"
            " AND b.FirstSeq > :After AND (:TableName = '' OR b.TableName = :TableName COLLATE NOCASE)"
            " ORDER BY b.FirstSeq LIMIT 64";
        batches.Params.Add("First", FireDAC::TFieldType::ftLargeint).Value = firstSequence;
        batches.Params.Add("After", FireDAC::TFieldType::ftLargeint).Value = after;
        batches.Params.Add("TableName", FireDAC::TFieldType::ftString).SetAsString(tableName);
        batches.Open();
        if (batches.Data().Rows.empty()) break;
        for (const FireDAC::TFDRow& batch : batches.Data().Rows) {
            after = std::get<std::int64_t>(batch[0]);
            std::vector<std::string> names;
            TReader columns(std::get<FireDAC::TBytes>(batch[2]));
            for (std::uint64_t n = columns.Varint(); n > 0; --n) names.emplace_back(columns.Bytes());
            for (std::size_t k = 0; k < 4; ++k) entry[1 + k] = batch[4 + k]; // time, user, address, id
            entry[5] = batch[1];
            TReader entries(std::get<FireDAC::TBytes>(batch[3]));
            for (std::int64_t seq = after; !entries.AtEnd() && rows < MaxEntriesPerRead; ++seq) {
                const std::uint8_t operation = entries.Byte();
                entry[0] = seq;
                const TFDValue key = entries.ValuesJSON(names);
                entry[6] = std::holds_alternative<std::string>(key) ? key : TFDValue(std::string("{}"));
                entry[7] = std::string(operation == 'i' ? "insert" : operation == 'u' ? "update" : "delete");
                entry[8] = entries.ValuesJSON(names);
                entry[9] = entries.ValuesJSON(names);
                if (seq < firstSequence) continue;
                connection_.ExecSQL("INSERT INTO temp.ChangeEntry VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)", entry);
                ++rows;
            }
        }
    }
}

} // namespace ChangeHistory
