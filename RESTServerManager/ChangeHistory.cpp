#include "ChangeHistory.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <span>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "DSServer.h"
#include "FireDAC.Coding.h"
#include "FireDAC.Transfer.h"
#include "LoggerProConfig.h"
#include "ManagerProtocol.h"
#include "Text.h"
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

// The compact form of a batch, over the varints and value tags of FireDAC.Coding; its grammar
// is in docs/wire-format.md ("The change history's batches"). A TEXT value is kept as the
// database held it, UTF-8 or not (tag 03 with any bytes).
constexpr auto BatchText = FireDAC::Coding::TTextRule::AnyBytes;
constexpr std::uint8_t OperationInsert = 'i', OperationUpdate = 'u', OperationDelete = 'd';

void PutVarint(FireDAC::TBytes& out, std::uint64_t v) {
    std::uint8_t room[FireDAC::Coding::MaxVarintBytes];
    out.insert(out.end(), room, FireDAC::Coding::EncodeVarint(room, v));
}

// Bytes of a large value that go to the batch from where they are, without a copy: inserted
// at that position of the encoded bytes (see WriteBatch).
using TLargeBytes = std::pair<std::size_t, std::string_view>;
// A value this large (the data layer's measure) is referred to, not copied, when the caller
// takes references.
using FireDAC::LargeValueBytes;

void PutBytes(FireDAC::TBytes& out, std::string_view bytes) {
    PutVarint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A large value (LargeValueBytes or more) may be kept deflated, under a tag of the batches'
// own: 06 for a TEXT, 07 for a BLOB, then the size of the value, the size of its deflated form
// and that form (one zlib stream, at most seven eighths of the value: see DeflateIfSmaller).
constexpr std::uint8_t TagDeflatedText = 0x06, TagDeflatedBlob = 0x07;
// The most SQLite holds in one value (SQLITE_MAX_LENGTH): more is no value it gave.
constexpr std::uint64_t MaxValueBytes = 1000000000;

struct TLargeValues {
    std::vector<TLargeBytes>& At;
    std::deque<std::string>& Deflated;
};

// The value as FireDAC.Coding writes it. When large is given and the value is large, its bytes
// are not copied: they are deflated when that saves an eighth (the pieces kept in large,
// copied when they come to less than LargeValueBytes), else left where they are; either way
// noted in large at their position.
void PutValue(FireDAC::TBytes& out, const TFDValue& value, const TLargeValues* large = nullptr) {
    std::uint8_t head[FireDAC::Coding::MaxValueHeadBytes];
    std::string_view payload;
    std::uint8_t* headEnd = FireDAC::Coding::EncodeValueHead(head, value, BatchText, payload);
    if (!large || payload.size() < LargeValueBytes) {
        out.insert(out.end(), head, headEnd);
        out.insert(out.end(), payload.begin(), payload.end());
        return;
    }
    std::vector<std::string> pieces;
    if (FireDAC::Transfer::DeflateIfSmaller(payload, pieces)) {
        std::size_t size = 0;
        for (const std::string& piece : pieces) size += piece.size();
        out.push_back(head[0] == FireDAC::Coding::TagText ? TagDeflatedText : TagDeflatedBlob);
        PutVarint(out, payload.size());
        PutVarint(out, size);
        for (std::string& piece : pieces) {
            if (size < LargeValueBytes) {
                out.insert(out.end(), piece.begin(), piece.end());
                continue;
            }
            large->At.push_back({out.size(), large->Deflated.emplace_back(std::move(piece))});
        }
        return;
    }
    out.insert(out.end(), head, headEnd);
    large->At.push_back({out.size(), payload});
}

const TFDValue& ValueAt(const FireDAC::TFDRow& row, std::size_t k) { return row[k]; }
const TFDValue& ValueAt(const FireDAC::TFDRowRefs& row, std::size_t k) { return *row[k]; }

template <class TRow>
void PutValues(FireDAC::TBytes& out, std::span<const std::size_t> columns, const TRow* row,
               const TLargeValues* large = nullptr) {
    if (!row) {
        PutVarint(out, 0);
        return;
    }
    PutVarint(out, columns.size());
    for (std::size_t k : columns) {
        PutVarint(out, k);
        PutValue(out, ValueAt(*row, k), large);
    }
}

// Reads the compact form and checks every field of it: a damaged batch fails the read with an
// error that names the batch, the place and what is wrong.
class TReader {
public:
    TReader(const FireDAC::TBytes& bytes, std::int64_t firstSeq, const char* part)
        : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()), firstSeq_(firstSeq), part_(part) {}
    bool AtEnd() const { return p_ == end_; }
    void Back() { --p_; }

    std::uint8_t Byte(const char* what) {
        if (p_ == end_) Damaged(fmt::format("truncated while reading {}", what));
        return *p_++;
    }
    std::uint64_t Varint(const char* what) {
        std::uint64_t v = 0;
        Check(FireDAC::Coding::DecodeVarint(p_, end_, v), what);
        return v;
    }
    std::string_view Bytes(const char* what) {
        std::size_t n = 0;
        Check(FireDAC::Coding::DecodeLength(p_, end_, n), what);
        const std::string_view bytes(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return bytes;
    }
    TFDValue Value() {
        if (p_ != end_ && (*p_ == TagDeflatedText || *p_ == TagDeflatedBlob)) return Deflated();
        TFDValue value;
        std::uint8_t tag = 0;
        const char* what = "";
        const FireDAC::Coding::TDecodeError e = FireDAC::Coding::DecodeValue(p_, end_, BatchText, value, tag, what);
        if (e == FireDAC::Coding::TDecodeError::UnknownTag) Damaged(fmt::format("unknown value tag 0x{:02X}", tag));
        Check(e, what);
        return value;
    }

    // A value kept deflated (tag 06 or 07), inflated and checked: its size, that its form is
    // smaller, and that the form is one whole zlib stream (Adler-32 included) of exactly that
    // size.
    TFDValue Deflated() {
        const bool text = *p_++ == TagDeflatedText;
        const std::uint64_t size = Varint("the size of a deflated value");
        if (size < LargeValueBytes || size > MaxValueBytes)
            Damaged(fmt::format("a deflated value of {} bytes (values of {} to {} bytes are deflated)", size,
                                LargeValueBytes, MaxValueBytes));
        const std::string_view stream = Bytes("a deflated value");
        if (stream.size() >= size)
            Damaged(fmt::format("a value of {} bytes deflated to {} bytes", size, stream.size()));
        const auto n = static_cast<std::size_t>(size);
        try {
            if (text) {
                std::string value(n, '\0');
                FireDAC::Transfer::InflateExactInto(stream, value.data(), n);
                return value;
            }
            FireDAC::TBytes value(n);
            FireDAC::Transfer::InflateExactInto(stream, value.data(), n);
            return value;
        } catch (const FireDAC::EFDStorageException& e) {
            using TKind = FireDAC::EFDStorageException::TKind;
            p_ = reinterpret_cast<const std::uint8_t*>(stream.data());
            Damaged(e.Kind() == TKind::TooLarge    ? fmt::format("a deflated value giving more than its {} bytes", n)
                    : e.Kind() == TKind::Truncated ? fmt::format("a deflated value giving less than its {} bytes", n)
                    : e.Kind() == TKind::TrailingBytes ? std::string("bytes after the zlib stream of a deflated value")
                                                       : std::string("a deflated value whose zlib stream is damaged"));
        }
    }

    // The table's column names, each as the member name of a JSON object ("name":).
    std::vector<std::string> Columns() {
        const std::uint64_t n = Varint("the column count");
        if (n == 0) Damaged("the column count is 0");
        std::vector<std::string> members;
        members.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(end_ - p_))));
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::string_view name = Bytes("a column name");
            // A member name of the read's JSON objects: UTF-8, as every column name SQLite gives.
            if (!Text::IsValidUtf8(name)) Damaged("a column name that is not UTF-8");
            std::string member;
            FireDAC::AppendValueJSON(member, TFDValue(std::string(name)));
            members.push_back(member + ':');
        }
        if (!AtEnd()) Damaged(fmt::format("{} bytes after the last column", end_ - p_));
        return members;
    }

    // {"name":value,...} of the values that follow, or NULL when there are none; columns
    // receives their column numbers, each at most once and below the column count.
    TFDValue ValuesJSON(const std::vector<std::string>& members, std::vector<std::size_t>& columns) {
        const std::uint64_t n = Varint("a value count");
        columns.clear();
        if (n > members.size()) Damaged(fmt::format("{} values for {} columns", n, members.size()));
        if (n == 0) return std::monostate{};
        seen_.assign(members.size(), false);
        std::string out = "{";
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t column = Varint("a column number");
            if (column >= members.size())
                Damaged(fmt::format("column number {} of {} columns (counted from 0)", column, members.size()));
            if (seen_[column]) Damaged(fmt::format("column number {} given twice", column));
            seen_[column] = true;
            columns.push_back(static_cast<std::size_t>(column));
            if (i) out += ',';
            out += members[column];
            FireDAC::AppendValueJSON(out, Value());
        }
        return out + "}";
    }

    [[noreturn]] void Damaged(const std::string& detail) const {
        throw FireDAC::EFDException(fmt::format("The change history file is damaged: the batch of entries from {} "
                                                "cannot be read ({} of its {} at byte {})",
                                                firstSeq_, detail, part_, p_ - begin_));
    }

private:
    void Check(FireDAC::Coding::TDecodeError e, const char* what) const {
        using FireDAC::Coding::TDecodeError;
        switch (e) {
        case TDecodeError::None: return;
        case TDecodeError::VarintTooLong: Damaged(fmt::format("{} does not fit in 64 bits", what));
        case TDecodeError::VarintNotShortest: Damaged(fmt::format("{} has a non-minimal encoding", what));
        case TDecodeError::Truncated: Damaged(fmt::format("truncated while reading {}", what));
        default: Damaged(fmt::format("{} is damaged", what));
        }
    }

    const std::uint8_t* begin_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::int64_t firstSeq_;
    const char* part_;
    std::vector<bool> seen_;
};

// One entry of a batch as the read gives it, every field checked against its operation.
struct TEntryFields {
    TFDValue Key, Operation, Old, New;
};

TEntryFields ReadEntry(TReader& r, const std::vector<std::string>& members) {
    const std::size_t count = members.size();
    const std::uint8_t operation = r.Byte("an operation");
    if (operation != OperationInsert && operation != OperationUpdate && operation != OperationDelete) {
        r.Back();
        r.Damaged(fmt::format("unknown operation 0x{:02X}", operation));
    }
    TEntryFields entry;
    std::vector<std::size_t> keyColumns, oldColumns, newColumns;
    const TFDValue key = r.ValuesJSON(members, keyColumns);
    entry.Key = std::holds_alternative<std::string>(key) ? key : TFDValue(std::string("{}"));
    entry.Old = r.ValuesJSON(members, oldColumns);
    entry.New = r.ValuesJSON(members, newColumns);
    // An insert gives every column after, a delete every column before, an update the same
    // columns (at least one) before and after.
    const bool valid = operation == OperationInsert   ? oldColumns.empty() && newColumns.size() == count
                       : operation == OperationDelete ? newColumns.empty() && oldColumns.size() == count
                                                      : !oldColumns.empty() && oldColumns == newColumns;
    if (!valid)
        r.Damaged(fmt::format("an {} entry with {} old and {} new values for {} columns",
                              operation == OperationInsert   ? "insert"
                              : operation == OperationDelete ? "delete"
                                                             : "update",
                              oldColumns.size(), newColumns.size(), count));
    entry.Operation = std::string(operation == OperationInsert   ? "insert"
                                  : operation == OperationUpdate ? "update"
                                                                 : "delete");
    return entry;
}

// "+366 days 00:00:03" or "-1 days 23:59:59": a step of the wall clock, to the second, for the log.
std::string StepText(std::chrono::system_clock::duration step) {
    const char sign = step < step.zero() ? '-' : '+';
    const auto size = std::chrono::round<std::chrono::seconds>(step < step.zero() ? -step : step);
    const auto days = std::chrono::floor<std::chrono::days>(size);
    const std::chrono::hh_mm_ss time{size - days};
    return fmt::format("{}{} days {:02}:{:02}:{:02}", sign, days.count(), time.hours().count(), time.minutes().count(),
                       time.seconds().count());
}

// The time the retention prunes by, guarded against steps of the wall clock. The wall clock and
// the monotonic clock are read together as the base when the program loads; a prune takes the
// wall clock, but never more than the base moved on by the monotonic clock plus
// a margin (a minute, and a thousandth of the time since the base: more than NTP's slewing
// ever moves the wall clock). So a step forward deletes no more than what truly aged past the
// retention's bound; a step back deletes less, as the wall clock says. A step (the wall clock
// against the base moved more than the margin since the last step seen) is logged at Warning
// with its size, once. A step while the service was stopped is not seen (the base is taken
// anew at each start), nor is time the machine spent suspended (the monotonic clock stands
// still then, so the prune lags behind: the safe side). Process-wide: every module instance
// prunes the one history.
class TPruneClock {
public:
    TPruneClock() : wall_(std::chrono::system_clock::now()), monotonic_(std::chrono::steady_clock::now()) {}

    std::chrono::system_clock::time_point Now() {
        const auto wall = std::chrono::system_clock::now();
        const auto monotonic = std::chrono::steady_clock::now();
        std::lock_guard guard(lock_);
        const auto elapsed = std::chrono::duration_cast<std::chrono::system_clock::duration>(monotonic - monotonic_);
        const auto reckoned = wall_ + elapsed;
        const auto margin =
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::minutes(1)) + elapsed / 1000;
        const auto step = wall - reckoned;
        const auto moved = step - stepSeen_;
        if (moved > margin || moved < -margin) {
            stepSeen_ = step;
            try {
                LoggerProConfig::Log()->Warn(
                    fmt::format("The wall clock stepped by {} against the monotonic clock (now {} from the time "
                                "reckoned since the service started); the change history is pruned by the earlier "
                                "of the two",
                                StepText(moved), StepText(step)),
                    "TServerMethods1");
            } catch (...) {}
        }
        return std::min(wall, reckoned + margin);
    }

private:
    std::mutex lock_;
    const std::chrono::system_clock::time_point wall_;
    const std::chrono::steady_clock::time_point monotonic_;
    std::chrono::system_clock::duration stepSeen_{};
};

TPruneClock PruneClock;

} // namespace

const char* const ReadSQL =
    "SELECT Seq, Time, UserName, ClientAddress, ChangeSetId, TableName, RowKey, Operation, OldValues, NewValues"
    " FROM temp.ChangeEntry WHERE Seq >= :FirstSequence"
    " AND (:TableName = '' OR TableName = :TableName COLLATE NOCASE) ORDER BY Seq LIMIT 10000";

std::string BoundedResult(std::string errors) {
    if (errors.size() <= MaxResultBytes) return errors;
    constexpr std::size_t SummaryRoom = 128;
    std::size_t kept = 0, entries = 0, dropped = 0;
    for (std::size_t at = 0; at < errors.size();) {
        std::size_t end = errors.find("\r\n", at);
        end = end == std::string::npos ? errors.size() : end + 2;
        if (end <= MaxResultBytes - SummaryRoom && dropped == 0)
            kept = end;
        else
            ++dropped;
        ++entries;
        at = end;
    }
    const std::size_t total = errors.size();
    errors.resize(kept);
    errors += fmt::format("EFDException {} more row error{} not shown ({} row errors, {} bytes in all)\r\n", dropped,
                          dropped == 1 ? "" : "s", entries, total);
    return errors;
}

std::string HistoryFileName(const std::string& dataBaseName) { return ManagerProtocol::HistoryFileName(dataBaseName); }

std::string TimeText(std::chrono::system_clock::time_point t) {
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - seconds).count();
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", seconds, ms);
}

std::vector<std::string> RemoveStaleJournals(const std::string& dataBaseName) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dataBaseName, ec)) return {}; // opening would create it
    try {
        FireDAC::TFDConnection connection;
        connection.Params.SetValue("DriverID", "SQLite");
        connection.Params.SetValue("Database", dataBaseName);
        connection.BusyTimeout = std::chrono::seconds(1);
        connection.OpenForWriting();
        const std::string history = HistoryFileName(dataBaseName);
        // Also when empty (the crash came before its first commit wrote it): SQLite drops the
        // journal of an empty file itself once it holds the file's write lock.
        if (std::filesystem::is_regular_file(history, ec))
            connection.ExecSQL("ATTACH DATABASE ?1 AS history", {history});
        FireDAC::TFDTransaction transaction = connection.StartTransaction();
        std::vector<std::string> removed = connection.RemoveStaleJournals();
        transaction.Commit();
        connection.Close();
        return removed;
    } catch (const std::exception&) {
        return {};
    }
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
    // Attaching reads the schemas of both files. A connection opened for writing is in normal
    // locking mode until its write transaction has begun, so the shared locks of those reads go
    // with each statement; the transaction then takes and keeps its locks on both files.
    connection_.OpenForWriting();
    Attach(HistoryFileName(connection_.Params.Value("Database")));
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
    deflated_.clear();
}

void TChangeHistory::Record(const FireDAC::TFDAppliedRow& row) {
    // A batch holds one table's entries; the names are kept, as the writer's go with it.
    const bool sameTable =
        row.TableName == batchTable_ && (&row.ColumnNames == batchColumnsOf_ || row.ColumnNames == batchColumns_);
    if (batchEntries_ > 0 && !sameTable) WriteBatch();
    if (batchEntries_ == 0 && !sameTable) {
        batchTable_.assign(row.TableName);
        batchColumns_ = row.ColumnNames;
    }
    batchColumnsOf_ = &row.ColumnNames;
    FireDAC::TBytes& out = std::get<FireDAC::TBytes>(entries_);
    const TLargeValues large{large_, deflated_};
    const bool insert = row.Kind == FireDAC::TFDChangeKind::Inserted;
    const bool update = row.Kind == FireDAC::TFDChangeKind::Modified;
    out.push_back(insert ? OperationInsert : update ? OperationUpdate : OperationDelete);
    // Large values are not copied: the batch is written while the row they are in still lives.
    if (row.After)
        PutValues(out, row.KeyColumns, row.After, &large);
    else
        PutValues(out, row.KeyColumns, row.Before, &large);
    PutValues(out, row.ChangedColumns, insert ? nullptr : row.Before, &large);
    PutValues(out, row.ChangedColumns, row.After, &large);
    if (++batchEntries_ == MaxBatchEntries || out.size() >= MaxBatchBytes || !large_.empty()) WriteBatch();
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
    for (const std::string& name : batchColumns_) PutBytes(columns, name);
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
        connection_.ExecSQL(
            "INSERT INTO history.ChangeBatch (FirstSeq, LastSeq, CallSeq, TableName, Columns, Entries)"
            " VALUES (?1, ?2, ?3, ?4, ?5, zeroblob(?6))",
            {first, nextSeq_ - 1, callSeq_, batchTable_, std::move(columns), static_cast<std::int64_t>(size)});
        connection_.WriteBlob("history", "ChangeBatch", "Entries", first, pieces);
        large_.clear();
        deflated_.clear();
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

std::optional<TStoredResult> TChangeHistory::StoredResult(const std::string& changeSetId) {
    FireDAC::TFDQuery query;
    query.Connection = &connection_;
    query.SQL = "SELECT Result FROM history.ChangeSet WHERE ChangeSetId = :Id";
    query.Params.Add("Id", FireDAC::TFieldType::ftString).SetAsString(changeSetId);
    query.Open();
    if (query.Data().Rows.empty()) return std::nullopt;
    TStoredResult stored;
    if (const auto* text = std::get_if<std::string>(&query.Data().Rows.front().front())) stored.Errors = *text;
    // Each entry is a line; a conflict's starts as the apply writes it (EFDConflictException).
    constexpr std::string_view conflict = "EFDException Conflict in table ";
    for (std::size_t at = 0; at < stored.Errors.size() && !stored.Conflict;) {
        stored.Conflict = stored.Errors.compare(at, conflict.size(), conflict) == 0;
        const std::size_t end = stored.Errors.find('\n', at);
        at = end == std::string::npos ? stored.Errors.size() : end + 1;
    }
    return stored;
}

void TChangeHistory::StoreResult(const std::string& changeSetId, const std::string& result) {
    connection_.ExecSQL("INSERT INTO history.ChangeSet (ChangeSetId, Time, UserName, ClientAddress, Result)"
                        " VALUES (?1, ?2, ?3, ?4, ?5)",
                        {changeSetId, time_, user_, address_, result});
}

std::int64_t TChangeHistory::OldestSequence() {
    std::int64_t oldest = Scalar(connection_, "SELECT min(FirstSeq) FROM history.ChangeBatch");
    if (older_) {
        const std::int64_t entry = Scalar(connection_, "SELECT min(Seq) FROM history.ChangeEntry");
        if (entry != 0 && (oldest == 0 || entry < oldest)) oldest = entry;
    }
    return oldest;
}

std::pair<std::int64_t, std::int64_t> TChangeHistory::KeptSequences() {
    std::int64_t oldest = 0, newest = 0;
    const auto take = [&](std::int64_t first, std::int64_t last) {
        if (first != 0 && (oldest == 0 || first < oldest)) oldest = first;
        newest = std::max(newest, last);
    };
    if (HasTable("ChangeBatch"))
        take(Scalar(connection_, "SELECT min(FirstSeq) FROM history.ChangeBatch"),
             Scalar(connection_, "SELECT max(LastSeq) FROM history.ChangeBatch"));
    if (HasTable("ChangeEntry"))
        take(Scalar(connection_, "SELECT min(Seq) FROM history.ChangeEntry"),
             Scalar(connection_, "SELECT max(Seq) FROM history.ChangeEntry"));
    return {oldest, newest};
}

std::uint64_t TChangeHistory::Prune(const TRetention& retention) {
    // Entries are numbered without gaps and dropped oldest first, so the oldest kept tells
    // how many went.
    const std::int64_t oldestBefore = OldestSequence();
    if (retention.Days > 0) {
        const std::string cutoff = TimeText(PruneClock.Now() - std::chrono::hours(24) * retention.Days);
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
        if (older_)
            connection_.ExecSQL("DELETE FROM history.ChangeEntry WHERE Seq < ?1 AND Seq < ?2", {keepFrom, last});
        connection_.ExecSQL("DELETE FROM history.ChangeSet WHERE Seq <= (SELECT MAX(Seq) FROM history.ChangeSet) - ?1",
                            {retention.MaxEntries});
    }
    connection_.ExecSQL(
        "DELETE FROM history.ChangeCall WHERE CallSeq < (SELECT MIN(CallSeq) FROM history.ChangeBatch)");
    const std::int64_t oldestAfter = OldestSequence();
    return oldestBefore > 0 && oldestAfter > oldestBefore ? static_cast<std::uint64_t>(oldestAfter - oldestBefore) : 0;
}

void TChangeHistory::PrepareRead(std::int64_t firstSequence, const std::string& tableName) {
    if (!tableName.empty() && std::none_of(std::begin(RecordedTables), std::end(RecordedTables),
                                           [&](const char* table) { return FireDAC::SameText(table, tableName); }))
        throw FireDAC::EFDException(fmt::format("The change history records no table \"{}\": give {}, or null for "
                                                "every table",
                                                tableName, fmt::join(RecordedTables, ", ")));
    connection_.ExecSQL(EntryTable);
    connection_.ExecSQL("DELETE FROM temp.ChangeEntry");
    std::int64_t rows = 0;
    if (HasTable("ChangeEntry"))
        rows = connection_.ExecSQL(
            "INSERT INTO temp.ChangeEntry SELECT Seq, Time, UserName, ClientAddress, ChangeSetId, TableName, RowKey,"
            " Operation, OldValues, NewValues FROM history.ChangeEntry"
            " WHERE Seq >= ?1 AND (?2 = '' OR TableName = ?2 COLLATE NOCASE) ORDER BY Seq LIMIT ?3",
            {firstSequence, tableName, MaxEntriesPerRead});
    // A file of the earlier form alone has no batches yet: its entries are all there is.
    if (!HasTable("ChangeBatch")) return;
    std::int64_t after = -1; // FirstSeq of the last batch read
    std::vector<TFDValue> entry(10);
    while (rows < MaxEntriesPerRead) {
        FireDAC::TFDQuery batches;
        batches.Connection = &connection_;
        batches.SQL =
            "SELECT b.FirstSeq, b.TableName, b.Columns, b.Entries, c.Time, c.UserName, c.ClientAddress, c.ChangeSetId,"
            " b.LastSeq"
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
            const auto* columnBytes = std::get_if<FireDAC::TBytes>(&batch[2]);
            const auto* entryBytes = std::get_if<FireDAC::TBytes>(&batch[3]);
            const auto* last = std::get_if<std::int64_t>(&batch[8]);
            if (!columnBytes || !entryBytes || !last || *last < after)
                throw FireDAC::EFDException(fmt::format("The change history file is damaged: the batch of entries "
                                                        "from {} cannot be read (a field of the wrong kind)",
                                                        after));
            TReader columns(*columnBytes, after, "column names");
            const std::vector<std::string> members = columns.Columns();
            for (std::size_t k = 0; k < 4; ++k) entry[1 + k] = batch[4 + k]; // time, user, address, id
            entry[5] = batch[1];
            TReader entries(*entryBytes, after, "entries");
            std::int64_t seq = after;
            for (; !entries.AtEnd() && rows < MaxEntriesPerRead; ++seq) {
                if (seq > *last)
                    entries.Damaged(fmt::format("more entries than the {} of its sequence numbers", *last - after + 1));
                TEntryFields fields = ReadEntry(entries, members);
                if (seq < firstSequence) continue;
                entry[0] = seq;
                entry[6] = std::move(fields.Key);
                entry[7] = std::move(fields.Operation);
                entry[8] = std::move(fields.Old);
                entry[9] = std::move(fields.New);
                connection_.ExecSQL("INSERT INTO temp.ChangeEntry VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                                    entry);
                ++rows;
            }
            if (entries.AtEnd() && seq != *last + 1)
                entries.Damaged(fmt::format("{} entries for the {} sequence numbers {} to {}", seq - after,
                                            *last - after + 1, after, *last));
        }
    }
}

} // namespace ChangeHistory
