// Heap: the memory allocator the service program runs on, tuned for a thread per connection,
// and giving memory back after a burst of calls.
//
// One implementation per allocator, chosen when the program is linked (see this folder's
// CMakeLists.txt):
// - Heap_jemalloc.cpp (Linux): jemalloc (Debian's libjemalloc). With a thread per connection
//   the C library's heap had the threads queue on its heap locks and merge its free lists on
//   large requests; jemalloc's per-thread caches and arenas cost about a sixth less CPU per
//   small call. Tuned there: four arenas in all, so that the threads of a burst share them and
//   reuse each other's freed buffers, and no arena giving large free ranges back at once, so
//   that large reads reuse warm pages. Measured with bench/fast-load.py's burst (100
//   simultaneous GetLicenses of 10,000 licences on a fresh service; 15 processors, a machine
//   shared with other work, the program before and after taking turns in one run): jemalloc's
//   default of four arenas per processor peaked 111-125 MiB above idle, four arenas in all
//   71-91 MiB (50-91 MiB over some 30 bursts in all; with every page freed at once instead,
//   48-63 MiB: the rest is the burst's own replies); idle 14.5-14.8 MiB either way. The read
//   benchmarks' requests per second stay within their noise; eight simultaneous readers of a
//   large table take 2-5 % more processor time per call (Heap_jemalloc.cpp says why).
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
