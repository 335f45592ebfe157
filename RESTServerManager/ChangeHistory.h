// ChangeHistory: who changed which row of the licence database when, and the change-set ids
// of the checked write operation, kept in a history database beside the licence database.
//
// The history database is a SQLite file of its own (HistoryFileName), attached to the call's
// connection under the schema name "history"; the licence database's schema is never touched.
// Its tables:
//
//   ChangeCall   CallSeq, Time (UTC, "2026-12-14T11:03:22.123Z"), UserName, ClientAddress,
//                ChangeSetId (NULL for the plain write operation): one per write call that
//                recorded rows
//   ChangeBatch  FirstSeq, LastSeq, CallSeq, TableName, Columns, Entries: the entries of
//                consecutive sequence numbers of one call and table, in a compact binary form
//                over FireDAC.Coding (grammar in docs/wire-format.md), a value of 1 MiB or
//                more deflated when that saves an eighth; read back as ChangeEntry rows, every
//                field checked
//   ChangeSet    Seq, ChangeSetId (unique), Time, UserName, ClientAddress, Result: the error
//                text of a checked change set ("" when every row was written), at most
//                MaxResultBytes (BoundedResult)
//   ChangeEntry  the one row per entry of files written before the batches (kept and read,
//                never written again)
//   WriteStamp   the epoch of the service's writes and the licence database's stamp after the
//                last of them, kept by SyncState (SyncState.h) in the same transactions
//
// A read (PrepareRead) gives the entries as rows of the temporary table ChangeEntry: Seq
// (never reused), Time, UserName, ClientAddress, ChangeSetId, TableName, RowKey, Operation
// ("insert" | "update" | "delete"), OldValues, NewValues, the key and values as JSON objects
// keyed by the table's column names (FireDAC::ValueJSON for each value).
//
// Entries are written on the call's connection inside the call's transaction, once their row
// is kept, so they commit and roll back with the rows they describe (SQLite commits the two
// files together through a super-journal, both being at synchronous Full). Batches of calls
// older than the retention's days, and those holding only entries older than the newest
// MaxEntries, are dropped by every write call; the newest batch always stays, so that no Seq
// is handed out twice. The age is judged by the wall clock, but never ahead of the monotonic
// clock's reckoning since the program started (plus a margin): a step of the wall clock drops
// nothing the retention keeps, and is logged at Warning with its size. Change-set ids are kept
// by the same days (their own count bound aside), whatever the entries' pruning does. No password or credential is ever stored: the user name and client
// address come from the dispatcher's invocation metadata.
//
// One instance per server methods module, used by its one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FireDAC.h"

namespace ChangeHistory {

// "<folder>/<stem>.history<extension>" of the licence database file ("DBQuarnbase.sdb" gives
// "DBQuarnbase.history.sdb"; a name without extension gets ".history").
std::string HistoryFileName(const std::string& dataBaseName);

// The times the history (and the accounts and events kept beside it) writes: UTC with
// milliseconds, "2027-01-03T21:54:36.123Z"; the text sorts as the times do.
std::string TimeText(std::chrono::system_clock::time_point t);

// At start, before any call: deletes the journals and super-journals beside the licence
// database and its history that a crash left and SQLite no longer needs (empty or zeroed
// journals, super-journals no journal names: FireDAC's RemoveStaleJournals, under the write
// lock of both files). Returns the files deleted; none when the database is missing or its
// lock is not had within a second (another program writing: the files wait for the next start).
std::vector<std::string> RemoveStaleJournals(const std::string& dataBaseName);

// How long entries and change-set ids are kept; 0 turns that limit off.
struct TRetention {
    std::int64_t Days = 365;
    std::int64_t MaxEntries = 1000000;
};

// The retention the settings file gives (HistoryRetentionDays, HistoryMaxEntries).
TRetention ConfiguredRetention();

// The most entries one GetChangeHistory call returns; the caller asks again from the next Seq.
inline constexpr std::int64_t MaxEntriesPerRead = 10000;

// The most a change-set id's result (its row errors) takes: the checked operation answers and
// keeps BoundedResult of its error text, so that a retry answers exactly as the first call.
inline constexpr std::size_t MaxResultBytes = 64 * 1024;
// The whole row errors (each ends with CR LF) that fit in MaxResultBytes, then, when some do
// not, one more line "EFDException N more row errors not shown (M bytes in all)".
std::string BoundedResult(std::string errors);

// What a change-set id keeps: its error text, and whether a row of it was refused for having
// changed since it was read. The file keeps the text only (as files written before did): the
// conflict is told from it, by the data layer's text of a conflict's entry.
struct TStoredResult {
    std::string Errors;
    bool Conflict = false;
};

// The tables whose rows the history records, in their own spelling.
// The personal accounts and their tokens (Accounts.h) come last: their changes are recorded too.
inline constexpr const char* RecordedTables[] = {"License", "LicenseStat", "Settings",    "Product",
                                                 "Company", "Account",     "AccountToken"};

// The SQL of the history read, over the rows PrepareRead made: parameters :FirstSequence and
// :TableName ("" for every table).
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
    std::optional<TStoredResult> StoredResult(const std::string& changeSetId);
    void StoreResult(const std::string& changeSetId, const std::string& result);
    // After BeginCall, inside the transaction: drops what the retention no longer keeps.
    // Returns the number of entries dropped.
    std::uint64_t Prune(const TRetention& retention);

    // After AttachForReading: fills the temporary table ChangeEntry with the entries from
    // firstSequence on (at most MaxEntriesPerRead), of the table named (any when empty; one of
    // RecordedTables, letter case ignored, else EFDException naming them). Works on a file of
    // any form: batches, the earlier one row per entry, or both.
    void PrepareRead(std::int64_t firstSequence, const std::string& tableName);

    // After AttachForReading (or inside a write call): the Seq of the oldest and of the newest
    // entry kept, {0, 0} when there is none.
    std::pair<std::int64_t, std::int64_t> KeptSequences();

private:
    void Attach(const std::string& file);
    bool Attached();
    bool HasTable(const char* name);
    void WriteBatch();

    FireDAC::TFDConnection& connection_;
    FireDAC::TFDValue time_;
    FireDAC::TFDValue user_;
    FireDAC::TFDValue address_;
    FireDAC::TFDValue changeSetId_;
    std::int64_t nextSeq_ = 1;     // of the next entry recorded
    std::int64_t callSeq_ = 0;     // of this call's ChangeCall row, 0 until it is written
    std::int64_t OldestSequence(); // of the entries kept; 0 when none
    bool older_ = false;           // the file holds a ChangeEntry table of one row per entry
    // The batch being recorded: one table, consecutive entries.
    static constexpr std::size_t MaxBatchEntries = 256;
    static constexpr std::size_t MaxBatchBytes = 256 * 1024;
    std::string batchTable_;
    std::vector<std::string> batchColumns_;
    const std::vector<std::string>* batchColumnsOf_ = nullptr; // where the last row's names were
    std::size_t batchEntries_ = 0;
    FireDAC::TFDValue entries_ = FireDAC::TBytes{}; // the batch's entries, encoded
    // The large values of the entries, not copied into entries_: their bytes belong at those
    // positions of it, in order. Each is a value's own bytes (valid while Record runs only,
    // which then writes the batch at once) or a piece of a value's deflated form, held in
    // deflated_ (a deque: its pieces never move).
    std::vector<std::pair<std::size_t, std::string_view>> large_;
    std::deque<std::string> deflated_;
};

} // namespace ChangeHistory
