#include "ConnectionPool.h"

#include "HttpSocket.h"
#include "ThreadStack.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Web {

using Clock = std::chrono::steady_clock;

namespace {

// A joinable thread with a chosen stack size, which std::thread cannot be given. Connection
// threads use a small stack taken from the server's pool (ThreadStack.h) and given back once
// the thread is joined, so that a connection neither maps nor faults in a fresh stack, nor has
// the C library return its pages to the kernel when it ends. Where the pool has none to give
// (or the C library refuses it: its own per-thread data must fit in it), the C library makes a
// stack of that size. Like std::thread, it must be joined before it is destroyed, and start
// failures are std::system_error.
class SizedThread {
public:
    SizedThread() = default;
    SizedThread(const SizedThread&) = delete;
    SizedThread& operator=(const SizedThread&) = delete;
    ~SizedThread() {
        if (started_) std::terminate(); // as std::thread: never destroyed unjoined
    }

    void Start(std::size_t stackBytes, TStackPool* pool, std::function<void()> body) {
        if (started_) throw std::logic_error("thread started twice");
        auto owned = std::make_unique<std::function<void()>>(std::move(body));
        stackBytes = std::max<std::size_t>(stackBytes, Socket::MinimumThreadStack());
        pthread_attr_t attr;
        int rc = pthread_attr_init(&attr);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
        TStack stack = pool ? pool->Take(stackBytes) : TStack{};
        if (stack.Base) {
            rc = pthread_attr_setstack(&attr, stack.Base, stack.Bytes);
            if (rc == 0) rc = pthread_create(&handle_, &attr, &SizedThread::Main, owned.get());
            if (rc != 0) {
                // Not taken (too small for the C library's per-thread data, say): its own.
                pool->Give(stack);
                stack = {};
                pthread_attr_destroy(&attr);
                rc = pthread_attr_init(&attr);
                if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
            }
        }
        if (!stack.Base) {
            rc = pthread_attr_setstacksize(&attr, stackBytes);
            if (rc == 0) rc = pthread_create(&handle_, &attr, &SizedThread::Main, owned.get());
        }
        pthread_attr_destroy(&attr);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
        owned.release(); // the thread owns it now
        started_ = true;
        pool_ = pool;
        stack_ = stack;
    }

    bool joinable() const noexcept { return started_; }

    void join() {
        if (!started_) throw std::system_error(EINVAL, std::generic_category(), "thread not joinable");
        const int rc = pthread_join(handle_, nullptr);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_join");
        started_ = false;
        // The thread has ended: nothing runs on its stack any more.
        if (pool_) pool_->Give(std::exchange(stack_, {}));
    }

private:
    static void* Main(void* arg) {
        const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
        (*body)(); // the body catches what it throws, as a std::thread body must
        return nullptr;
    }

    pthread_t handle_{};
    bool started_ = false;
    TStackPool* pool_ = nullptr;
    TStack stack_;
};

// A connection thread. It serves one connection at a time, from the hand-off to the close; when
// that is over it waits (parked) for the next one, until it is told to retire or has waited
// KeepTime. `parked` (in the pool's list of parked threads) is guarded by the pool's lock;
// `connection` and `retire` by the thread's own `handoff` lock.
struct Worker {
    SizedThread thread;
    bool parked = false;
    std::mutex handoff;
    std::shared_ptr<TConnection> connection; // the one being served, or handed to it
    bool retire = false;
    std::condition_variable wake;
    std::atomic<bool> finished{false}; // the thread's body has ended: it can be joined at once

    // Tells the thread to end once it has no connection to serve (any more).
    void Retire() {
        std::lock_guard<std::mutex> guard(handoff);
        retire = true;
        wake.notify_one();
    }
    bool Retiring() {
        std::lock_guard<std::mutex> guard(handoff);
        return retire;
    }
};

} // namespace

struct TConnectionPool::Impl {
    TConnectionPoolOptions options;
    TServe serve;
    // Stacks of connection threads; outlives every thread (all are joined before it goes).
    TStackPool stacks;
    mutable std::mutex mutex; // guards everything below
    bool accepting = false;
    std::list<std::shared_ptr<Worker>> workers; // every connection thread not yet joined
    std::vector<Worker*> parked;                // waiting for a connection, last parked last
    // Idle watch (options.OnIdle): connections being served, whether one ended since the last
    // OnIdle, and when the last one ended.
    std::size_t serving = 0;
    bool endedSinceIdle = false;
    Clock::time_point lastEnded;
    bool watching = false;
    std::condition_variable idleChanged;
    // The idle watch waits for the last connection to end (rather than for a time already
    // due, which it checks again when it wakes): only then does an ending connection wake it.
    bool idleWaitsForEnd = false;
    std::thread idleThread;

    void WatchIdle();
    void StartIdleWatch();
    void StopIdleWatch();
    void Launch(const std::shared_ptr<TConnection>& connection);
    void RunWorker(Worker& worker);
    std::shared_ptr<TConnection> TakeNext(Worker& worker, const TConnection& served);
    std::list<std::shared_ptr<Worker>> TakeFinishedLocked();
    static void Join(std::list<std::shared_ptr<Worker>>& workers);
};

// --- the pool ---------------------------------------------------------------------------------

TConnectionPool::TConnectionPool(TConnectionPoolOptions options, TServe serve) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->serve = std::move(serve);
}

TConnectionPool::~TConnectionPool() {
    try {
        Stop();
    } catch (...) {
        // Destructors never throw; stopping only fails when a thread cannot be joined.
    }
}

void TConnectionPool::Open() {
    {
        std::lock_guard<std::mutex> guard(impl_->mutex);
        impl_->accepting = true;
    }
    impl_->StartIdleWatch();
}

void TConnectionPool::Refuse() {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->accepting = false;
}

void TConnectionPool::Stop() {
    Impl& s = *impl_;
    // Every connection thread: connections still reading are cut off, the others finish;
    // parked threads retire; all are joined.
    std::list<std::shared_ptr<Worker>> remaining;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.accepting = false;
        remaining.swap(s.workers);
        s.parked.clear();
        for (auto& w : remaining) {
            {
                std::lock_guard<std::mutex> handoff(w->handoff);
                if (w->connection) w->connection->Abort();
            }
            w->Retire();
        }
    }
    Impl::Join(remaining);
    s.StopIdleWatch();
}

void TConnectionPool::Hand(const std::shared_ptr<TConnection>& connection) { impl_->Launch(connection); }

std::size_t TConnectionPool::ThreadCount() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->workers.size();
}

// --- idle watch ---------------------------------------------------------------------------

void TConnectionPool::Impl::StartIdleWatch() {
    if (!options.OnIdle) return;
    {
        std::lock_guard<std::mutex> guard(mutex);
        watching = true;
        endedSinceIdle = false;
    }
    try {
        idleThread = std::thread([this] { WatchIdle(); });
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> guard(mutex);
        watching = false; // serving goes on without the idle hook
    }
}

void TConnectionPool::Impl::StopIdleWatch() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        watching = false;
    }
    idleChanged.notify_all();
    if (idleThread.joinable()) idleThread.join();
}

void TConnectionPool::Impl::WatchIdle() {
    std::unique_lock<std::mutex> lock(mutex);
    while (watching) {
        if (!endedSinceIdle || serving > 0) {
            idleWaitsForEnd = true;
            idleChanged.wait(lock);
            idleWaitsForEnd = false;
            continue;
        }
        const Clock::time_point due = lastEnded + options.IdleAfter;
        if (Clock::now() < due) {
            idleChanged.wait_until(lock, due);
            continue;
        }
        endedSinceIdle = false;
        // The threads kept for a burst retire: their stacks and heap caches go back as well.
        std::list<std::shared_ptr<Worker>> retired = TakeFinishedLocked();
        for (Worker* w : parked) {
            w->parked = false;
            w->Retire();
        }
        parked.clear();
        for (auto it = workers.begin(); it != workers.end();) {
            auto next = std::next(it);
            if ((*it)->Retiring()) retired.splice(retired.end(), workers, it);
            it = next;
        }
        lock.unlock();
        Join(retired);
        stacks.Release();
        try {
            options.OnIdle();
        } catch (...) {
            // Only a courtesy: serving goes on.
        }
        lock.lock();
    }
}

// --- hand-off -------------------------------------------------------------------------------

std::list<std::shared_ptr<Worker>> TConnectionPool::Impl::TakeFinishedLocked() {
    std::list<std::shared_ptr<Worker>> finished;
    for (auto it = workers.begin(); it != workers.end();) {
        auto next = std::next(it);
        if ((*it)->finished.load()) finished.splice(finished.end(), workers, it);
        it = next;
    }
    return finished;
}

void TConnectionPool::Impl::Join(std::list<std::shared_ptr<Worker>>& list) {
    for (auto& w : list) {
        if (w->thread.joinable()) w->thread.join();
    }
    list.clear();
}

void TConnectionPool::Impl::Launch(const std::shared_ptr<TConnection>& connection) {
    // Threads that have ended are joined outside the lock, so that connections ending
    // meanwhile do not wait for it.
    std::list<std::shared_ptr<Worker>> finished;
    std::shared_ptr<Worker> fresh;
    Worker* handed = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        finished = TakeFinishedLocked();
        if (!accepting) return; // the socket closes with the connection object
        ++serving;              // before a thread can end serving it
        if (!parked.empty()) {
            // The thread parked last is the one most likely still in the processor's caches.
            handed = parked.back();
            parked.pop_back();
            handed->parked = false;
        } else {
            fresh = std::make_shared<Worker>();
            fresh->connection = connection;
            workers.push_back(fresh);
        }
    }
    // Handed over outside the pool's lock. The thread cannot end meanwhile: taken off the
    // parked list, it waits for this connection (or retirement, which cannot come before: Stop
    // comes after the listening threads are joined, and the idle watch retires parked threads
    // only).
    // Woken under its own lock: once that is released the thread may serve, end and be joined.
    if (handed) {
        std::lock_guard<std::mutex> guard(handed->handoff);
        handed->connection = connection;
        handed->wake.notify_one();
    }
    Join(finished);
    if (!fresh) return;
    // The thread is started outside the lock: connections ending meanwhile need not wait for
    // it. Stop cannot run meanwhile (it comes after the listening threads are joined). Its
    // hand-off lock is held until Start has recorded the thread, which takes that lock first:
    // so whoever joins it (the idle watch, once it has served and parked) sees the record
    // complete, even when this thread never touches the pool again.
    bool started = false;
    try {
        std::lock_guard<std::mutex> starting(fresh->handoff);
        fresh->thread.Start(options.StackBytes, &stacks, [this, fresh] {
            RunWorker(*fresh);
            fresh->finished.store(true);
        });
        started = true;
    } catch (const std::system_error&) {}
    if (!started) {
        // No thread to serve it: the client sees the connection close.
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(mutex);
            last = --serving == 0 && idleWaitsForEnd;
            workers.remove(fresh);
        }
        if (last) idleChanged.notify_all();
    }
}

std::shared_ptr<TConnection> TConnectionPool::Impl::TakeNext(Worker& w, const TConnection& served) {
    if (!options.TakeWaiting) return nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!accepting) return nullptr;
    }
    std::shared_ptr<TConnection> next = options.TakeWaiting(served);
    if (!next) return nullptr;
    // It takes the place of the one served, which still counts as being served: the count and
    // the idle watch see one connection going on. Stop (which refuses first) finds it here to
    // cut off while it reads.
    std::lock_guard<std::mutex> guard(mutex);
    std::lock_guard<std::mutex> handoff(w.handoff);
    if (!accepting || w.retire) return nullptr; // closed with the object, unserved
    w.connection = next;
    endedSinceIdle = true;
    lastEnded = Clock::now();
    return next;
}

void TConnectionPool::Impl::RunWorker(Worker& w) {
    std::shared_ptr<TConnection> connection;
    {
        std::lock_guard<std::mutex> guard(w.handoff);
        connection = w.connection; // handed before the thread started
    }
    while (connection) {
        try {
            serve(*connection);
        } catch (...) {
            // A connection's failure ends that connection only.
        }
        connection->Close();
        if (std::shared_ptr<TConnection> next = TakeNext(w, *connection)) {
            connection = std::move(next);
            continue;
        }
        connection.reset();
        {
            std::lock_guard<std::mutex> guard(mutex);
            bool retiring = false;
            {
                std::lock_guard<std::mutex> handoff(w.handoff);
                w.connection.reset();
                retiring = w.retire;
            }
            const bool last = --serving == 0;
            endedSinceIdle = true;
            lastEnded = Clock::now();
            // The idle watch waits for the last one only.
            if (last && idleWaitsForEnd) idleChanged.notify_all();
            if (!accepting || retiring) return;
            w.parked = true;
            parked.push_back(&w);
        }
        // Parked: wait for a connection, retirement, or the end of the keep time.
        {
            std::unique_lock<std::mutex> handoff(w.handoff);
            w.wake.wait_for(handoff, options.KeepTime, [&] { return w.connection || w.retire; });
            connection = w.connection;
            if (connection || w.retire) continue;
        }
        // Waited long enough: leave, unless the listener has just taken this thread off the
        // parked list, in which case its connection is on the way.
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (w.parked) {
                w.parked = false;
                std::erase(parked, &w);
                return;
            }
        }
        std::unique_lock<std::mutex> handoff(w.handoff);
        w.wake.wait(handoff, [&] { return w.connection || w.retire; });
        connection = w.connection;
    }
}

} // namespace Web
