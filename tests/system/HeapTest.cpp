// The program's heap on jemalloc (Heap_jemalloc.cpp), measured by the process's resident memory
// in blocks far larger than what else the test allocates meanwhile: the threads of a burst reuse
// each other's freed blocks, and a large freed block keeps its pages until ReleaseFreeMemory.
#include "Heap.h"

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0;
    std::size_t resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A block of that many bytes with every page written (so resident).
void* Touched(std::size_t bytes) {
    auto* block = static_cast<volatile char*>(std::malloc(bytes));
    if (block == nullptr) throw std::bad_alloc();
    for (std::size_t i = 0; i < bytes; i += 4096)
        block[i] = 1;
    return const_cast<char*>(block);
}

class HeapTest : public testing::Test {
protected:
    static void SetUpTestSuite() { System::TuneHeap(); } // before the tests start threads
};

TEST_F(HeapTest, TheThreadsOfABurstReuseEachOthersFreedBuffers) {
    // More threads than calls run at once in a burst, all alive throughout as connection threads
    // are; one after the other each fills a buffer of a reader's size (the copy of a table of
    // 10,000 licences) and frees it.
    constexpr std::size_t kThreads = 48;
    constexpr std::size_t kBytes = 1536 * 1024;
    std::mutex lock;
    std::condition_variable changed;
    std::size_t turn = 0;
    std::size_t started = 0;
    std::size_t before = 0;
    std::size_t after = 0;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            std::free(Touched(64)); // the thread takes its part of the heap now, as a connection does
            std::unique_lock<std::mutex> hold(lock);
            ++started;
            changed.notify_all();
            changed.wait(hold, [&] { return turn == i; });
            if (i == 0) before = ResidentBytes();
            std::free(Touched(kBytes));
            if (i + 1 == kThreads) after = ResidentBytes();
            ++turn;
            changed.notify_all();
            changed.wait(hold, [&] { return turn == kThreads; });
        });
    for (std::thread& thread : threads)
        thread.join();

    // Each part of the heap keeps one freed buffer; without sharing, each thread kept its own.
    EXPECT_LT(after, before + kThreads / 4 * kBytes) << "the threads took new pages for their buffers";
}

TEST_F(HeapTest, AFreedLargeBlockKeepsItsPagesUntilReleased) {
    // The size of a large read's buffers (a table of 100,000 licences).
    constexpr std::size_t kBytes = 16 << 20;
    void* block = Touched(kBytes);
    const std::size_t inUse = ResidentBytes();
    std::free(block);
    const std::size_t freed = ResidentBytes();
    System::ReleaseFreeMemory();
    const std::size_t released = ResidentBytes();

    EXPECT_GT(freed + kBytes / 4, inUse) << "the pages of the freed block were returned at once";
    EXPECT_GT(freed, released + kBytes / 2) << "ReleaseFreeMemory did not return the free pages";
}

} // namespace
