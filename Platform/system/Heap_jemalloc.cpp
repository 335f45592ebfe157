// Heap on jemalloc: its defaults suit a thread per connection (a cache per thread, unused pages
// returned over about ten seconds); after a burst every arena's unused pages go back at once.
//
// Two defaults do not suit:
// - Requests from 8 MiB up ("oversize") come from an arena of their own that returns their
//   pages as soon as they are freed, so each large read of a steady load (a table of 100,000
//   licences gathers its stored bytes, the compressed stream and the text in buffers of 10 to
//   20 MiB) faulted every page of those buffers in afresh, which cost about as much as
//   compressing them. Without that arena large buffers come from the ordinary arenas and reuse
//   warm pages like any other; the idle release below still gives them back after a burst.
//   jemalloc makes its first arena before it reads this setting, so that arena keeps the
//   eager return from 8 MiB up; TuneHeap gives it the others' (none).
// - Four arenas per processor (60 on 15 processors). A thread keeps the arena it was given, and an arena keeps the
//   pages its threads freed for reuse by its own threads only. A burst of calls runs on as many
//   threads as there are calls, spread over all the arenas, so each arena kept a reader's
//   buffers: a burst of 100 readers of a table of 10,000 licences (each sends its own copy of
//   the 1.3 MB transfer text) held about 80 buffers of 1.5 MiB at its peak where at most 32
//   calls run at once. With four arenas in all the threads of a burst share them and reuse each
//   other's buffers. A buffer reused by another thread, on another processor, is slower to
//   fill: eight readers of a large table at once cost 2-5 % more processor time per call than
//   with the default (their requests per second the same within the noise); with eight
//   arenas about half that, but a burst peaked up to 100 MiB above idle where four stay below
//   90. Small requests come from each thread's own cache and hardly meet in an arena. One
//   arena for every buffer from 1 MiB up (jemalloc's oversize arena, kept warm) left a burst
//   lower still, but eight readers paid 6-9 % more processor time per call.
#include "Heap.h"

#include <cstddef>
#include <limits>
#include <string>

#include <jemalloc/jemalloc.h>

// Read by jemalloc when it starts, before main (the MALLOC_CONF environment variable can still
// override it).
extern "C" const char* malloc_conf;
const char* malloc_conf = "oversize_threshold:0,narenas:4";

namespace System {

void TuneHeap() noexcept {
    std::size_t threshold = 0;
    std::size_t size = sizeof(threshold);
    if (mallctl("opt.oversize_threshold", &threshold, &size, nullptr, 0) != 0 || threshold != 0) return;
    std::size_t never = std::numeric_limits<std::size_t>::max();
    mallctl("arena.0.oversize_threshold", nullptr, nullptr, &never, sizeof(never));
}

void ReleaseFreeMemory() noexcept {
    static const std::string purge = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
    mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
}

} // namespace System
