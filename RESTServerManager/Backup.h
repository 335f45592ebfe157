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
//   released. Memory stays bounded whatever the size of the files.
// - TBackupSchedule takes a backup every interval into a folder ("<stem>-YYYYMMDD-HHMMSS" +
//   extension, and its history), keeps the newest `keep` and removes the older ones (with
//   their histories) and temporary files left by an interrupted backup. The first backup is
//   taken at start when the newest in the folder is older than the interval. Failures are
//   logged (tag "TBackupSchedule"), counted and made the event backup.failed (Events.h); the
//   schedule goes on.
// - Every backup counts in quarnhub_backups_total{result}; the schedule's last success sets
//   quarnhub_backup_last_success_timestamp_seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Backup {

void TakeBackup(const std::string& dataBaseName, const std::string& target);

struct TArchive {
    std::uint64_t Length = 0;
    // Fills the buffer with the next bytes; 0 at the end (or on a read failure before it).
    std::function<std::size_t(char* buffer, std::size_t size)> Read;
};
TArchive OpenArchive(const std::string& dataBaseName);

// The ustar header of one member (512 bytes). Sizes up to 8 GiB.
std::string TarHeader(const std::string& name, std::uint64_t size, std::int64_t mtime);

class TBackupSchedule {
public:
    TBackupSchedule(std::string dataBaseName, std::string folder, std::chrono::minutes interval, int keep);
    ~TBackupSchedule(); // stops; a backup under way runs to its end (or its temporary files go)
    TBackupSchedule(const TBackupSchedule&) = delete;
    TBackupSchedule& operator=(const TBackupSchedule&) = delete;

    // Takes one backup now and prunes (also what the schedule's thread does).
    void RunOnce();

private:
    void Run();
    std::chrono::system_clock::time_point NewestBackup();
    void Prune();

    std::string dataBaseName_, folder_;
    std::chrono::minutes interval_;
    int keep_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace Backup
