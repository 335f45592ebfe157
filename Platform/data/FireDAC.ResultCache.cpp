// The bounded cache of transfer texts (least recently used first out).
#include "FireDAC.ResultCache.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace FireDAC {

namespace {

// Bookkeeping per entry besides key and text: list node, index node, stamp.
constexpr std::size_t EntryOverhead = 256;

std::size_t ConfiguredBytes() {
    constexpr std::size_t DefaultMiB = 32;
    const char* text = std::getenv("QUARN_RESULT_CACHE_MB");
    if (text == nullptr) return DefaultMiB << 20;
    const std::string_view s(text);
    std::size_t mib = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mib);
    if (ec != std::errc() || ptr != s.data() + s.size() || mib > (std::size_t{1} << 20)) return DefaultMiB << 20;
    return mib << 20;
}

} // namespace

TFDResultCache::TFDResultCache(std::size_t maxBytes, std::size_t maxEntries)
    : maxBytes_(maxBytes), maxEntries_(maxEntries) {}

TFDResultCache& TFDResultCache::Default() {
    static TFDResultCache cache(ConfiguredBytes());
    return cache;
}

TFDResultCache::TText TFDResultCache::Find(const std::string& key, const TFDFileStamp& stamp) {
    std::lock_guard lock(mutex_);
    return FindLocked(key, stamp);
}

TFDResultCache::TText TFDResultCache::FindLocked(const std::string& key, const TFDFileStamp& stamp) {
    const auto it = index_.find(key);
    if (it == index_.end()) return ++misses_, nullptr;
    if (!(it->second->Stamp == stamp)) {
        EraseLocked(it->second); // the file has changed since: the text is of no further use
        return ++misses_, nullptr;
    }
    entries_.splice(entries_.begin(), entries_, it->second);
    ++hits_;
    return it->second->Text;
}

void TFDResultCache::Store(const std::string& key, const TFDFileStamp& stamp, TText text) {
    if (!text) return;
    std::lock_guard lock(mutex_);
    StoreLocked(key, stamp, std::move(text));
}

void TFDResultCache::StoreLocked(const std::string& key, const TFDFileStamp& stamp, TText text) {
    const std::size_t bytes = text->size() + key.size() + EntryOverhead;
    if (const auto it = index_.find(key); it != index_.end()) EraseLocked(it->second);
    if (maxEntries_ == 0 || bytes > maxBytes_ / 4) return;
    while (!entries_.empty() && (bytes_ + bytes > maxBytes_ || entries_.size() >= maxEntries_))
        EraseLocked(std::prev(entries_.end()));
    entries_.push_front(TEntry{key, stamp, std::move(text), bytes});
    try {
        index_.emplace(key, entries_.begin());
    } catch (...) {
        entries_.pop_front();
        throw;
    }
    bytes_ += bytes;
}

TFDResultCache::TLookup TFDResultCache::Acquire(const std::string& key, const TFDFileStamp& stamp) {
    std::unique_lock lock(mutex_);
    bool counted = false;
    for (;;) {
        // Counted once per call: a second look (the computation waited for failed) is the same
        // lookup.
        if (counted) {
            if (const auto it = index_.find(key); it != index_.end() && it->second->Stamp == stamp) {
                entries_.splice(entries_.begin(), entries_, it->second);
                return TLookup{it->second->Text, {}};
            }
        } else if (TText kept = FindLocked(key, stamp)) {
            return TLookup{std::move(kept), {}};
        }
        counted = true;

        std::shared_ptr<TFlight> flight;
        for (auto [it, end] = flights_.equal_range(key); it != end; ++it)
            if (it->second->Stamp == stamp) flight = it->second;
        if (!flight) {
            flight = std::make_shared<TFlight>();
            flight->Stamp = stamp;
            std::string ownKey = key;
            flights_.emplace(key, flight);
            // From here on the flight is ended by the computation, also when what follows throws.
            TComputation computation(*this, std::move(ownKey), flight);
            lock.unlock();
            if (OnComputing) OnComputing(key);
            return TLookup{nullptr, std::move(computation)};
        }

        ++waiting_;
        ended_.wait(lock, [&] { return flight->State != TFlightState::Running; });
        --waiting_;
        switch (flight->State) {
        case TFlightState::Shared: ++shared_; return TLookup{flight->Text, {}};
        case TFlightState::Refused: return TLookup{};
        default: break; // failed: look again
        }
    }
}

void TFDResultCache::End(const std::string& key, const std::shared_ptr<TFlight>& flight, TFlightState state, TText text,
                         bool keep) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (keep) {
            try {
                StoreLocked(key, flight->Stamp, text);
            } catch (...) {
                // Not kept; the waiters are still given the text.
            }
        }
        for (auto [it, end] = flights_.equal_range(key); it != end; ++it)
            if (it->second == flight) {
                flights_.erase(it);
                break;
            }
        flight->State = state;
        flight->Text = std::move(text);
    }
    ended_.notify_all();
}

TFDResultCache::TComputation::TComputation(TComputation&& other) noexcept
    : cache_(other.cache_), key_(std::move(other.key_)), flight_(std::move(other.flight_)) {
    other.flight_.reset();
}

TFDResultCache::TComputation& TFDResultCache::TComputation::operator=(TComputation&& other) noexcept {
    if (this != &other) {
        if (flight_) cache_->End(key_, flight_, TFlightState::Failed, nullptr, false);
        cache_ = other.cache_;
        key_ = std::move(other.key_);
        flight_ = std::move(other.flight_);
        other.flight_.reset();
    }
    return *this;
}

TFDResultCache::TComputation::~TComputation() {
    if (flight_) cache_->End(key_, flight_, TFlightState::Failed, nullptr, false);
}

void TFDResultCache::TComputation::Share(TText text, bool keep) noexcept {
    if (!flight_) return;
    const std::shared_ptr<TFlight> flight = std::move(flight_);
    flight_.reset();
    if (text)
        cache_->End(key_, flight, TFlightState::Shared, std::move(text), keep);
    else
        cache_->End(key_, flight, TFlightState::Failed, nullptr, false);
}

void TFDResultCache::TComputation::Refuse() noexcept {
    if (!flight_) return;
    const std::shared_ptr<TFlight> flight = std::move(flight_);
    flight_.reset();
    cache_->End(key_, flight, TFlightState::Refused, nullptr, false);
}

void TFDResultCache::EraseLocked(TList::iterator it) {
    bytes_ -= it->Bytes;
    index_.erase(it->Key);
    entries_.erase(it);
}

void TFDResultCache::Clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    entries_.clear();
    bytes_ = 0;
}

std::size_t TFDResultCache::Bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t TFDResultCache::Count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t TFDResultCache::Hits() const {
    std::lock_guard lock(mutex_);
    return hits_;
}

std::uint64_t TFDResultCache::Misses() const {
    std::lock_guard lock(mutex_);
    return misses_;
}

std::uint64_t TFDResultCache::SharedTexts() const {
    std::lock_guard lock(mutex_);
    return shared_;
}

std::size_t TFDResultCache::Waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

} // namespace FireDAC
