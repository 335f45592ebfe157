// FireDAC.Backup: online copies of SQLite databases (our stand-in for TFDSQLiteBackup).
//
// Contract
// - BackupDatabases copies a group of database files that belong together (the licence
//   database and its change history) as one committed state of the group: it opens the first
//   source read-only, attaches the others, starts one read transaction over all of them and
//   copies each with SQLite's backup API inside it. Writers of the sources may run meanwhile;
//   their commits wait (for their busy timeout) until the copy is done, and the copies show
//   every commit before it and none after it. A source that does not exist is skipped (except
//   the first, which must exist).
// - Each target is written under its own name, which must not exist or is replaced; SQLite
//   syncs it at the end of the copy (synchronous Full). Memory stays bounded by SQLite's page
//   caches whatever the size of the files.
// - IntegrityCheck opens a file read-only and runs PRAGMA integrity_check: "ok" or the first
//   problem reported.
// - PublishBackup ends a backup written under temporary names: every copy present is checked
//   (IntegrityCheck; a damaged one is an EFDException "the copy of <final> is damaged: ...")
//   and flushed to disk, then renamed to its final name, the last copy first, so that the first
//   (the database) under its final name always has the others beside it; a final name whose
//   copy is absent is removed; the folder is flushed at the end. On any failure every
//   temporary file is removed and the error goes on (std::filesystem_error or
//   std::system_error for the file system); nothing is left under a final name.
// - Failures: EFDException with SQLite's message, naming the file. Any thread; no shared state.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace FireDAC {

struct TFDBackupFile {
    std::string Source;
    std::string Target;
    bool Copied = false; // set by BackupDatabases
};

void BackupDatabases(std::vector<TFDBackupFile>& files, std::chrono::milliseconds busyTimeout);

std::string IntegrityCheck(const std::string& file);

struct TBackupCopy {
    std::string Temporary;
    std::string Final;
    bool Present = true; // false: no copy was made (a database without its history)
};

void PublishBackup(const std::vector<TBackupCopy>& copies);

} // namespace FireDAC
