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
    const std::size_t bytes = text->size() + key.size() + EntryOverhead;
    std::lock_guard lock(mutex_);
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

} // namespace FireDAC
