#include "HttpServer.h"

#include "HttpMessage.h"
#include "HttpSocket.h"
#include "Metrics.h"
#include "ThreadStack.h"
#include "Tls.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace Web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLingerMaxBytes = 1024 * 1024;

std::string EndpointText(const std::string& ip, int ipVersion, std::uint16_t port) {
    const std::string host = ip.empty() ? (ipVersion == 6 ? "::" : "0.0.0.0") : ip;
    return (ipVersion == 6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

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

// One accepted connection: its socket, served only by the connection thread it was handed to,
// which does its I/O directly on the descriptor and waits with poll() against a deadline. The
// deactivating thread reaches it solely through Abort(); the descriptor is closed under the
// same lock, so Abort() never touches a closed (or reused) descriptor.
struct Connection {
    explicit Connection(Socket::TSocket descriptor) : fd(descriptor) { Socket::PrepareConnection(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { Close(); }

    Socket::TSocket fd;
    // The connection's TLS (HTTPS server only), used by its thread alone; made at the start of
    // Serve, freed with the connection (after its socket is closed: it never owns it).
    std::unique_ptr<Tls::TSession> tls;

    // The request has been read, or reading it failed: from now on deactivation leaves the
    // connection to finish. false when deactivation cut it off first.
    bool FinishReading() {
        std::lock_guard<std::mutex> guard(mutex_);
        reading_ = false;
        return !aborted_;
    }
    bool Aborted() {
        std::lock_guard<std::mutex> guard(mutex_);
        return aborted_;
    }

    // Called by the deactivating thread: a connection still reading its request is cut off by
    // shutting its receiving side, which wakes its poll() and ends its read with end of stream;
    // one whose request is being worked on or answered is left to finish.
    void Abort() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!reading_ || fd == Socket::kInvalidSocket) return;
        aborted_ = true;
        Socket::ShutdownReceive(fd);
    }

    void Close() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (fd != Socket::kInvalidSocket) Socket::Close(fd);
        fd = Socket::kInvalidSocket;
    }

private:
    std::mutex mutex_;
    bool reading_ = true; // from the accept until the request is read
    bool aborted_ = false;
};

// A connection thread. It serves one connection at a time, from the accept to the close; when
// that is over it waits (parked) for the next one the listener hands it, until it is told to
// retire or has waited ThreadKeepTime. Starting and ending a thread per connection would cost
// more than serving a short call.
// `parked` (in the server's list of parked threads) is guarded by the server's lock;
// `connection` and `retire` by the thread's own `handoff` lock, so that a woken thread does not
// queue on the server's lock. Lock order: the server's, then a thread's.
struct Worker {
    SizedThread thread;
    bool parked = false;
    std::mutex handoff;
    std::shared_ptr<Connection> connection; // the one being served, or handed to it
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

// Beast's SyncReadStream and SyncWriteStream over a connection's descriptor: every read and
// write waits at most until the deadline, then fails with timed_out and sets TimedOut. Beast's
// synchronous read and write do the HTTP framing on top.
class DeadlineStream {
public:
    // tls: the connection's TLS session, or nullptr for plain HTTP.
    DeadlineStream(Socket::TSocket fd, Clock::time_point deadline, Tls::TSession* tls = nullptr)
        : fd_(fd), deadline_(deadline), tls_(tls) {}

    bool TimedOut() const { return timedOut_; }

    // The TLS handshake, within the deadline. ec: timed_out, or connection_reset when the
    // handshake failed or the client went away.
    void Handshake(error_code& ec) {
        ec = {};
        for (;;) {
            const Tls::TProgress progress = tls_->Handshake();
            if (progress == Tls::TProgress::Done) return;
            if (!WaitFor(progress, ec)) return;
        }
    }

    // TLS: sends what the session has gathered, within the deadline (see Tls.h). Plain HTTP
    // writes go out at once: nothing to do.
    void Flush(error_code& ec) {
        ec = {};
        if (!tls_) return;
        for (;;) {
            const Tls::TProgress progress = tls_->Flush();
            if (progress == Tls::TProgress::Done) return;
            if (!WaitFor(progress, ec)) return;
        }
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        asio::mutable_buffer target;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            if (asio::mutable_buffer(*it).size() != 0) {
                target = *it;
                break;
            }
        }
        ec = {};
        if (target.size() == 0) return 0;
        if (tls_) {
            for (;;) {
                std::size_t got = 0;
                const Tls::TProgress progress = tls_->Read(target.data(), target.size(), got);
                if (progress == Tls::TProgress::Done) return got;
                if (progress == Tls::TProgress::Closed) {
                    ec = asio::error::eof;
                    return 0;
                }
                if (!WaitFor(progress, ec)) return 0;
            }
        }
        for (;;) {
            const std::size_t n = Socket::ReceiveSome(fd_, target.data(), target.size(), ec);
            if (n > 0) return n;
            if (!ec) {
                ec = asio::error::eof;
                return 0;
            }
            if (!Retry(false, ec)) return 0;
        }
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        error_code ec;
        return OrThrow(read_some(buffers, ec), ec);
    }

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
        constexpr std::size_t kMaxPieces = 16;
        std::array<Socket::TPiece, kMaxPieces> pieces{};
        std::size_t count = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
            const asio::const_buffer piece(*it);
            if (piece.size() == 0) continue;
            pieces[count].data = piece.data();
            pieces[count].size = piece.size();
            ++count;
        }
        ec = {};
        if (count == 0) return 0;
        if (tls_) return WriteTls(pieces.data(), count, ec);
        for (;;) {
            const std::size_t n = Socket::SendSome(fd_, pieces.data(), count, ec);
            if (!ec) return n;
            if (!Retry(true, ec)) return 0;
        }
    }

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        error_code ec;
        return OrThrow(write_some(buffers, ec), ec);
    }

private:
    // One TLS write of the first pieces: small pieces (a header and a short body) are joined so
    // that they travel in one record rather than one each.
    std::size_t WriteTls(const Socket::TPiece* pieces, std::size_t count, error_code& ec) {
        const void* data = pieces[0].data;
        std::size_t size = pieces[0].size;
        if (count > 1 && size < joined_.size()) {
            size = 0;
            for (std::size_t i = 0; i < count && size < joined_.size(); ++i) {
                const std::size_t take = std::min(pieces[i].size, joined_.size() - size);
                std::memcpy(joined_.data() + size, pieces[i].data, take);
                size += take;
            }
            data = joined_.data();
        }
        for (;;) {
            std::size_t written = 0;
            const Tls::TProgress progress = tls_->Write(data, size, written);
            if (progress == Tls::TProgress::Done) return written;
            if (!WaitFor(progress, ec)) return 0;
        }
    }

    // After a TLS call that could not finish: true once the socket is ready for it again;
    // false with ec set at the deadline, or when the session failed or was closed.
    bool WaitFor(Tls::TProgress progress, error_code& ec) {
        if (progress != Tls::TProgress::WantRead && progress != Tls::TProgress::WantWrite) {
            ec = asio::error::connection_reset;
            return false;
        }
        return Wait(progress == Tls::TProgress::WantWrite, ec);
    }

    static std::size_t OrThrow(std::size_t n, const error_code& ec) {
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // After a failed non-blocking call: true to try it again (interrupted, or the descriptor
    // became ready), false with ec set on a socket error or at the deadline.
    bool Retry(bool forWrite, error_code& ec) {
        if (ec == asio::error::interrupted) {
            ec = {};
            return true;
        }
        if (ec != asio::error::would_block) return false;
        ec = {};
        return Wait(forWrite, ec);
    }

    // Waits for the descriptor to become ready (or to fail) until the deadline.
    bool Wait(bool forWrite, error_code& ec) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) {
                timedOut_ = true;
                ec = asio::error::timed_out;
                return false;
            }
            error_code waitError;
            if (Socket::WaitReady(fd_, forWrite, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)),
                                  waitError)) {
                return true; // ready, or an error the next call reports
            }
            if (waitError && waitError != asio::error::interrupted) {
                ec = waitError;
                return false;
            }
        }
    }

    Socket::TSocket fd_;
    Clock::time_point deadline_;
    Tls::TSession* tls_;
    bool timedOut_ = false;
    std::array<char, 16 * 1024> joined_; // TLS writes only
};

struct IoResult {
    error_code ec;
    bool timedOut = false;
};

struct Listener {
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::thread thread;
};

// A binding to open; the default IPv6 binding is skipped where IPv6 is unavailable.
struct WantedBinding {
    TIdSocketHandle binding;
    bool optionalV6 = false;
};

// The configured bindings, or all IPv4 and all IPv6 addresses on the default port.
std::vector<WantedBinding> BindingsToOpen(const std::vector<TIdSocketHandle>& configured, std::uint16_t defaultPort) {
    if (configured.empty()) return {{{"", defaultPort, 4}, false}, {{"", defaultPort, 6}, true}};
    std::vector<WantedBinding> wanted;
    for (const TIdSocketHandle& binding : configured) wanted.push_back({binding, false});
    return wanted;
}

// Opens a listening socket for binding and sets binding.Port to the port bound. nullptr when
// the binding is optional and the system has no IPv6; EIdSocketError for any other failure.
std::unique_ptr<Listener> OpenListener(TIdSocketHandle& binding, bool optionalV6, int backlog) {
    const std::string where = EndpointText(binding.IP, binding.IPVersion, binding.Port);
    auto listener = std::make_unique<Listener>();
    error_code ec;
    asio::ip::address address;
    if (binding.IP.empty()) {
        address = binding.IPVersion == 6 ? asio::ip::address(asio::ip::address_v6::any())
                                         : asio::ip::address(asio::ip::address_v4::any());
    } else {
        address = asio::ip::make_address(binding.IP, ec);
        if (ec) throw EIdSocketError("Cannot listen on " + where + ": invalid address");
    }
    const tcp::endpoint endpoint(address, binding.Port);
    listener->acceptor.open(endpoint.protocol(), ec);
    if (ec == asio::error::address_family_not_supported && optionalV6) return nullptr;
    // No port sharing: a port another socket listens on stays refused (see HttpSocket.h).
    if (!ec) Socket::ListenExclusively(listener->acceptor, ec);
    if (!ec && endpoint.protocol() == tcp::v6()) listener->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) listener->acceptor.bind(endpoint, ec);
    if (ec == boost::system::errc::address_not_available && optionalV6) return nullptr;
    if (!ec) listener->acceptor.listen(backlog, ec);
    if (ec) throw EIdSocketError("Cannot listen on " + where + ": " + ec.message());
    const std::uint16_t bound = listener->acceptor.local_endpoint(ec).port();
    if (ec) throw EIdSocketError("Cannot listen on " + where + ": " + ec.message());
    binding.Port = bound;
    return listener;
}

bool IsTransientAcceptError(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

} // namespace

struct TIdHTTPWebBrokerBridge::Impl {
    THttpServerOptions options;

    std::mutex control; // serialises SetActive
    // Stacks of connection threads; outlives every connection (all are joined before it goes).
    TStackPool stacks;
    mutable std::mutex mutex; // guards everything below
    bool active = false;
    bool accepting = false;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<TIdSocketHandle> listening;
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

    void Activate(std::vector<WantedBinding> wanted);
    void Deactivate();
    void CloseListeners();
    void StartAccept(Listener& listener);
    void WatchIdle();
    void StartIdleWatch();
    void StopIdleWatch();
    void Launch(const std::shared_ptr<Connection>& connection);
    void RunWorker(Worker& worker);
    std::list<std::shared_ptr<Worker>> TakeFinishedLocked();
    static void Join(std::list<std::shared_ptr<Worker>>& workers);
    void Serve(Connection& connection);
    void Answer(Connection& connection, http::response<http::string_body>& response, Clock::time_point deadline);
    void AnswerStreamed(Connection& connection, http::response<http::string_body>& response, std::uint64_t length,
                        const std::function<std::size_t(char*, std::size_t)>& read);
    void Finish(Connection& connection, Clock::time_point deadline);
    void AnswerError(Connection& connection, http::status status, unsigned version);
    void Linger(Connection& connection);
    void HandleRequest(TWebRequest& request, TWebResponse& response);
};

// --- TIdSocketHandles ---------------------------------------------------------------------

TIdSocketHandle& TIdSocketHandles::Add(std::string ip, std::uint16_t port, int ipVersion) {
    if (ipVersion != 4 && ipVersion != 6) throw std::invalid_argument("IPVersion must be 4 or 6");
    items_.push_back(TIdSocketHandle{std::move(ip), port, ipVersion});
    return items_.back();
}

// --- activation ---------------------------------------------------------------------------

TIdHTTPWebBrokerBridge::TIdHTTPWebBrokerBridge(THttpServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

TIdHTTPWebBrokerBridge::~TIdHTTPWebBrokerBridge() {
    try {
        SetActive(false);
    } catch (...) {
        // Destructors never throw; deactivation only fails when a thread cannot be joined.
    }
}

bool TIdHTTPWebBrokerBridge::Active() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->active;
}

std::vector<TIdSocketHandle> TIdHTTPWebBrokerBridge::ListeningBindings() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->listening;
}

std::size_t TIdHTTPWebBrokerBridge::ConnectionCount() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->workers.size();
}

void TIdHTTPWebBrokerBridge::SetActive(bool value) {
    Impl& s = *impl_;
    std::lock_guard<std::mutex> control(s.control);
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.active == value) return;
    }
    if (value)
        s.Activate(BindingsToOpen(bindings_.items_, DefaultPort));
    else
        s.Deactivate();
}

void TIdHTTPWebBrokerBridge::Impl::Activate(std::vector<WantedBinding> wanted) {
    std::vector<std::unique_ptr<Listener>> opened; // closed by their destructors on failure
    std::vector<TIdSocketHandle> bound;
    for (WantedBinding& w : wanted) {
        std::unique_ptr<Listener> listener = OpenListener(w.binding, w.optionalV6, options.ListenBacklog);
        if (!listener) continue;
        bound.push_back(w.binding);
        opened.push_back(std::move(listener));
    }

    {
        std::lock_guard<std::mutex> guard(mutex);
        accepting = true;
        listening = std::move(bound);
    }
    try {
        for (auto& listener : opened) {
            Listener& l = *listener;
            StartAccept(l);
            l.thread = std::thread([&l] { l.ioc.run(); });
            listeners.push_back(std::move(listener));
        }
    } catch (const std::system_error& error) {
        // No thread for a listener: undo the activation as a whole.
        CloseListeners();
        std::lock_guard<std::mutex> guard(mutex);
        accepting = false;
        listening.clear();
        throw EIdSocketError(std::string("Cannot start a listening thread: ") + error.what());
    }
    StartIdleWatch();
    std::lock_guard<std::mutex> guard(mutex);
    active = true;
}

void TIdHTTPWebBrokerBridge::Impl::Deactivate() {
    // No new connections, listeners closed and joined.
    {
        std::lock_guard<std::mutex> guard(mutex);
        accepting = false;
    }
    CloseListeners();

    // Then every connection thread: connections still reading are cut off, the others finish;
    // parked threads retire; all are joined.
    std::list<std::shared_ptr<Worker>> remaining;
    {
        std::lock_guard<std::mutex> guard(mutex);
        remaining.swap(workers);
        parked.clear();
        for (auto& w : remaining) {
            {
                std::lock_guard<std::mutex> handoff(w->handoff);
                if (w->connection) w->connection->Abort();
            }
            w->Retire();
        }
    }
    Join(remaining);
    StopIdleWatch();
    std::lock_guard<std::mutex> guard(mutex);
    listening.clear();
    active = false;
}

void TIdHTTPWebBrokerBridge::Impl::CloseListeners() {
    for (auto& l : listeners) {
        asio::post(l->ioc, [raw = l.get()] {
            error_code ignored;
            raw->acceptor.close(ignored);
        });
    }
    for (auto& l : listeners) {
        if (l->thread.joinable()) l->thread.join();
    }
    listeners.clear();
}

// --- idle watch ---------------------------------------------------------------------------

void TIdHTTPWebBrokerBridge::Impl::StartIdleWatch() {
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

void TIdHTTPWebBrokerBridge::Impl::StopIdleWatch() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        watching = false;
    }
    idleChanged.notify_all();
    if (idleThread.joinable()) idleThread.join();
}

void TIdHTTPWebBrokerBridge::Impl::WatchIdle() {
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

// --- listening ----------------------------------------------------------------------------

void TIdHTTPWebBrokerBridge::Impl::StartAccept(Listener& listener) {
    Socket::AsyncAccept(listener.acceptor, [this, &listener](const error_code& ec, Socket::TSocket fd) {
        if (!listener.acceptor.is_open() || ec == asio::error::operation_aborted) {
            if (fd != Socket::kInvalidSocket) Socket::Close(fd); // closed while this one came in
            return;
        }
        if (!ec) {
            if (fd != Socket::kInvalidSocket) Launch(std::make_shared<Connection>(fd));
        } else if (IsTransientAcceptError(ec)) {
            // Out of descriptors or memory: give the running connections a moment to finish.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        StartAccept(listener);
    });
}

std::list<std::shared_ptr<Worker>> TIdHTTPWebBrokerBridge::Impl::TakeFinishedLocked() {
    std::list<std::shared_ptr<Worker>> finished;
    for (auto it = workers.begin(); it != workers.end();) {
        auto next = std::next(it);
        if ((*it)->finished.load()) finished.splice(finished.end(), workers, it);
        it = next;
    }
    return finished;
}

void TIdHTTPWebBrokerBridge::Impl::Join(std::list<std::shared_ptr<Worker>>& list) {
    for (auto& w : list) {
        if (w->thread.joinable()) w->thread.join();
    }
    list.clear();
}

void TIdHTTPWebBrokerBridge::Impl::Launch(const std::shared_ptr<Connection>& connection) {
    // Threads that have ended are joined outside the lock, so that connections ending
    // meanwhile do not wait for it.
    std::list<std::shared_ptr<Worker>> finished;
    std::shared_ptr<Worker> fresh;
    Worker* handed = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        finished = TakeFinishedLocked();
        if (!accepting) return; // the socket closes with the connection object
        ++serving; // before a thread can end serving it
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
    // Handed over outside the server's lock. The thread cannot end meanwhile: taken off the
    // parked list, it waits for this connection (or retirement, which cannot come before:
    // deactivation first joins this listening thread, and the idle watch retires parked
    // threads only).
    // Woken under its own lock: once that is released the thread may serve, end and be joined.
    if (handed) {
        std::lock_guard<std::mutex> guard(handed->handoff);
        handed->connection = connection;
        handed->wake.notify_one();
    }
    Join(finished);
    if (!fresh) return;
    // The thread is started outside the lock: connections ending meanwhile need not wait for
    // it. Deactivation cannot run meanwhile, since it first joins the listening threads.
    try {
        fresh->thread.Start(options.ConnectionStackBytes, &stacks, [this, fresh] {
            RunWorker(*fresh);
            fresh->finished.store(true);
        });
    } catch (const std::system_error&) {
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

void TIdHTTPWebBrokerBridge::Impl::RunWorker(Worker& w) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> guard(w.handoff);
        connection = w.connection; // handed before the thread started
    }
    while (connection) {
        try {
            const Metrics::TConnectionScope open(options.Metered);
            Serve(*connection);
        } catch (...) {
            // A connection's failure ends that connection only.
        }
        connection->Close();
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
            w.wake.wait_for(handoff, options.ThreadKeepTime, [&] { return w.connection || w.retire; });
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

// --- one connection -----------------------------------------------------------------------

void TIdHTTPWebBrokerBridge::Impl::HandleRequest(TWebRequest& request, TWebResponse& response) {
    if (options.Handler) {
        options.Handler(request, response);
    } else {
        WebRequestHandler().HandleRequest(request, response);
    }
}

void TIdHTTPWebBrokerBridge::Impl::Serve(Connection& c) {
    const Clock::time_point deadline = Clock::now() + options.RequestDeadline;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.MaxHeaderBytes, UINT32_MAX)));
    parser.body_limit(options.MaxBodyBytes);

    if (options.Tls) {
        // The handshake belongs to reading the request: same deadline, cut off alike. A failed
        // one gets no answer (there is no channel to give it on).
        Socket::SendAtOnce(c.fd); // a reply goes out in several records
        try {
            c.tls = std::make_unique<Tls::TSession>(options.Tls->Current(), c.fd);
        } catch (const Tls::ETlsError&) {
            c.FinishReading();
            return;
        }
        DeadlineStream handshake(c.fd, deadline, c.tls.get());
        error_code ec;
        handshake.Handshake(ec);
        if (ec || c.Aborted()) {
            c.FinishReading();
            return;
        }
    }

    DeadlineStream stream(c.fd, deadline, c.tls.get());
    auto run = [&](auto&& operation) {
        IoResult r;
        operation(r.ec);
        r.timedOut = stream.TimedOut();
        return r;
    };
    auto failed = [&](const IoResult& r) -> bool {
        if (!r.ec && !r.timedOut) return c.Aborted(); // deactivation: the connection is dropped
        if (!c.FinishReading()) return true;
        const unsigned version = parser.is_header_done() ? parser.get().version() : 11;
        if (r.timedOut) {
            AnswerError(c, http::status::request_timeout, version);
        } else if (r.ec == http::error::header_limit) {
            AnswerError(c, http::status::request_header_fields_too_large, version);
        } else if (r.ec == http::error::body_limit) {
            AnswerError(c, http::status::payload_too_large, version);
        } else if (r.ec == http::error::end_of_stream || r.ec == http::error::partial_message ||
                   r.ec == asio::error::eof || r.ec == asio::error::connection_reset ||
                   r.ec == asio::error::operation_aborted) {
            // The client went away (or the read was cancelled): nothing to answer.
        } else {
            AnswerError(c, http::status::bad_request, version);
        }
        return true;
    };

    IoResult r = run([&](error_code& ec) { http::read_header(stream, buffer, parser, ec); });
    if (failed(r)) return;

    // A client that waits for leave to send its body gets it now.
    const auto expect = parser.get()[http::field::expect];
    if (!parser.is_done() && expect.size() == 12 && boost::beast::iequals(expect, "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        r = run([&](error_code& ec) {
            asio::write(stream, asio::buffer(kContinue), ec);
            if (!ec) stream.Flush(ec);
        });
        if (failed(r)) return;
    }
    if (!parser.is_done()) {
        r = run([&](error_code& ec) { http::read(stream, buffer, parser, ec); });
        if (failed(r)) return;
    }
    if (!c.FinishReading()) return;

    http::request<http::string_body> message = parser.release();
    const unsigned version = message.version();
    const bool head = message.method() == http::verb::head;
    TWebRequest request = ToWebRequest(std::move(message));
    {
        tcp::endpoint peer;
        if (Socket::PeerAddress(c.fd, peer)) request.RemoteAddr = peer.address().to_string();
    }

    TWebResponse response;
    Metrics::TRequestTimer timer;
    try {
        HandleRequest(request, response);
    } catch (const std::exception& error) {
        response = TWebResponse();
        response.StatusCode = 500;
        response.ContentType = kDefaultContentType;
        response.Content = HtmlEscape(error.what());
    } catch (...) {
        response = TWebResponse();
        response.StatusCode = 500;
        response.ContentType = kDefaultContentType;
        response.Content = "Unknown failure";
    }

    const int status = response.StatusCode;
    const std::function<std::size_t(char*, std::size_t)> content = std::move(response.ContentStream);
    const std::uint64_t streamLength = content ? response.ContentStreamLength : 0;
    http::response<http::string_body> reply = ToHttpResponse(std::move(response), version, head);
    const std::uint64_t bodyBytes = head ? 0 : reply.body().size() + streamLength;
    if (content && !head)
        AnswerStreamed(c, reply, streamLength, content);
    else
        Answer(c, reply, Clock::now() + options.RequestDeadline);
    if (options.Metered) timer.Done(status, bodyBytes);
}

// A body read piece by piece: the header and Content first, then the stream, each piece
// written within RequestDeadline. A stream that ends early breaks the connection off, so the
// client sees a body shorter than announced.
void TIdHTTPWebBrokerBridge::Impl::AnswerStreamed(Connection& c, http::response<http::string_body>& response,
                                                  std::uint64_t length,
                                                  const std::function<std::size_t(char*, std::size_t)>& read) {
    response.content_length(response.body().size() + length);
    http::response_serializer<http::string_body> serializer(response);
    error_code ec;
    {
        DeadlineStream stream(c.fd, Clock::now() + options.RequestDeadline, c.tls.get());
        http::write(stream, serializer, ec);
    }
    std::vector<char> piece(64 * 1024);
    while (!ec && length > 0) {
        std::size_t got = 0;
        try {
            got = read(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length)));
        } catch (...) {
            got = 0;
        }
        if (got == 0) return; // the connection closes without the rest
        DeadlineStream stream(c.fd, Clock::now() + options.RequestDeadline, c.tls.get());
        asio::write(stream, asio::buffer(piece.data(), got), ec);
        length -= std::min<std::uint64_t>(got, length);
    }
    if (!ec) Finish(c, Clock::now() + options.RequestDeadline);
}

// After the last byte of a response: close_notify on TLS (joining the reply's last records),
// everything gathered sent within the deadline, then the sending side shut.
void TIdHTTPWebBrokerBridge::Impl::Finish(Connection& c, Clock::time_point deadline) {
    if (c.tls) {
        c.tls->Shutdown();
        DeadlineStream stream(c.fd, deadline, c.tls.get());
        error_code ec;
        stream.Flush(ec);
        if (ec) return;
    }
    Socket::ShutdownSend(c.fd);
}

void TIdHTTPWebBrokerBridge::Impl::Answer(Connection& c, http::response<http::string_body>& response,
                                          Clock::time_point deadline) {
    http::response_serializer<http::string_body> serializer(response);
    DeadlineStream stream(c.fd, deadline, c.tls.get());
    error_code ec;
    http::write(stream, serializer, ec);
    if (!ec) Finish(c, deadline);
}

void TIdHTTPWebBrokerBridge::Impl::AnswerError(Connection& c, http::status status, unsigned version) {
    http::response<http::string_body> reply{status, version == 10 ? 10u : 11u};
    reply.set(http::field::content_type, kDefaultContentType);
    reply.body() = "<html><body><h1>" + std::to_string(static_cast<unsigned>(status)) + " " +
                   std::string(http::obsolete_reason(status)) + "</h1></body></html>";
    reply.keep_alive(false);
    reply.prepare_payload();
    Answer(c, reply, Clock::now() + options.RequestDeadline);
    Linger(c);
}

// After an early answer the client may still be sending. Closing with unread input would make
// the kernel reset the connection and the client could lose the answer, so input is read and
// thrown away for a short, bounded time first.
void TIdHTTPWebBrokerBridge::Impl::Linger(Connection& c) {
    std::array<char, 16 * 1024> scratch;
    std::size_t discarded = 0;
    const Clock::time_point until = Clock::now() + options.LingerTime;
    DeadlineStream stream(c.fd, until, c.tls.get());
    while (discarded < kLingerMaxBytes && Clock::now() < until) {
        error_code ec;
        const std::size_t got = stream.read_some(asio::buffer(scratch), ec);
        if (ec) return;
        discarded += got;
    }
}

} // namespace Web
