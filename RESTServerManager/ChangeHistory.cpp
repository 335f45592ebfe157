#include "ChangeHistory.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "DSServer.h"
#include "Utils.LicManSettings.h"

namespace ChangeHistory {

namespace {

using FireDAC::TFDValue;

constexpr const char* Schema[] = {
    "CREATE TABLE IF NOT EXISTS history.ChangeEntry ("
    " Seq INTEGER PRIMARY KEY, Time TEXT NOT NULL, UserName TEXT NOT NULL,"
    " ClientAddress TEXT NOT NULL, ChangeSetId TEXT, TableName TEXT NOT NULL, RowKey TEXT NOT NULL,"
    " Operation TEXT NOT NULL, OldValues TEXT, NewValues TEXT)",
    "CREATE TABLE IF NOT EXISTS history.ChangeSet ("
    " Seq INTEGER PRIMARY KEY, ChangeSetId TEXT NOT NULL UNIQUE, Time TEXT NOT NULL,"
    " UserName TEXT NOT NULL, ClientAddress TEXT NOT NULL, Result TEXT NOT NULL)",
};

// UTC with milliseconds; the text sorts as the times do.
std::string TimeText(std::chrono::system_clock::time_point t) {
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - seconds).count();
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", seconds, ms);
}

const char* OperationName(FireDAC::TFDChangeKind kind) {
    switch (kind) {
    case FireDAC::TFDChangeKind::Inserted: return "insert";
    case FireDAC::TFDChangeKind::Modified: return "update";
    case FireDAC::TFDChangeKind::Deleted: return "delete";
    }
    return "";
}

} // namespace

const char* const ReadSQL =
    "SELECT Seq, Time, UserName, ClientAddress, ChangeSetId, TableName, RowKey, Operation, OldValues, NewValues"
    " FROM history.ChangeEntry WHERE Seq >= :FirstSequence"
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
    connection_.Open();
    // Attaching reads the schemas of both files. In exclusive locking mode the shared locks of
    // those reads would be kept, and the write transaction's later upgrade would then wait for
    // other writers that wait for it in turn, until "database is locked". So everything before
    // the transaction runs in normal mode, which lets the locks go with each statement; the
    // write transaction then takes and keeps its locks on both files, waiting its turn.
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
        return;
    }
    // Nothing recorded yet: an empty history of the same shape, in memory only.
    if (Attached()) return;
    connection_.ExecSQL("ATTACH DATABASE ':memory:' AS history");
    for (const char* sql : Schema) connection_.ExecSQL(sql);
}

void TChangeHistory::BeginCall(std::optional<std::string> changeSetId) {
    for (const char* sql : Schema) connection_.ExecSQL(sql);
    const Datasnap::TDSInvocationMetadata& call = Datasnap::GetInvocationMetadata();
    time_ = TimeText(std::chrono::system_clock::now());
    user_ = call.UserName;
    address_ = call.ClientAddress;
    changeSetId_ = changeSetId ? TFDValue(std::move(*changeSetId)) : TFDValue(std::monostate{});
    batch_.resize(4);
    batch_[0] = time_;
    batch_[1] = user_;
    batch_[2] = address_;
    batch_[3] = changeSetId_;
    pendingEntries_ = 0;
}

void TChangeHistory::Record(const FireDAC::TFDAppliedRow& row) {
    // Entries go into the parameters of one statement for many entries, which costs far less
    // than a statement per row; the slots keep their strings' room from one statement to the
    // next. ?1..?4 are the call's values, shared by every entry of the statement.
    const auto text = [](TFDValue& slot, std::string_view value) {
        if (value.empty()) {
            slot = std::monostate{};
        } else if (auto* s = std::get_if<std::string>(&slot)) {
            s->assign(value);
        } else {
            slot = std::string(value);
        }
    };
    const std::size_t first = 4 + pendingEntries_ * ValuesPerEntry;
    if (batch_.size() < first + ValuesPerEntry) batch_.resize(first + ValuesPerEntry);
    text(batch_[first], row.TableName);
    text(batch_[first + 1], row.Key);
    text(batch_[first + 2], OperationName(row.Kind));
    text(batch_[first + 3], row.OldValues);
    text(batch_[first + 4], row.NewValues);
    if (++pendingEntries_ == EntriesPerStatement) Flush();
}

namespace {

// The statement that writes the given number of entries: ?1..?4 are the call's values, then
// five for each entry.
std::string InsertEntriesSQL(std::size_t entries) {
    std::string sql = "INSERT INTO history.ChangeEntry (Time, UserName, ClientAddress, ChangeSetId, TableName,"
                      " RowKey, Operation, OldValues, NewValues) VALUES ";
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t p = 5 + e * 5;
        fmt::format_to(std::back_inserter(sql), "{}(?1, ?2, ?3, ?4, ?{}, ?{}, ?{}, ?{}, ?{})", e ? ", " : "", p, p + 1,
                       p + 2, p + 3, p + 4);
    }
    return sql;
}

} // namespace

void TChangeHistory::Flush() {
    static_assert(ValuesPerEntry == 5);
    if (pendingEntries_ == 0) return;
    static const std::string full = InsertEntriesSQL(EntriesPerStatement);
    const std::string sql = pendingEntries_ == EntriesPerStatement ? std::string() : InsertEntriesSQL(pendingEntries_);
    batch_.resize(4 + pendingEntries_ * ValuesPerEntry); // only the last statement of a call is shorter
    pendingEntries_ = 0;
    connection_.ExecSQL(sql.empty() ? full : sql, batch_);
}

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
    for (const char* table : {"history.ChangeEntry", "history.ChangeSet"}) {
        if (retention.Days > 0) {
            // Seq grows with Time: everything before the first entry young enough goes.
            const std::string cutoff =
                TimeText(std::chrono::system_clock::now() - std::chrono::hours(24) * retention.Days);
            connection_.ExecSQL(fmt::format("DELETE FROM {0} WHERE Seq < COALESCE("
                                            "(SELECT Seq FROM {0} WHERE Time >= ?1 ORDER BY Seq LIMIT 1),"
                                            " (SELECT MAX(Seq) FROM {0}))",
                                            table),
                                {cutoff});
        }
        if (retention.MaxEntries > 0)
            connection_.ExecSQL(fmt::format("DELETE FROM {0} WHERE Seq <= (SELECT MAX(Seq) FROM {0}) - ?1", table),
                                {retention.MaxEntries});
    }
}

} // namespace ChangeHistory
