// Backup: consistent copies of the licence database together with its change history, taken
// while the service reads and writes.
//
// - TakeBackup writes the pair to target and HistoryFileName(target): each under a temporary
//   name first ("<name>.tmp"), checked with PRAGMA integrity_check, flushed to disk, then
//   renamed, the history first and the database last, so a database under its final name
//   always has its history beside it. A failure removes the temporary files and throws
//   std::runtime_error; nothing is left under a final name.
// - OpenArchive copies the pair into temporary files beside the licence database and returns
//   them as one tar stream (POSIX ustar: the database, then its history when there is one,
//   each under its own file name), read piece by piece and removed once the stream is
//   released. Memory stays bounded whatever the size of the files. Copies left by a process
//   that ended during such a stream are removed at the next start (RemoveInterruptedArchives).
// - TBackupSchedule takes a backup every interval into a folder ("<stem>-YYYYMMDD-HHMMSS" +
//   extension, and its history), keeps the newest `keep` and removes the older ones (with
//   their histories) and temporary files left by an interrupted backup. The first backup is
//   taken at start unless the newest in the folder is younger than the interval; then the
//   monotonic clock times the schedule, so a step of the wall clock neither stops nor hurries
//   it. A backup named more than a minute ahead of the clock (written under a clock that was
//   wrong, or is wrong now) is never taken as recent, is logged at Warning once and is the
//   first removed; the backup just taken is never removed. Failures are logged (tag
//   "TBackupSchedule"), counted and made the event backup.failed (Events.h); the schedule
//   goes on. When no backup has succeeded for
//   twice the interval (counted from the start when none has), a Warning is logged and
//   quarnhub_backup_overdue is 1 until one succeeds.
// - Every backup counts in quarnhub_backups_total{result}; the schedule's last success (or, at
//   start, the recent backup it found) sets quarnhub_backup_last_success_timestamp_seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Backup {

void TakeBackup(const std::string& dataBaseName, const std::string& target);

struct TArchive {
    std::uint64_t Length = 0;
    // Fills the buffer with the next bytes; 0 at the end (or on a read failure before it).
    std::function<std::size_t(char* buffer, std::size_t size)> Read;
};
TArchive OpenArchive(const std::string& dataBaseName);
// Removes the temporary copies OpenArchive makes beside the licence database
// ("<file>.backup-<16 hex digits>.tmp" and ".history.tmp") that a process killed during a
// stream left there. Called at the service's start, before any stream; failures are ignored.
void RemoveInterruptedArchives(const std::string& dataBaseName);

// The ustar header of one member (512 bytes). Sizes up to 8 GiB.
std::string TarHeader(const std::string& name, std::uint64_t size, std::int64_t mtime);

class TBackupSchedule {
public:
    TBackupSchedule(std::string dataBaseName, std::string folder, std::chrono::minutes interval, int keep);
    ~TBackupSchedule(); // stops; a backup under way runs to its end (or its temporary files go)
    TBackupSchedule(const TBackupSchedule&) = delete;
    TBackupSchedule& operator=(const TBackupSchedule&) = delete;

    // Takes one backup now and prunes (also what the schedule's thread does); whether the
    // backup was taken.
    bool RunOnce();

private:
    struct TFound {
        std::string Name;
        std::chrono::sys_seconds Time; // the name's
        bool Ahead = false;            // the name is ahead of the clock
    };
    void Run();
    // The backups in the folder, oldest first (those ahead of the clock first of all).
    std::vector<TFound> Backups();
    // Keeps the newest `keep` (taken, the file just written, newest of all).
    void Prune(const std::string& taken);

    std::string dataBaseName_, folder_;
    std::chrono::minutes interval_;
    int keep_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::set<std::string> warnedAhead_; // names logged as ahead of the clock (the thread's)
    std::thread thread_;
};

} // namespace Backup
