// SyncState: whether a client's copy of the licence database can be brought up to date from the
// change history alone, told exactly.
//
// The licence database's stamp is SQLite's file change counter (the header's bytes 24 to 27).
// In rollback-journal mode, which every connection of the service sets (journal_mode =
// Delete), every connection of any program that commits a change to the file increments it;
// a connection in exclusive locking mode does so once for as long as it keeps its lock, and
// since nobody else can read or write the file meanwhile, that is once for every span in which
// others could have seen a change. A file in WAL mode does not keep it up: then there is no
// stamp. (PRAGMA data_version would tell the same only to one connection held open, and a
// connection of ours held open would keep its lock in exclusive locking mode.)
//
// The history file keeps one row, WriteStamp (Id 1, Epoch, EpochStamp, Stamp): the epoch of
// the service's writes, the licence file's stamp when it began and just after the last of them. Each recording write
// transaction (BeginWrite) reads the stamp before it writes; when it is not the one kept, or
// the row was written by another run of the program (a restart, another process, a restored
// backup), something wrote the file that the history does not hold, and the write begins a new
// epoch (a random number); so does the start of each run (BeginEpoch). It makes sure its own commit changes the licence file (it rewrites
// the header's user version with the value it has, which dirties page 1), so that the stamp
// after the commit is exactly the one before plus one, and keeps that in the row, committed
// with the history's entries. After the commit, still holding the file's exclusive lock, it
// checks the stamp (Committed); only then does this run of the program take the epoch as its
// own.
//
// GetSyncState's read (Read) takes the licence file's shared lock first and keeps it (exclusive
// locking mode), reads the stamp, then the history's row and sequences: no commit can fall in
// between. It names the epoch only when the row is this run's and its stamp is the file's:
// every write to the file since the epoch began is then in the history. A copy read while no
// epoch was named (another program had written since the service last did) is at the stamp
// the next epoch begins with when nothing else wrote in between; within one run (a restart
// may follow a restore) that tells it exactly.
//
// Functions run on the calling module's thread; the run's epochs (by database file) are shared
// by the process's calls under a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ChangeHistory.h"
#include "FireDAC.h"

namespace SyncState {

struct TState {
    std::int64_t FirstSequence = 0; // the oldest entry kept; 0 when none
    std::int64_t LastSequence = 0;  // the newest entry; 0 when none
    // The licence file's change counter now; none when it cannot be read (a file in WAL mode).
    std::optional<std::int64_t> Stamp;
    // None when the file may hold writes the history does not (or there is no stamp).
    std::optional<std::int64_t> Epoch;
    // The stamp the file had when the epoch began (with Epoch): a copy read at it in this run,
    // while no epoch was named, is covered by the epoch's entries too.
    std::optional<std::int64_t> EpochStamp;
    std::int64_t Run = 0; // this run of the program (random, new at each start)
};

// What a write transaction noted, for Committed.
struct TWrite {
    std::int64_t Epoch = 0;
    std::int64_t Stamp = 0; // expected after the commit; 0 when there was no stamp to read
};

// At start, before any call: begins this run's epoch when the licence database and its history
// file exist (a write to the history alone, which leaves the licence file's stamp as it is),
// so that copies read before the run's first write can be followed too. Does nothing when the
// files are missing or not had within a second (the first write begins the epoch then). Never
// throws.
void BeginEpoch(const std::string& dataBaseName) noexcept;

// Inside a recording write transaction of connection, with the history attached and its tables
// made (ChangeHistory's BeginCall), before the transaction writes anything else.
TWrite BeginWrite(FireDAC::TFDConnection& connection);

// Right after that transaction committed, before the connection closes (it still holds the
// exclusive lock of the licence file). Never throws.
void Committed(FireDAC::TFDConnection& connection, const TWrite& write) noexcept;

// The state as GetSyncState answers it; opens the connection and attaches the history for
// reading.
TState Read(FireDAC::TFDConnection& connection, ChangeHistory::TChangeHistory& history);

// The one-row data set of a state: FirstSequence, LastSequence, Stamp, Epoch, EpochStamp (NULL
// when none) and Run.
FireDAC::TFDMemTable DataSetOf(const TState& state);

} // namespace SyncState
