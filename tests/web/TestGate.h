// A gate that test handlers wait at, so a test can hold requests "in flight" and count them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace WebTest {

struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;

    // Called by a handler: waits until the gate opens.
    void Pass() {
        std::unique_lock<std::mutex> guard(lock);
        ++waiting;
        changed.notify_all();
        changed.wait(guard, [&] { return open; });
        --waiting;
    }
    void WaitForWaiting(int n) {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return waiting >= n; }))
            << "only " << waiting << " of " << n << " requests arrived";
    }
    void Open() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
};

} // namespace WebTest
