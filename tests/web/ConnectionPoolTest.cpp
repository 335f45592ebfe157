// The connection pool's own taking of waiting connections (TakeWaiting): a thread whose
// connection is over serves the next waiting one itself; nothing is taken once the pool
// refuses; a connection taken that way is cut off by Stop like any other still reading. And
// the idle watch joining a thread that the listening thread started for a connection and never
// heard of again (ThreadSanitizer sees whether the thread's start was complete for it).
// POSIX only: the connections are socket pairs.
#include "ConnectionPool.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Web::TConnection;
using Web::TConnectionPool;
using Web::TConnectionPoolOptions;

// Socket pairs whose server ends play accepted connections; the client ends stay here.
struct Waiting {
    std::mutex lock;
    std::deque<std::shared_ptr<TConnection>> queue;
    std::vector<int> clients;
    int asked = 0;

    std::shared_ptr<TConnection> Make() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) throw std::runtime_error("socketpair");
        std::lock_guard<std::mutex> guard(lock);
        clients.push_back(ends[1]);
        return std::make_shared<TConnection>(ends[0]);
    }
    void Queue(int n) {
        for (int i = 0; i < n; ++i) {
            auto c = Make();
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(c);
        }
    }
    std::shared_ptr<TConnection> Take() {
        std::lock_guard<std::mutex> guard(lock);
        ++asked;
        if (queue.empty()) return nullptr;
        auto c = queue.front();
        queue.pop_front();
        return c;
    }
    ~Waiting() {
        for (int fd : clients) ::close(fd);
    }
};

// Records which thread served each connection.
struct Served {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::thread::id> threads;

    void Add() {
        std::lock_guard<std::mutex> guard(lock);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    bool WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 20s, [&] { return threads.size() >= n; });
    }
};

TConnectionPoolOptions TakingFrom(Waiting& waiting) {
    TConnectionPoolOptions options;
    options.TakeWaiting = [&waiting](const TConnection&) { return waiting.Take(); };
    return options;
}

TEST(ConnectionPoolTest, ThreadWhoseConnectionIsOverServesTheWaitingOnesItself) {
    Waiting waiting;
    Served served;
    waiting.Queue(3);
    TConnectionPool pool(TakingFrom(waiting), [&](TConnection&) { served.Add(); });
    pool.Open();
    pool.Hand(waiting.Make());
    ASSERT_TRUE(served.WaitFor(4));
    {
        std::lock_guard<std::mutex> guard(served.lock);
        EXPECT_EQ(std::set<std::thread::id>(served.threads.begin(), served.threads.end()).size(), 1u);
    }
    EXPECT_EQ(pool.ThreadCount(), 1u);
    pool.Stop();
    EXPECT_EQ(pool.ThreadCount(), 0u);
}

TEST(ConnectionPoolTest, NothingIsTakenOnceThePoolRefuses) {
    Waiting waiting;
    Served served;
    waiting.Queue(2);
    std::promise<void> refused;
    std::shared_future<void> refusedSeen = refused.get_future().share();
    TConnectionPool pool(TakingFrom(waiting), [&](TConnection&) {
        refusedSeen.wait();
        served.Add();
    });
    pool.Open();
    pool.Hand(waiting.Make());
    pool.Refuse();
    refused.set_value();
    pool.Stop();
    EXPECT_EQ(served.threads.size(), 1u);
    std::lock_guard<std::mutex> guard(waiting.lock);
    EXPECT_EQ(waiting.asked, 0);
    EXPECT_EQ(waiting.queue.size(), 2u);
}

TEST(ConnectionPoolTest, StopCutsOffATakenConnectionStillReading) {
    Waiting waiting;
    Served served;
    waiting.Queue(1);
    TConnectionPool pool(TakingFrom(waiting), [&](TConnection& connection) {
        served.Add();
        char byte;
        // The first is over at once; the taken one reads until cut off (end of stream).
        if (served.threads.size() > 1) (void)::recv(connection.fd, &byte, 1, 0);
    });
    pool.Open();
    pool.Hand(waiting.Make());
    ASSERT_TRUE(served.WaitFor(2));
    auto stopping = std::async(std::launch::async, [&] { pool.Stop(); });
    if (stopping.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "Stop waited for a taken connection that was still reading";
        std::lock_guard<std::mutex> guard(waiting.lock);
        for (int fd : waiting.clients) ::shutdown(fd, SHUT_WR); // let it end after all
    }
    stopping.get();
    EXPECT_EQ(pool.ThreadCount(), 0u);
}

TEST(ConnectionPoolTest, TheIdleWatchJoinsAThreadStartedForTheOnlyConnection) {
    // The thread handing the connection touches the pool no more after Hand: only the start
    // itself may order what the listening thread wrote about the new thread before the idle
    // watch joins it (a service that saw just a readiness probe, then nothing).
    std::promise<void> idle;
    std::future<void> idleSeen = idle.get_future();
    std::once_flag once;
    TConnectionPoolOptions options;
    options.KeepTime = 60s; // the thread waits parked: only the idle watch retires it
    options.IdleAfter = 10ms;
    options.OnIdle = [&] { std::call_once(once, [&] { idle.set_value(); }); };
    Waiting waiting;
    TConnectionPool pool(options, [](TConnection&) {});
    pool.Open();
    std::thread listener([&] { pool.Hand(waiting.Make()); });
    listener.join();
    ASSERT_EQ(idleSeen.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(pool.ThreadCount(), 0u);
    pool.Stop();
}

} // namespace
