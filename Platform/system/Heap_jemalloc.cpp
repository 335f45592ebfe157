// Heap on jemalloc: its defaults suit a thread per connection (a cache per thread, arenas by
// processor, unused pages returned over about ten seconds); after a burst every arena's unused
// pages go back at once.
#include "Heap.h"

#include <string>

#include <jemalloc/jemalloc.h>

namespace System {

void TuneHeap() noexcept {}

void ReleaseFreeMemory() noexcept {
    static const std::string purge = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
    mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
}

} // namespace System
