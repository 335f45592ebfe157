// ReadFileStamp on POSIX systems: stat() of the path, checked against the file the connection
// has open, and the header read through the connection's own file handle.
//
// The header is read through SQLite's handle on purpose: opening and closing a descriptor of
// our own on the database file would drop every POSIX lock this process holds on it, SQLite's
// included.
#include "FireDAC.ResultCache.h"

#include <sys/stat.h>

#include <sqlite3.h>

namespace FireDAC {

namespace {

// True when the path still names the file the connection has open (same inode).
bool StillInPlace(sqlite3* db) noexcept {
    int moved = 1;
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved == 0;
}

std::int64_t Nanoseconds(const timespec& t) noexcept {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

std::optional<TFDFileStamp> ReadFileStamp(sqlite3* db) noexcept {
    if (db == nullptr) return std::nullopt;
    const char* path = sqlite3_db_filename(db, "main");
    if (path == nullptr || *path == '\0') return std::nullopt; // temporary or in-memory database
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr)
        return std::nullopt;

    TFDFileStamp stamp;
    if (file->pMethods->xRead(file, stamp.Header, sizeof stamp.Header, 0) != SQLITE_OK) return std::nullopt;
    // Bytes 18 and 19: file format write and read versions, 1 = rollback journal, 2 = WAL. In
    // WAL mode commits go to the log first and the header's change counter is not kept up.
    if (stamp.Header[18] != 1 || stamp.Header[19] != 1) return std::nullopt;
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return std::nullopt;

    struct stat st {};
    if (::stat(path, &st) != 0) return std::nullopt;
    // The stat must be of the open file: the path still names it afterwards, with its size.
    // (One look afterwards is enough: a file put in place before the stat is seen by it, and
    // the open file's header and size were read through its own handle.)
    if (!StillInPlace(db) || static_cast<std::int64_t>(st.st_size) != size) return std::nullopt;
    stamp.Device = static_cast<std::uint64_t>(st.st_dev);
    stamp.Inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.Size = size;
    stamp.ModifiedNs = Nanoseconds(st.st_mtim);
    stamp.ChangedNs = Nanoseconds(st.st_ctim);
    return stamp;
}

} // namespace FireDAC
