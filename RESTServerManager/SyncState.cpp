#include "SyncState.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <tuple>

#include "FireDAC.ResultCache.h"

namespace SyncState {

namespace {

constexpr const char* Schema =
    "CREATE TABLE IF NOT EXISTS history.WriteStamp ("
    " Id INTEGER PRIMARY KEY CHECK (Id = 1), Epoch INTEGER NOT NULL, EpochStamp INTEGER NOT NULL,"
    " Stamp INTEGER NOT NULL)";
constexpr const char* WriteRow =
    "INSERT OR REPLACE INTO history.WriteStamp (Id, Epoch, EpochStamp, Stamp) VALUES (1, ?1, ?2, ?3)";

// The epoch this run of the program wrote last, by licence database file; none until it wrote.
class TRunEpochs {
public:
    std::optional<std::int64_t> Of(const std::string& file) {
        std::lock_guard lock(mutex_);
        const auto it = epochs_.find(file);
        return it == epochs_.end() ? std::nullopt : std::optional(it->second);
    }
    void Set(const std::string& file, std::optional<std::int64_t> epoch) {
        std::lock_guard lock(mutex_);
        if (epoch)
            epochs_[file] = *epoch;
        else
            epochs_.erase(file);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::int64_t> epochs_;
};

TRunEpochs& RunEpochs() {
    static TRunEpochs epochs;
    return epochs;
}

// A new epoch: random, from 1 to 2^53 - 1, so that a client keeps it exactly as a number of
// JavaScript too, and so that no two runs (or a history file made anew) give the same one.
std::int64_t NewEpoch() {
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    return static_cast<std::int64_t>(random() % ((std::uint64_t{1} << 53) - 1)) + 1;
}

// This run of the program: a random number of its own.
std::int64_t Run() {
    static const std::int64_t run = NewEpoch();
    return run;
}

// The licence file's change counter, read through the connection's own file handle while it
// holds a lock on the file; none for a file in WAL mode or one that cannot be examined.
std::optional<std::int64_t> ChangeCounter(FireDAC::TFDConnection& connection) noexcept {
    const std::optional<FireDAC::TFDFileStamp> stamp = FireDAC::ReadFileStamp(connection.Handle());
    if (!stamp) return std::nullopt;
    const std::uint8_t* h = stamp->Header + 24;
    return static_cast<std::int64_t>(std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 |
                                     std::uint32_t{h[3]});
}

std::optional<std::int64_t> Integer(const FireDAC::TFDValue& value) {
    const auto* v = std::get_if<std::int64_t>(&value);
    return v ? std::optional(*v) : std::nullopt;
}

struct TRow {
    std::int64_t Epoch = 0;
    std::int64_t EpochStamp = 0; // the licence file's stamp when the epoch began
    std::int64_t Stamp = 0;
};

// The history's row, none when the file has none (or not the table: a history written before it).
std::optional<TRow> ReadRow(FireDAC::TFDConnection& connection) {
    FireDAC::TFDQuery table;
    table.Connection = &connection;
    table.SQL = "SELECT 1 FROM history.sqlite_schema WHERE type = 'table' AND name = 'WriteStamp'";
    table.Open();
    if (table.Data().Rows.empty()) return std::nullopt;
    FireDAC::TFDQuery row;
    row.Connection = &connection;
    row.SQL = "SELECT Epoch, EpochStamp, Stamp FROM history.WriteStamp WHERE Id = 1";
    row.Open();
    if (row.Data().Rows.empty()) return std::nullopt;
    const FireDAC::TFDRow& r = row.Data().Rows[0];
    const std::optional<std::int64_t> epoch = Integer(r[0]), since = Integer(r[1]), stamp = Integer(r[2]);
    if (!epoch || !since || !stamp) return std::nullopt;
    return TRow{*epoch, *since, *stamp};
}

std::string FileOf(FireDAC::TFDConnection& connection) { return connection.Params.Value("Database"); }

} // namespace

void BeginEpoch(const std::string& dataBaseName) noexcept {
    try {
        std::error_code ec;
        const std::string history = ChangeHistory::HistoryFileName(dataBaseName);
        if (!std::filesystem::is_regular_file(dataBaseName, ec) || std::filesystem::file_size(history, ec) == 0 || ec)
            return; // opening would create them
        FireDAC::TFDConnection connection;
        connection.Params.SetValue("DriverID", "SQLite");
        connection.Params.SetValue("Database", dataBaseName);
        connection.BusyTimeout = std::chrono::seconds(1);
        connection.OpenForWriting();
        connection.ExecSQL("ATTACH DATABASE ?1 AS history", {history});
        FireDAC::TFDTransaction transaction = connection.StartTransaction();
        const std::optional<std::int64_t> stamp = ChangeCounter(connection);
        if (!stamp) return;
        connection.ExecSQL(Schema);
        const std::int64_t epoch = NewEpoch();
        connection.ExecSQL(WriteRow, {epoch, *stamp, *stamp});
        transaction.Commit();
        // Only the history was written: the licence file's stamp must be as it was.
        if (ChangeCounter(connection) == stamp) RunEpochs().Set(dataBaseName, epoch);
    } catch (const std::exception&) {
        // The first write begins the epoch.
    }
}

TWrite BeginWrite(FireDAC::TFDConnection& connection) {
    // Read before this transaction writes anything: the file as the last commit left it.
    const std::optional<std::int64_t> before = ChangeCounter(connection);
    connection.ExecSQL(Schema);
    const std::optional<TRow> kept = ReadRow(connection);
    const std::optional<std::int64_t> ours = RunEpochs().Of(FileOf(connection));
    const bool continues = before && kept && ours && kept->Epoch == *ours && kept->Stamp == *before;
    TWrite write;
    write.Epoch = continues ? kept->Epoch : NewEpoch();
    if (!before) {
        // No stamp: nothing can be promised; a row that no stamp matches.
        connection.ExecSQL("DELETE FROM history.WriteStamp");
        return write;
    }
    // Page 1 made part of the commit, whatever else it writes (or leaves as it was): the change
    // counter then goes up by exactly one. The user version is written back as it is.
    FireDAC::TFDQuery version;
    version.Connection = &connection;
    version.SQL = "PRAGMA main.user_version";
    version.Open();
    const std::int64_t userVersion = Integer(version.Data().Rows.at(0).at(0)).value_or(0);
    version.Close();
    connection.ExecSQL("PRAGMA main.user_version = " + std::to_string(userVersion)); // a number we read
    write.Stamp = (*before + 1) & 0xFFFFFFFF;
    connection.ExecSQL(WriteRow, {write.Epoch, continues ? kept->EpochStamp : *before, write.Stamp});
    return write;
}

void Committed(FireDAC::TFDConnection& connection, const TWrite& write) noexcept {
    try {
        const std::optional<std::int64_t> after = write.Stamp != 0 ? ChangeCounter(connection) : std::nullopt;
        // Otherwise the row holds a stamp the file does not have: the next write begins anew.
        RunEpochs().Set(FileOf(connection), after && *after == write.Stamp ? std::optional(write.Epoch) : std::nullopt);
    } catch (...) {
        RunEpochs().Set(FileOf(connection), std::nullopt);
    }
}

TState Read(FireDAC::TFDConnection& connection, ChangeHistory::TChangeHistory& history) {
    // The licence file's shared lock first, kept until the connection closes (exclusive locking
    // mode): the stamp and the history are read with no commit between them. (A writer commits
    // the licence file first; holding its lock, no commit of either file can be under way.)
    connection.Open();
    {
        FireDAC::TFDQuery lock;
        lock.Connection = &connection;
        lock.SQL = "SELECT count(*) FROM main.sqlite_schema";
        lock.Open();
    }
    TState state;
    state.Stamp = ChangeCounter(connection);
    history.AttachForReading();
    std::tie(state.FirstSequence, state.LastSequence) = history.KeptSequences();
    const std::optional<TRow> kept = ReadRow(connection);
    const std::optional<std::int64_t> ours = RunEpochs().Of(FileOf(connection));
    if (state.Stamp && kept && ours && kept->Epoch == *ours && kept->Stamp == *state.Stamp) {
        state.Epoch = kept->Epoch;
        state.EpochStamp = kept->EpochStamp;
    }
    state.Run = Run();
    return state;
}

FireDAC::TFDMemTable DataSetOf(const TState& state) {
    FireDAC::TFDMemTable table;
    for (const char* name : {"FirstSequence", "LastSequence", "Stamp", "Epoch", "EpochStamp", "Run"})
        table.Meta.Columns.push_back(FireDAC::TFDColumn{name, "INTEGER", false, false, true});
    const auto value = [](const std::optional<std::int64_t>& v) {
        return v ? FireDAC::TFDValue(*v) : FireDAC::TFDValue(std::monostate{});
    };
    table.Rows.push_back({state.FirstSequence, state.LastSequence, value(state.Stamp), value(state.Epoch),
                          value(state.EpochStamp), state.Run});
    return table;
}

} // namespace SyncState
