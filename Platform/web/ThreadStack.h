// ThreadStack: stacks for the HTTP server's connection threads, kept for reuse from one thread
// to the next. One file per platform behind this header (ThreadStack_posix.cpp,
// ThreadStack_windows.cpp). Used by ConnectionPool.cpp only.
//
// Why: a thread per connection means a thread start and exit per call. With stacks of its own
// the C library (glibc) tells the kernel on every thread exit that the stack's pages are unused
// (madvise), and unmaps stacks beyond its cache; in a process with many threads each of these
// makes the kernel flush the address translations of every processor, and the next thread
// faults the pages in again. It leaves a stack the program hands it alone, so the server keeps
// its own.
//
// Contract
// - Take(bytes) hands out a stack of at least bytes (rounded up to whole pages) with an
//   inaccessible guard page below it: a kept one of that size, or a new mapping. A TStack with
//   no Base means "none": the platform keeps thread stacks itself (Windows), the build runs
//   under ThreadSanitizer, or the mapping failed; the caller then lets the C library give the
//   thread a stack of that size.
// - Give(stack) takes back a stack handed out by Take whose thread has been joined (never one a
//   thread may still run on). Up to KeepLimit stacks are kept; more are unmapped. Giving a
//   TStack with no Base does nothing.
// - Release() gives the pages of the kept stacks back to the system (they stay mapped and are
//   faulted in anew by the next thread): for a quiet moment after a burst, not between calls.
// - Kept() is the number of stacks kept. The pool unmaps what it keeps when destroyed.
// - Threads: every member may be called from any thread (one internal lock). Nothing throws.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace Web {

struct TStack {
    void* Base = nullptr;  // lowest usable address (above the guard page)
    std::size_t Bytes = 0; // usable bytes
};

class TStackPool {
public:
    static constexpr std::size_t KeepLimit = 128;

    TStackPool() = default;
    ~TStackPool();
    TStackPool(const TStackPool&) = delete;
    TStackPool& operator=(const TStackPool&) = delete;

    TStack Take(std::size_t bytes) noexcept;
    void Give(TStack stack) noexcept;
    void Release() noexcept;
    std::size_t Kept() const noexcept;

private:
    mutable std::mutex mutex_;
    std::vector<TStack> kept_;
};

} // namespace Web
