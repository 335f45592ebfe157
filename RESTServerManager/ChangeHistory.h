// ChangeHistory: who changed which row of the licence database when, and the change-set ids
// of the checked write operation, kept in a history database beside the licence database.
//
// The history database is a SQLite file of its own (HistoryFileName), attached to the call's
// connection under the schema name "history"; the licence database's schema is never touched.
// Its two tables:
//
//   ChangeEntry  Seq (never reused), Time (UTC, "2026-12-14T11:03:22.123Z"), UserName,
//                ClientAddress, ChangeSetId (NULL for the plain write operation), TableName,
//                RowKey, Operation ("insert" | "update" | "delete"), OldValues, NewValues:
//                one entry per row written, values as JSON (FireDAC::TFDAppliedRow)
//   ChangeSet    Seq, ChangeSetId (unique), Time, UserName, ClientAddress, Result: the error
//                text of a checked change set ("" when every row was written)
//
// Entries are written on the call's connection inside the call's transaction, so they commit
// and roll back with the rows they describe (SQLite commits the two files atomically). The
// entries and ids older than the retention's days, and all but the newest MaxEntries, are
// dropped by every write call; the newest one always stays, so that Seq (the rowid) is never
// handed out twice. No password or credential is ever stored: the user name and
// client address come from the dispatcher's invocation metadata.
//
// One instance per server methods module, used by its one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FireDAC.h"

namespace ChangeHistory {

// "<folder>/<stem>.history<extension>" of the licence database file ("DBQuarnbase.sdb" gives
// "DBQuarnbase.history.sdb"; a name without extension gets ".history").
std::string HistoryFileName(const std::string& dataBaseName);

// How long entries and change-set ids are kept; 0 turns that limit off.
struct TRetention {
    std::int64_t Days = 365;
    std::int64_t MaxEntries = 1000000;
};

// The retention the settings file gives (HistoryRetentionDays, HistoryMaxEntries).
TRetention ConfiguredRetention();

// The most entries one GetChangeHistory call returns; the caller asks again from the next Seq.
inline constexpr std::int64_t MaxEntriesPerRead = 10000;

// The SQL of the history read: parameters :FirstSequence and :TableName ("" for every table).
extern const char* const ReadSQL;

class TChangeHistory {
public:
    explicit TChangeHistory(FireDAC::TFDConnection& connection) : connection_(connection) {}

    // When false, the plain write operation records nothing (the checked one still keeps its
    // change-set ids). On unless a test or benchmark turns it off.
    bool Enabled = true;

    // Attaches the history database for a write call, creating the file when missing. Must run
    // before the call's transaction starts; opens the connection.
    void AttachForWriting();
    // Attaches it for a read: the existing file, or an empty stand-in in memory when there is
    // none yet (a read never creates or writes the file).
    void AttachForReading();

    // Inside the write transaction: creates the tables when missing and takes the time, user
    // and client address that every entry of this call carries.
    void BeginCall(std::optional<std::string> changeSetId);
    // Records one written row; rows are written some at a time, the rest by Flush.
    void Record(const FireDAC::TFDAppliedRow& row);
    // Writes the rows recorded and not yet written; must run before the transaction commits.
    void Flush();
    // The stored result of a change set applied before, or nullopt.
    std::optional<std::string> StoredResult(const std::string& changeSetId);
    void StoreResult(const std::string& changeSetId, const std::string& result);
    // Drops what the retention no longer keeps.
    void Prune(const TRetention& retention);

private:
    void Attach(const std::string& file);
    bool Attached();

    FireDAC::TFDConnection& connection_;
    FireDAC::TFDValue time_;
    FireDAC::TFDValue user_;
    FireDAC::TFDValue address_;
    FireDAC::TFDValue changeSetId_;
    static constexpr std::size_t EntriesPerStatement = 64;
    static constexpr std::size_t ValuesPerEntry = 5;
    std::size_t pendingEntries_ = 0; // recorded, not yet written
    std::vector<FireDAC::TFDValue> batch_; // the call's values, then those of each pending entry
};

} // namespace ChangeHistory
