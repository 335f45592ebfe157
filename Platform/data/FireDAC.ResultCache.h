// FireDAC.ResultCache: transfer texts of query results kept for reuse while their database file
// provably has not changed.
//
// Contract
// - A result is kept under a key (database file, SQL text, parameter values) together with the
//   stamp of the file it was read from. It is handed out again only for a key read under an
//   equal stamp; an entry found with another stamp is dropped.
// - The stamp (TFDFileStamp) is taken by ReadFileStamp on the reading connection while that
//   connection holds its shared lock (in exclusive locking mode the lock of its first read is
//   kept until it closes), so no writer can be part-way through the file. It holds the file's
//   identity (device and inode, checked to be the file the connection has open), size,
//   modification and status-change times, and the whole 100-byte database header, whose change
//   counter every committing writer in rollback-journal mode increments. A file in WAL mode
//   (whose commits do not reach the header) or one that cannot be examined yields no stamp:
//   nothing is kept or reused for it.
// - Bounded: at most MaxBytes of texts (with their keys) and MaxEntries entries; the least
//   recently used entries are dropped first; a text larger than a quarter of MaxBytes is not
//   kept. MaxBytes 0 keeps nothing.
// - Threads: every operation may be called from any thread (one internal lock). Texts are
//   shared immutable strings; callers copy them out.
// - Errors: Find and Store do not throw except std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/json/string.hpp>

struct sqlite3;

namespace FireDAC {

struct TFDFileStamp {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::int64_t Size = 0;
    std::int64_t ModifiedNs = 0;
    std::int64_t ChangedNs = 0;
    std::uint8_t Header[100] = {};

    bool operator==(const TFDFileStamp&) const = default;
};

// The stamp of the main database file of db, or nothing when it cannot be proved current (see
// the contract). Call it only while the connection holds its lock on the file. Never throws.
std::optional<TFDFileStamp> ReadFileStamp(sqlite3* db) noexcept;

class TFDResultCache {
public:
    using TText = std::shared_ptr<const boost::json::string>;

    explicit TFDResultCache(std::size_t maxBytes, std::size_t maxEntries = 4096);
    TFDResultCache(const TFDResultCache&) = delete;
    TFDResultCache& operator=(const TFDResultCache&) = delete;

    // The process-wide cache of the service: QUARN_RESULT_CACHE_MB MiB (default 32, 0 = off).
    static TFDResultCache& Default();

    // The text kept under key for that stamp, or null.
    TText Find(const std::string& key, const TFDFileStamp& stamp);
    // Keeps text under key for that stamp, replacing what the key held.
    void Store(const std::string& key, const TFDFileStamp& stamp, TText text);
    void Clear();

    std::size_t MaxBytes() const noexcept { return maxBytes_; }
    // The longest text that Store keeps (longer ones need not be copied for it).
    std::size_t MaxTextBytes() const noexcept { return maxBytes_ / 4; }
    std::size_t Bytes() const;
    std::size_t Count() const;
    std::uint64_t Hits() const;
    std::uint64_t Misses() const; // looked for and not found (or found stale)

private:
    struct TEntry {
        std::string Key;
        TFDFileStamp Stamp;
        TText Text;
        std::size_t Bytes;
    };
    using TList = std::list<TEntry>; // most recently used first
    void EraseLocked(TList::iterator it);

    const std::size_t maxBytes_;
    const std::size_t maxEntries_;
    mutable std::mutex mutex_;
    TList entries_;
    std::unordered_map<std::string, TList::iterator> index_;
    std::size_t bytes_ = 0;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
};

} // namespace FireDAC
