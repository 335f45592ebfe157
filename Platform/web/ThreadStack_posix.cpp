/*
 * Maps stacks and recycles them: Take hands one to a new thread, and Give puts it back in the
 * list, or unmaps it, once that thread is joined. Each mapping is one guard page followed by the
 * usable bytes, and TStack describes only the latter. The list is guarded by mutex_, while mapping
 * and unmapping in Take and Give run outside it.
 */
#include "ThreadStack.h"

#include <sys/mman.h>
#include <unistd.h>

namespace Web {

namespace {

std::size_t PageSize() noexcept {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Base lies one page above the start of the mapping, so the guard page is added back on both
// values.
void Unmap(const TStack& stack) noexcept {
    const std::size_t page = PageSize();
    munmap(static_cast<char*>(stack.Base) - page, stack.Bytes + page);
}

} // namespace

TStackPool::~TStackPool() {
    for (const TStack& stack : kept_) Unmap(stack);
}

TStack TStackPool::Take(std::size_t bytes) noexcept {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps a large state in every thread's stack area and enlarges the stacks
    // it is asked for; it cannot enlarge one handed to it.
    return {};
#endif
    const std::size_t page = PageSize();
    // With 4096-byte pages, 10000 becomes 12288 and 8192 stays as it is.
    bytes = (bytes + page - 1) / page * page;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Searched from the back, so the stack given last, whose pages are likeliest still in
        // memory, goes out first.
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
            if (it->Bytes != bytes) continue;
            const TStack stack = *it;
            kept_.erase(std::next(it).base());
            return stack;
        }
    }
    void* mapped = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return {};
    // Stacks grow downwards, so an overflow faults on this lowest page instead of overwriting a
    // neighbouring mapping.
    if (mprotect(mapped, page, PROT_NONE) != 0) {
        munmap(mapped, bytes + page);
        return {};
    }
    return TStack{static_cast<char*>(mapped) + page, bytes};
}

void TStackPool::Give(TStack stack) noexcept {
    if (!stack.Base) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (kept_.size() < KeepLimit) {
            try {
                kept_.push_back(stack);
                return;
            } catch (...) {
                // No room to keep it: unmapped below.
            }
        }
    }
    Unmap(stack);
}

void TStackPool::Release() noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    // Done under the lock, so that no stack is handed to a thread while its contents are being
    // dropped.
    for (const TStack& stack : kept_) madvise(stack.Base, stack.Bytes, MADV_DONTNEED);
}

std::size_t TStackPool::Kept() const noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    return kept_.size();
}

} // namespace Web
