// ConnectionPool: the HTTP server's connection threads and the hand-off of accepted connections
// to them (used by HttpServer.cpp). Serving one connection is HttpConnection's; listening and
// activation are HttpServer's.
//
// Contract
// - Ownership: the pool owns every connection thread (kept in a registry until joined; none is
//   detached), their stacks (ThreadStack.h, given back once a thread is joined) and each
//   connection handed to it; the connection is closed once served (or at once when refused).
// - Which thread may call what:
//   - Open, Refuse and Stop: the server's controlling thread (the one that activates and
//     deactivates), one at a time.
//   - Hand: the listening threads, only between Open and Stop; Stop is called once no Hand
//     runs any more (the listening threads have been joined).
//   - ThreadCount: any thread.
//   - The serve function runs on a connection thread, one connection at a time per thread;
//     the idle hook on the pool's idle thread.
// - Hand-off: a connection goes to the thread parked last (the one most likely still in the
//   processor's caches) or, with none parked, to a new thread with a stack of StackBytes
//   (their number is not limited). A thread whose connection is over parks and waits up to
//   KeepTime for the next (starting and ending a thread per connection would cost more than a
//   short call), then ends.
// - Locks: the pool's lock guards the registry, the parked list, whether hand-offs are taken,
//   the count of connections being served and the idle watch's state. Each thread's own
//   hand-off lock guards the connection handed to it, its retirement and, until its start has
//   been recorded, the record of its start (the new thread takes it first), so that a woken
//   thread does not queue on the pool's lock. Lock order: the pool's, then a thread's. The
//   serve function, the idle hook, thread starts and joins run with neither held.
// - Refuse: connections handed from then on are closed unserved. Stop: refuses, cuts off the
//   connections still reading their request (TConnection::Abort), lets the ones being worked
//   on finish, retires the parked threads and joins every thread without limit, then the idle
//   thread. The pool may be opened again after Stop. The destructor stops.
// - Taking the next connection (TakeWaiting set): a thread whose connection is over first asks
//   TakeWaiting for a connection already waiting at the listener the finished one came from;
//   it serves that one at once, without a hand-off (under a steady load the next connection is
//   mostly there already, and passing it through the listening thread cost two thread switches
//   per call). Only when none waits does the thread park. TakeWaiting runs on the connection
//   thread with neither lock held, and is not asked once the pool refuses; a connection it
//   returns after that is closed unserved, as one handed then would be.
// - Idle hook (OnIdle set): the open pool keeps one more thread, which calls OnIdle once
//   whenever connections have ended and none has been open for IdleAfter since (after a
//   burst, not between the calls of a steady load). Before OnIdle the parked threads retire
//   and are joined and the pages of the stacks kept for reuse are given back.
// - Failures: a thread that cannot be started: its connection is closed unserved (the client
//   sees the close). A failure escaping the serve function ends that connection only; a
//   failure of OnIdle is dropped; without an idle thread (it could not start) serving goes on
//   without the hook. Stop fails (std::system_error) only when a thread cannot be joined.
#pragma once

#include "HttpConnection.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace Web {

struct TConnectionPoolOptions {
    std::size_t StackBytes = 512 * 1024;
    std::chrono::milliseconds KeepTime{5000};
    std::function<void()> OnIdle; // empty: no idle thread
    std::chrono::milliseconds IdleAfter{1000};
    // A connection waiting where `served` came from, taken without waiting; null when none.
    std::function<std::shared_ptr<TConnection>(const TConnection& served)> TakeWaiting;
};

class TConnectionPool {
public:
    // Serves one connection on a connection thread; the pool closes it afterwards.
    using TServe = std::function<void(TConnection&)>;

    TConnectionPool(TConnectionPoolOptions options, TServe serve);
    ~TConnectionPool();
    TConnectionPool(const TConnectionPool&) = delete;
    TConnectionPool& operator=(const TConnectionPool&) = delete;

    // Takes hand-offs from now on and starts the idle watch.
    void Open();
    // Closes connections handed from now on unserved.
    void Refuse();
    // Refuses, then ends every connection thread and the idle watch (see the contract).
    void Stop();
    // A connection a listening thread has accepted.
    void Hand(const std::shared_ptr<TConnection>& connection);
    // Connection threads not yet joined (serving, parked, or ended).
    std::size_t ThreadCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Web
