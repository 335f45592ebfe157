// Heap on the C library's allocator (glibc).
//
// Every HTTP connection runs on a thread of its own, which allocates from one of the C
// library's heaps (arenas). By default a heap gives its free top back to the system once it
// exceeds 128 KiB, so nearly every connection would return the pages of the last one and fault
// them in again. A fixed threshold of 8 MiB keeps that much warm per heap instead (enough for
// the buffers of a large table); blocks from 4 MiB up get mappings of their own, returned when
// freed. A heap's free top is not given back by malloc_trim (except the first heap's), so after
// a burst each further heap keeps up to the threshold: the number of heaps is bounded. Two per
// processor: a thread takes its heap when it starts and keeps it until it ends, so with one
// heap per processor the threads running at a moment often share one and queue on its lock.
#include "Heap.h"

#include <algorithm>

#include <malloc.h>
#include <unistd.h>

namespace System {

void TuneHeap() noexcept {
    const long processors = std::max(2L, sysconf(_SC_NPROCESSORS_ONLN));
    mallopt(M_ARENA_MAX, static_cast<int>(std::min(2 * processors, 64L)));
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

void ReleaseFreeMemory() noexcept { malloc_trim(0); }

} // namespace System
