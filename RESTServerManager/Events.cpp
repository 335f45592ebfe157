#include "Events.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "CryptoLib.h"
#include "LoggerProConfig.h"
#include "ManagerProtocol.h"
#include "ServiceMetrics.h"
#include "Text.h"

namespace Events {

namespace {

using FireDAC::TFDValue;

constexpr const char* Schema[] = {
    "CREATE TABLE IF NOT EXISTS history.EventOutbox ("
    " Seq INTEGER PRIMARY KEY AUTOINCREMENT, EventId TEXT NOT NULL UNIQUE, Type TEXT NOT NULL, Time TEXT NOT NULL,"
    " Body TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS history.EventEndpoint ("
    " EndpointId INTEGER PRIMARY KEY AUTOINCREMENT, Url TEXT NOT NULL, Events TEXT NOT NULL, Secret TEXT NOT NULL,"
    " Created TEXT NOT NULL, Cursor INTEGER NOT NULL, Attempts INTEGER NOT NULL DEFAULT 0, FirstAttempt INTEGER,"
    " NextAttempt INTEGER, Delivered INTEGER NOT NULL DEFAULT 0, Failed INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS history.EventAttempt ("
    " AttemptId INTEGER PRIMARY KEY AUTOINCREMENT, EndpointId INTEGER NOT NULL, EventSeq INTEGER NOT NULL,"
    " EventId TEXT NOT NULL, Type TEXT NOT NULL, Time TEXT NOT NULL, Status INTEGER NOT NULL,"
    " DurationMs INTEGER NOT NULL, Error TEXT NOT NULL, Result TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS history.EventAttemptByEndpoint ON EventAttempt (EndpointId, AttemptId)",
    "CREATE TABLE IF NOT EXISTS history.EventExpiryNotice ("
    " RowKey TEXT NOT NULL, Threshold INTEGER NOT NULL, ExpiresOn TEXT NOT NULL,"
    " PRIMARY KEY (RowKey, Threshold, ExpiresOn))",
};

void WriteLog(LoggerPro::TLogType level, const std::string& message) noexcept {
    try {
        LoggerProConfig::Log()->Log(level, message, "TEvents");
    } catch (...) {}
}

// The tables whose rows make events, with the prefix of their types.
struct TEventTable {
    std::string_view Table;
    const char* Types[3]; // insert, update, delete (the order of TFDChangeKind)
};
constexpr TEventTable EventTables[] = {
    {"License", {"license.created", "license.updated", "license.deleted"}},
    {"Company", {"company.created", "company.updated", "company.deleted"}},
    {"Product", {"product.created", "product.updated", "product.deleted"}},
};

void AppendString(std::string& out, std::string_view text) { FireDAC::AppendValueJSON(out, std::string(text)); }

template <class TRow>
void AppendValues(std::string& out, const std::vector<std::string>& names, std::span<const std::size_t> columns,
                  const TRow& row) {
    out += '{';
    bool first = true;
    for (std::size_t k : columns) {
        if (!first) out += ',';
        first = false;
        AppendString(out, names[k]);
        out += ':';
        if constexpr (std::is_same_v<TRow, FireDAC::TFDRowRefs>)
            FireDAC::AppendValueJSON(out, *row[k]);
        else
            FireDAC::AppendValueJSON(out, row[k]);
    }
    out += '}';
}

bool IsExpiryColumn(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("expir") != std::string::npos;
}

void Insert(FireDAC::TFDConnection& connection, std::string_view type, const std::string& time,
            const std::string& data) {
    const std::string id = NewEventId();
    connection.ExecSQL("INSERT INTO history.EventOutbox (EventId, Type, Time, Body) VALUES (?1, ?2, ?3, ?4)",
                       {id, std::string(type), time, EventBody(id, type, time, data)});
}

} // namespace

bool IsType(std::string_view type) {
    return std::any_of(std::begin(Types), std::end(Types), [&](const char* t) { return type == t; });
}

void CreateTables(FireDAC::TFDConnection& connection) {
    for (const char* sql : Schema) connection.ExecSQL(sql);
}

bool OpenOutbox(FireDAC::TFDConnection& connection, const std::string& dataBaseName, bool create) {
    const std::string file = ManagerProtocol::HistoryFileName(dataBaseName);
    std::error_code ec;
    if (!create && !(std::filesystem::file_size(file, ec) > 0 && !ec)) return false;
    connection.Params.SetValue("DriverID", "SQLite");
    connection.Params.SetValue("Database", ":memory:");
    connection.Open();
    // Normal locking: each statement and transaction lets go of the file's locks when it ends.
    // Exclusive, a transaction waiting for the write lock would keep its read lock, and a
    // change call committing the file would wait for it while holding the write lock this one
    // waits for.
    connection.ExecSQL("PRAGMA locking_mode = Normal");
    // The file name is a bound value, never part of the SQL text.
    connection.ExecSQL("ATTACH DATABASE ?1 AS history", {file});
    connection.ExecSQL("PRAGMA history.synchronous = Full");
    if (create) return true;
    FireDAC::TFDQuery tables;
    tables.Connection = &connection;
    tables.SQL = "SELECT 1 FROM history.sqlite_schema WHERE type = 'table' AND name = 'EventEndpoint'";
    tables.Open();
    return !tables.Data().Rows.empty();
}

std::string NewEventId() {
    std::array<std::uint8_t, 16> bytes;
    CryptoLib::RandomBytes(bytes);
    std::string id = "evt_";
    for (std::uint8_t b : bytes) id += fmt::format("{:02x}", b);
    return id;
}

std::string EventBody(std::string_view id, std::string_view type, std::string_view time, std::string_view data) {
    std::string body = "{\"id\":";
    AppendString(body, id);
    body += ",\"type\":";
    AppendString(body, type);
    body += ",\"time\":";
    AppendString(body, time);
    body += ",\"data\":";
    body += data;
    body += '}';
    return body;
}

void TEventMaker::Record(const FireDAC::TFDAppliedRow& row) {
    const TEventTable* table = nullptr;
    for (const TEventTable& t : EventTables)
        if (Text::SameText(t.Table, row.TableName)) table = &t;
    if (!table) return;
    const std::size_t kind = static_cast<std::size_t>(row.Kind);
    std::string data = "{\"table\":";
    AppendString(data, table->Table);
    data += ",\"key\":";
    if (row.After)
        AppendValues(data, row.ColumnNames, row.KeyColumns, *row.After);
    else
        AppendValues(data, row.ColumnNames, row.KeyColumns, *row.Before);
    switch (row.Kind) {
    case FireDAC::TFDChangeKind::Inserted:
        data += ",\"values\":";
        AppendValues(data, row.ColumnNames, row.ChangedColumns, *row.After);
        break;
    case FireDAC::TFDChangeKind::Deleted:
        data += ",\"values\":";
        AppendValues(data, row.ColumnNames, row.ChangedColumns, *row.Before);
        break;
    default: {
        // The columns the update set, each with the value before and after, as the history has them.
        data += ",\"changes\":{";
        bool first = true;
        for (std::size_t k : row.ChangedColumns) {
            if (!first) data += ',';
            first = false;
            AppendString(data, row.ColumnNames[k]);
            data += ":{\"old\":";
            FireDAC::AppendValueJSON(data, (*row.Before)[k]);
            data += ",\"new\":";
            FireDAC::AppendValueJSON(data, *(*row.After)[k]);
            data += '}';
        }
        data += '}';
    }
    }
    data += '}';
    if (table->Table == "License" && row.Kind != FireDAC::TFDChangeKind::Deleted)
        for (std::size_t k : row.ChangedColumns) expiryChanged_ = expiryChanged_ || IsExpiryColumn(row.ColumnNames[k]);
    events_.push_back({table->Types[kind], std::move(data)});
}

void TEventMaker::Write(FireDAC::TFDConnection& connection) {
    if (events_.empty()) return;
    CreateTables(connection);
    const std::string time = TimeText(std::chrono::system_clock::now());
    for (const TEvent& event : events_) Insert(connection, event.Type, time, event.Data);
}

bool TEventMaker::Committed() noexcept {
    for (const TEvent& event : events_) ServiceMetrics::CountEvent(event.Type);
    return expiryChanged_;
}

void RecordStandalone(const std::string& dataBaseName, const char* type, const std::string& data) noexcept {
    try {
        FireDAC::TFDConnection connection;
        OpenOutbox(connection, dataBaseName, true);
        FireDAC::TFDTransaction transaction = connection.StartTransaction();
        CreateTables(connection);
        Insert(connection, type, TimeText(std::chrono::system_clock::now()), data);
        transaction.Commit();
        ServiceMetrics::CountEvent(type);
    } catch (const std::exception& error) {
        WriteLog(LoggerPro::TLogType::Error, fmt::format("The event {} could not be recorded: {}", type, error.what()));
    }
}

std::vector<std::int32_t> ExpiryThresholds(std::string_view setting) {
    std::vector<std::int32_t> days;
    std::size_t at = 0;
    while (at <= setting.size()) {
        std::size_t end = setting.find(',', at);
        if (end == std::string_view::npos) end = setting.size();
        std::string_view item = setting.substr(at, end - at);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        std::int32_t value = 0;
        const auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
        if (!item.empty() && ec == std::errc() && ptr == item.data() + item.size() && value > 0) days.push_back(value);
        at = end + 1;
    }
    if (days.empty()) days = {30, 7};
    std::sort(days.begin(), days.end(), std::greater<>());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    return days;
}

std::size_t ScanExpiries(const std::string& dataBaseName, const std::vector<std::int32_t>& thresholds,
                         std::chrono::system_clock::time_point now) {
    // The licences are read on a connection of their own, closed before the outbox's
    // transaction begins: a lock on the licence database is never held while waiting for the
    // history file (which a change call holds while it waits to commit the licence database).
    std::vector<std::string> keys;
    std::vector<FireDAC::TFDRow> rows;
    const std::string nowText = TimeText(now);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dataBaseName, ec)) return 0; // never made here
    {
        FireDAC::TFDConnection licences;
        licences.Params.SetValue("DriverID", "SQLite");
        licences.Params.SetValue("Database", dataBaseName);
        licences.Open();
        licences.ExecSQL("PRAGMA locking_mode = Normal"); // its read lock ends with each read
        // The expiry column and the key columns, from the table itself.
        std::string expiry;
        FireDAC::TFDQuery columns;
        columns.Connection = &licences;
        columns.SQL = "SELECT name, pk FROM pragma_table_info('License') ORDER BY pk, cid";
        columns.Open();
        for (const FireDAC::TFDRow& column : columns.Data().Rows) {
            const auto* name = std::get_if<std::string>(&column[0]);
            const auto* pk = std::get_if<std::int64_t>(&column[1]);
            if (!name) continue;
            if (pk && *pk > 0) keys.push_back(*name);
            if (expiry.empty() && IsExpiryColumn(*name)) expiry = *name;
        }
        columns.Close();
        if (expiry.empty() || keys.empty()) return 0;
        const auto quoted = [](const std::string& name) {
            std::string q = "\"";
            for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
            return q + "\"";
        };
        // The column names come from the table's own schema, quoted as identifiers; the time and
        // the days are bound.
        const std::string column = quoted(expiry);
        std::string sql = "SELECT " + column + ", julianday(" + column + ") - julianday(:Now)";
        for (const std::string& key : keys) sql += ", " + quoted(key);
        sql += " FROM License WHERE julianday(" + column + ") - julianday(:Now) <= :Days";
        FireDAC::TFDQuery query;
        query.Connection = &licences;
        query.SQL = sql;
        query.Params.Add("Now", FireDAC::TFieldType::ftString).SetAsString(nowText);
        query.Params.Add("Days", FireDAC::TFieldType::ftLargeint).Value =
            static_cast<std::int64_t>(thresholds.empty() ? 0 : thresholds.front());
        query.Open();
        rows = query.Data().Rows;
    }
    FireDAC::TFDConnection connection;
    OpenOutbox(connection, dataBaseName, true);
    FireDAC::TFDTransaction transaction = connection.StartTransaction();
    CreateTables(connection);
    std::vector<const char*> types;
    std::size_t made = 0;
    for (const FireDAC::TFDRow& row : rows) {
        const auto* date = std::get_if<std::string>(&row[0]);
        const auto* left = std::get_if<double>(&row[1]);
        if (!date || !left) continue;
        std::string key = "{";
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (k > 0) key += ',';
            AppendString(key, keys[k]);
            key += ':';
            FireDAC::AppendValueJSON(key, row[2 + k]);
        }
        key += '}';
        // Expired (threshold 0), else the smallest threshold reached.
        std::int32_t threshold = -1;
        if (*left <= 0)
            threshold = 0;
        else
            for (std::int32_t days : thresholds)
                if (*left <= days) threshold = days;
        if (threshold < 0) continue;
        const auto noticed = [&](std::int32_t days) {
            return connection.ExecSQL("INSERT OR IGNORE INTO history.EventExpiryNotice (RowKey, Threshold, ExpiresOn) "
                                      "VALUES (?1, ?2, ?3)",
                                      {key, static_cast<std::int64_t>(days), *date}) == 0;
        };
        // The larger thresholds count as passed, so that a later scan does not send them.
        bool already = noticed(threshold);
        for (std::int32_t days : thresholds)
            if (days > threshold) noticed(days);
        if (already) continue;
        std::string data = "{\"table\":\"License\",\"key\":" + key + ",\"expiresOn\":";
        AppendString(data, *date);
        if (threshold > 0) {
            data += fmt::format(",\"thresholdDays\":{},\"daysLeft\":{}", threshold,
                                static_cast<std::int64_t>(std::floor(*left)));
        }
        data += '}';
        types.push_back(threshold > 0 ? "license.expiring-soon" : "license.expired");
        Insert(connection, types.back(), nowText, data);
        ++made;
    }
    transaction.Commit();
    for (const char* type : types) ServiceMetrics::CountEvent(type);
    return made;
}

} // namespace Events
