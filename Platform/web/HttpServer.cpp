#include "HttpServer.h"

#include "ConnectionPool.h"
#include "HttpConnection.h"
#include "HttpSocket.h"
#include "Metrics.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <future>
#include <thread>

namespace Web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::string EndpointText(const std::string& ip, int ipVersion, std::uint16_t port) {
    const std::string host = ip.empty() ? (ipVersion == 6 ? "::" : "0.0.0.0") : ip;
    return (ipVersion == 6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A listening socket as connection threads see it: they take waiting connections from it
// directly (TakeWaiting) while it is open. The lock keeps it from being closed (and its
// descriptor reused) during such a take.
struct TListeningSocket {
    std::shared_mutex lock;
    Socket::TSocket fd = Socket::kInvalidSocket; // kInvalidSocket once closed
};

struct Listener {
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    std::shared_ptr<TListeningSocket> shared = std::make_shared<TListeningSocket>();
};

// A connection just accepted, with its place under the caps; null (the socket closed) when a
// cap is reached.
std::shared_ptr<TConnection> Admitted(Socket::TSocket fd, TConnectionCaps& caps) {
    auto connection = std::make_shared<TConnection>(fd);
    tcp::endpoint peer;
    const std::string address = Socket::PeerAddress(fd, peer) ? peer.address().to_string() : std::string();
    connection->slot = caps.Take(address);
    if (!connection->slot) return nullptr;
    return connection;
}

// A connection waiting at the listening socket `served` came from, or null.
std::shared_ptr<TConnection> TakeWaitingConnection(const TConnection& served, TConnectionCaps& caps) {
    auto listening = std::static_pointer_cast<TListeningSocket>(served.origin);
    if (!listening) return nullptr;
    for (;;) {
        Socket::TSocket fd = Socket::kInvalidSocket;
        {
            std::shared_lock<std::shared_mutex> guard(listening->lock);
            if (listening->fd == Socket::kInvalidSocket) return nullptr;
            fd = Socket::TakeWaiting(listening->fd);
        }
        if (fd == Socket::kInvalidSocket) return nullptr;
        if (auto connection = Admitted(fd, caps)) {
            connection->origin = std::move(listening);
            return connection;
        }
    }
}

Metrics::TCounter RefusedForAddress("quarnhub_connections_refused_total",
                                    "Connections closed at their accept because a cap was reached.",
                                    Metrics::Labels({{"cap", "address"}}));
Metrics::TCounter RefusedInTotal("quarnhub_connections_refused_total",
                                 "Connections closed at their accept because a cap was reached.",
                                 Metrics::Labels({{"cap", "total"}}));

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
    if (!ec) Socket::AcceptWhenDataArrives(listener->acceptor);
    if (ec) throw EIdSocketError("Cannot listen on " + where + ": " + ec.message());
    listener->shared->fd = listener->acceptor.native_handle();
    const std::uint16_t bound = listener->acceptor.local_endpoint(ec).port();
    if (ec) throw EIdSocketError("Cannot listen on " + where + ": " + ec.message());
    binding.Port = bound;
    return listener;
}

bool IsTransientAcceptError(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

} // namespace

struct TIdHTTPWebBrokerBridge::Impl {
    explicit Impl(THttpServerOptions serverOptions)
        : options(std::move(serverOptions)),
          pool({options.ConnectionStackBytes, options.ThreadKeepTime, options.OnIdle, options.IdleAfter,
                [this](const TConnection& served) { return TakeWaitingConnection(served, *options.Caps); }},
               [this](TConnection& connection) {
                   const Metrics::TConnectionScope open(options.Metered);
                   ServeConnection(connection, options);
               }) {}

    THttpServerOptions options;
    std::mutex control;       // serialises SetActive
    mutable std::mutex mutex; // guards active and listening
    bool active = false;
    std::vector<TIdSocketHandle> listening;
    std::vector<std::unique_ptr<Listener>> listeners; // the controlling thread's
    TConnectionPool pool;

    void Activate(std::vector<WantedBinding> wanted);
    void Deactivate();
    void CloseListeners();
    void StartAccept(Listener& listener);
};

// --- TConnectionCaps ----------------------------------------------------------------------

std::shared_ptr<void> TConnectionCaps::Take(const std::string& address) {
    const std::string key = AddressKey(address);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (open_ >= total_) {
            RefusedInTotal.Inc();
            return nullptr;
        }
        std::size_t& count = counts_[key];
        if (count >= perAddress_) {
            RefusedForAddress.Inc();
            return nullptr;
        }
        ++count;
        ++open_;
    }
    // The place is given back by the deleter of a token that owns nothing else.
    return std::shared_ptr<void>(static_cast<void*>(this), [this, key](void*) {
        std::lock_guard<std::mutex> guard(mutex_);
        --open_;
        const auto it = counts_.find(key);
        if (it != counts_.end() && --it->second == 0) counts_.erase(it);
    });
}

std::size_t TConnectionCaps::Open() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return open_;
}

// --- TIdSocketHandles ---------------------------------------------------------------------

TIdSocketHandle& TIdSocketHandles::Add(std::string ip, std::uint16_t port, int ipVersion) {
    if (ipVersion != 4 && ipVersion != 6) throw std::invalid_argument("IPVersion must be 4 or 6");
    items_.push_back(TIdSocketHandle{std::move(ip), port, ipVersion});
    return items_.back();
}

// --- activation ---------------------------------------------------------------------------

TIdHTTPWebBrokerBridge::TIdHTTPWebBrokerBridge(THttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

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

std::size_t TIdHTTPWebBrokerBridge::ConnectionCount() const { return impl_->pool.ThreadCount(); }

bool TIdHTTPWebBrokerBridge::Responsive(std::chrono::milliseconds timeout) const {
    Impl& s = *impl_;
    std::unique_lock<std::mutex> control(s.control, std::try_to_lock);
    if (!control.owns_lock()) return true; // being opened or closed: the controlling thread's
    std::vector<std::future<void>> answers;
    for (const auto& l : s.listeners) {
        auto answered = std::make_shared<std::promise<void>>();
        answers.push_back(answered->get_future());
        asio::post(l->ioc, [answered] { answered->set_value(); });
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (auto& answer : answers) {
        if (answer.wait_until(until) != std::future_status::ready) return false;
    }
    return true;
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
        listening = std::move(bound);
    }
    pool.Open();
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
        pool.Stop();
        std::lock_guard<std::mutex> guard(mutex);
        listening.clear();
        throw EIdSocketError(std::string("Cannot start a listening thread: ") + error.what());
    }
    std::lock_guard<std::mutex> guard(mutex);
    active = true;
}

void TIdHTTPWebBrokerBridge::Impl::Deactivate() {
    // No new connections, listeners closed and joined; then every connection thread (see
    // ConnectionPool.h: those still reading are cut off, the others finish).
    pool.Refuse();
    CloseListeners();
    pool.Stop();
    std::lock_guard<std::mutex> guard(mutex);
    listening.clear();
    active = false;
}

void TIdHTTPWebBrokerBridge::Impl::CloseListeners() {
    for (auto& l : listeners) {
        asio::post(l->ioc, [raw = l.get()] {
            std::unique_lock<std::shared_mutex> guard(raw->shared->lock);
            raw->shared->fd = Socket::kInvalidSocket;
            error_code ignored;
            raw->acceptor.close(ignored);
        });
    }
    for (auto& l : listeners) {
        if (l->thread.joinable()) l->thread.join();
    }
    listeners.clear();
}

// --- listening ----------------------------------------------------------------------------

// --- listening ----------------------------------------------------------------------------

void TIdHTTPWebBrokerBridge::Impl::StartAccept(Listener& listener) {
    Socket::AsyncAccept(listener.acceptor, [this, &listener](const error_code& ec, Socket::TSocket fd) {
        if (!listener.acceptor.is_open() || ec == asio::error::operation_aborted) {
            if (fd != Socket::kInvalidSocket) Socket::Close(fd); // closed while this one came in
            return;
        }
        if (!ec) {
            if (fd != Socket::kInvalidSocket) {
                if (auto connection = Admitted(fd, *options.Caps)) {
                    connection->origin = listener.shared;
                    pool.Hand(connection);
                }
            }
        } else if (IsTransientAcceptError(ec)) {
            // Out of descriptors or memory: give the running connections a moment to finish.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        StartAccept(listener);
    });
}

} // namespace Web
