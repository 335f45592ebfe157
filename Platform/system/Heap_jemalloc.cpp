// Heap on jemalloc: its defaults suit a thread per connection (a cache per thread, arenas by
// processor, unused pages returned over about ten seconds); after a burst every arena's unused
// pages go back at once.
//
// One default does not suit: requests from 8 MiB up ("oversize") come from an arena of their
// own that returns their pages as soon as they are freed, so each large read of a steady load
// (a table of 100,000 licences gathers its stored bytes, the compressed stream and the text in
// buffers of 10 to 20 MiB) faulted every page of those buffers in afresh, which cost about as
// much as compressing them. Without that arena large buffers come from the ordinary arenas and
// reuse warm pages like any other; the idle release below still gives them back after a burst.
#include "Heap.h"

#include <string>

#include <jemalloc/jemalloc.h>

// Read by jemalloc when it starts, before main (the MALLOC_CONF environment variable can still
// override it).
extern "C" const char* malloc_conf;
const char* malloc_conf = "oversize_threshold:0";

namespace System {

void TuneHeap() noexcept {}

void ReleaseFreeMemory() noexcept {
    static const std::string purge = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
    mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
}

} // namespace System
