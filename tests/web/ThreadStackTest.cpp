// The pool of connection-thread stacks: reuse by size, the bound on what it keeps, and pages
// given back while the stacks stay usable.
#include "ThreadStack.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <vector>

using Web::TStack;
using Web::TStackPool;

namespace {

#ifdef QUARN_SANITIZED
constexpr std::size_t kBytes = 4 * 1024 * 1024; // room for the sanitizer's per-thread state
#else
constexpr std::size_t kBytes = 256 * 1024;
#endif

// Runs a thread on the stack that fills a large local array: the thread must run and end
// normally on it.
bool RunsOn(const TStack& stack) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack.Base, stack.Bytes);
    pthread_t thread;
    int ok = 0;
    const int rc = pthread_create(&thread, &attr, [](void* out) -> void* {
        volatile char local[96 * 1024];
        std::memset(const_cast<char*>(local), 0x5A, sizeof local);
        *static_cast<int*>(out) = local[sizeof local - 1] == 0x5A;
        return nullptr;
    }, &ok);
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    pthread_join(thread, nullptr);
    return ok == 1;
}

} // namespace

TEST(ThreadStackTest, GivenBackStackIsHandedOutAgainForTheSameSizeOnly) {
    TStackPool pool;
    const TStack first = pool.Take(kBytes);
    if (!first.Base) GTEST_SKIP() << "this build keeps no stacks";
    EXPECT_GE(first.Bytes, kBytes);
    EXPECT_TRUE(RunsOn(first));
    pool.Give(first);
    EXPECT_EQ(pool.Kept(), 1u);

    const TStack other = pool.Take(2 * kBytes); // another size: a new one
    EXPECT_NE(other.Base, first.Base);
    EXPECT_GE(other.Bytes, 2 * kBytes);
    EXPECT_EQ(pool.Kept(), 1u);

    const TStack again = pool.Take(kBytes);
    EXPECT_EQ(again.Base, first.Base);
    EXPECT_EQ(again.Bytes, first.Bytes);
    EXPECT_EQ(pool.Kept(), 0u);
    EXPECT_TRUE(RunsOn(again));
    pool.Give(other);
    pool.Give(again);
    pool.Give(TStack{}); // "none" is ignored
    EXPECT_EQ(pool.Kept(), 2u);
}

TEST(ThreadStackTest, KeepsAtMostItsLimit) {
    TStackPool pool;
    std::vector<TStack> taken;
    for (std::size_t i = 0; i < TStackPool::KeepLimit + 8; ++i) {
        taken.push_back(pool.Take(64 * 1024));
        if (!taken.back().Base) GTEST_SKIP() << "this build keeps no stacks";
    }
    for (const TStack& s : taken) pool.Give(s);
    EXPECT_EQ(pool.Kept(), TStackPool::KeepLimit);
}

TEST(ThreadStackTest, ReleasedStacksAreEmptyAndStillUsable) {
    TStackPool pool;
    TStack stack = pool.Take(kBytes);
    if (!stack.Base) GTEST_SKIP() << "this build keeps no stacks";
    std::memset(stack.Base, 0x77, stack.Bytes);
    pool.Give(stack);
    pool.Release();
    EXPECT_EQ(pool.Kept(), 1u);

    stack = pool.Take(kBytes);
    const auto* bytes = static_cast<const unsigned char*>(stack.Base);
    std::size_t nonZero = 0;
    for (std::size_t i = 0; i < stack.Bytes; ++i) nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u); // the pages went back to the system
    EXPECT_TRUE(RunsOn(stack));
    pool.Give(stack);
}
