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
// - One computation per key and stamp at a time (Acquire): a caller that finds no kept text,
//   while another caller is computing the same key under an equal stamp, waits for that caller
//   and is given the text it computed instead of computing it again. Both took their stamps
//   under their own shared locks on the file, so the shared text is exactly what the waiter
//   would have read. A caller under another stamp neither waits nor is given that text: it
//   computes its own (one computation per key and stamp).
//   The computing caller ends its computation in one of three ways:
//   - Share(text, keep): the waiters are given text; with keep it is also kept as by Store.
//   - Refuse(): the result turned out not to depend on the file alone (it must not be shared):
//     every waiter computes its own, at the same time, as it would have without waiting.
//   - none of them (the TComputation is destroyed, e.g. by an exception of the computation):
//     the computation failed. Its failure is not handed to the waiters: they look again, and
//     one of them computes for the rest. A failure that every caller meets (a database error)
//     thus reaches each caller as its own error, one caller after the other; a failure of one
//     caller's own (its memory, its connection) costs the others nothing but the wait.
//   A caller waits while it holds its shared lock; the computing caller needs no lock that a
//   waiter holds (it reads under a shared lock of its own), so waiting cannot deadlock as long
//   as a computing caller does not itself call Acquire before it ends its computation.
// - Threads: every operation may be called from any thread (one internal lock). Texts are
//   shared immutable strings; callers copy them out. A TComputation belongs to the caller
//   given it and is ended on any one thread, once.
// - Errors: Find, Store and Acquire do not throw except std::bad_alloc (Acquire also passes on
//   what OnComputing throws, having ended that computation as failed). Share, Refuse and the
//   destruction of a TComputation never throw (a text Share cannot keep for want of memory is
//   still given to the waiters).
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
    struct TFlight;

public:
    using TText = std::shared_ptr<const boost::json::string>;

    // The computation of one key under one stamp by the caller Acquire gave it to (see the
    // contract). Movable; ending it a second time, or ending a moved-from one, has no effect.
    class TComputation {
    public:
        TComputation() = default;
        TComputation(TComputation&& other) noexcept;
        TComputation& operator=(TComputation&& other) noexcept;
        ~TComputation(); // not ended: failed

        // The waiters are given text (null counts as failed); with keep, it is kept as by Store.
        void Share(TText text, bool keep) noexcept;
        // The waiters compute their own.
        void Refuse() noexcept;
        explicit operator bool() const noexcept { return flight_ != nullptr; }

    private:
        friend class TFDResultCache;
        TComputation(TFDResultCache& cache, std::string key, std::shared_ptr<TFlight> flight)
            : cache_(&cache), key_(std::move(key)), flight_(std::move(flight)) {}
        TFDResultCache* cache_ = nullptr;
        std::string key_;
        std::shared_ptr<TFlight> flight_;
    };

    // What Acquire found: a text (kept, or shared by the caller that computed it), or the
    // computation this caller is to do and end; with neither, the caller computes without
    // sharing (a computation it waited for was refused).
    struct TLookup {
        TText Text;
        TComputation Computation;
    };

    explicit TFDResultCache(std::size_t maxBytes, std::size_t maxEntries = 4096);
    TFDResultCache(const TFDResultCache&) = delete;
    TFDResultCache& operator=(const TFDResultCache&) = delete;

    // The process-wide cache of the service: QUARN_RESULT_CACHE_MB MiB (default 32, 0 = off).
    static TFDResultCache& Default();

    // The text kept under key for that stamp, or null.
    TText Find(const std::string& key, const TFDFileStamp& stamp);
    // Keeps text under key for that stamp, replacing what the key held.
    void Store(const std::string& key, const TFDFileStamp& stamp, TText text);
    // Find, waiting for a computation of the same key under an equal stamp by another caller,
    // or else making the caller the one that computes it (see the contract).
    TLookup Acquire(const std::string& key, const TFDFileStamp& stamp);
    void Clear();

    std::size_t MaxBytes() const noexcept { return maxBytes_; }
    // The longest text that Store keeps (longer ones need not be copied for it).
    std::size_t MaxTextBytes() const noexcept { return maxBytes_ / 4; }
    std::size_t Bytes() const;
    std::size_t Count() const;
    std::uint64_t Hits() const;
    std::uint64_t Misses() const;      // looked for and not found (or found stale)
    std::uint64_t SharedTexts() const; // texts given to waiters by the caller that computed them
    std::size_t Waiting() const;       // callers waiting in Acquire now

    // For tests: runs on the thread Acquire makes the computing caller, outside the lock, before
    // Acquire returns. Set it before other threads use the cache.
    std::function<void(const std::string& key)> OnComputing;

private:
    enum class TFlightState { Running, Shared, Refused, Failed };
    struct TFlight {
        TFDFileStamp Stamp;
        TFlightState State = TFlightState::Running;
        TText Text;
    };
    TText FindLocked(const std::string& key, const TFDFileStamp& stamp);
    void StoreLocked(const std::string& key, const TFDFileStamp& stamp, TText text);
    void End(const std::string& key, const std::shared_ptr<TFlight>& flight, TFlightState state, TText text,
             bool keep) noexcept;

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
    // Computations running now, by key (one per key and stamp).
    std::unordered_multimap<std::string, std::shared_ptr<TFlight>> flights_;
    std::condition_variable ended_; // a computation ended
    std::size_t waiting_ = 0;
    std::uint64_t shared_ = 0;
};

} // namespace FireDAC
