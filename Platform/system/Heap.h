// Heap: the memory allocator the service program runs on, tuned for a thread per connection,
// and giving memory back after a burst of calls.
//
// One implementation per allocator, chosen when the program is linked (see this folder's
// CMakeLists.txt):
// - Heap_jemalloc.cpp (Linux): jemalloc (Debian's libjemalloc). With a thread per connection
//   the C library's heap had the threads queue on its heap locks and merge its free lists on
//   large requests; jemalloc's per-thread caches and arenas cost about a sixth less CPU per
//   small call.
// - Heap_glibc.cpp (Linux builds with sanitizers, which bring their own allocator): the C
//   library's heap with fixed thresholds.
// - Heap_windows.cpp: the Windows heap; nothing to tune or give back.
//
// Contract
// - TuneHeap(): once at program start, before any other thread. Never fails: a setting the
//   allocator refuses stays at its default.
// - ReleaseFreeMemory(): any thread, any time. Gives the pages of memory that is free back to the
//   system (they are faulted in again when used); costs a moment, so it is for a quiet time
//   after a burst, not for between calls. Never fails.
#pragma once

namespace System {

void TuneHeap() noexcept;
void ReleaseFreeMemory() noexcept;

} // namespace System
