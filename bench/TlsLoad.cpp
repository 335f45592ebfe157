// tls-load: a closed-loop load client for the HTTPS benchmark (bench/https-load.py). Each of
// N threads opens a new connection per call to 127.0.0.1:<port> (plain, or TLS with a full
// handshake every time, or TLS resuming the thread's last session), sends one GET with the
// given header and reads the reply until the server closes; or (mode keep) keeps one TLS
// connection, sending its calls one after the other on it and reading each reply by its
// Content-Length, and opens the next (resuming) only when the server closes it. wrk cannot be
// told how to handle TLS sessions, hence this client. Prints one JSON line with requests, rps, non-200 answers,
// errors, handshakes, resumed handshakes and latency percentiles.
//
// Resuming: a TLS 1.3 server sends its session tickets after the handshake, so a session worth
// keeping exists only once the reply has been read. Each thread keeps the newest session the
// new-session callback hands over (TLS 1.3 tickets, a TLS 1.2 session id or ticket alike) and
// offers it on its next connection. libssl drops a session from resumption when its connection
// is freed without a shutdown, or meets an end of stream without close_notify: the client
// shuts down quietly (no alert is sent to a server that has closed already) and ignores an
// unexpected end of stream, as a browser does.
//
//   tls-load --port P --mode plain|full|resume|keep --connections N --seconds S --path /... [--header "K: V"]
//            [--tls 1.2|1.3]
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    std::string mode = "plain";
    int connections = 1;
    double seconds = 5;
    std::string path = "/";
    std::string header;
    std::string tls; // "", "1.2" or "1.3": the only version offered
};

struct Totals {
    std::mutex lock;
    long requests = 0, non200 = 0, errors = 0, handshakes = 0, resumed = 0;
    std::vector<double> latencies; // seconds
};

// The session a thread offers on its next connection (resume mode), owned by the thread.
struct SessionSlot {
    SSL_SESSION* session = nullptr;
    ~SessionSlot() {
        if (session) SSL_SESSION_free(session);
    }
};

// libssl's new-session callback: the slot of the connection's thread takes the session (and the
// reference libssl hands with it). Connections without a slot (full mode) keep nothing.
int KeepSession(SSL* ssl, SSL_SESSION* session) {
    auto* slot = static_cast<SessionSlot*>(SSL_get_app_data(ssl));
    if (slot == nullptr) return 0;
    if (slot->session) SSL_SESSION_free(slot->session);
    slot->session = session;
    return 1;
}

struct CallResult {
    int status = 0; // 0: the call failed
    bool handshake = false;
    bool resumed = false;
};

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One call: connect, (handshake,) request, read the reply to the end.
CallResult Call(SSL_CTX* context, SessionSlot* slot, int port, const std::string& request, std::string& reply) {
    CallResult result;
    const int fd = Connect(port);
    if (fd < 0) return result;
    reply.clear();
    char buffer[65536];
    if (context == nullptr) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ::close(fd);
            return result;
        }
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    } else {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set_app_data(ssl, slot);
        if (slot != nullptr && slot->session != nullptr) SSL_set_session(ssl, slot->session);
        if (SSL_connect(ssl) == 1) {
            result.handshake = true;
            result.resumed = SSL_session_reused(ssl) == 1;
            if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
                for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
            }
            SSL_shutdown(ssl); // quiet: marks the session as ended cleanly, sends nothing
        }
        SSL_free(ssl);
        ERR_clear_error();
    }
    ::close(fd);
    if (reply.size() >= 12 && reply.compare(0, 7, "HTTP/1.") == 0) result.status = std::atoi(reply.c_str() + 9);
    return result;
}

// A thread's kept TLS connection (mode keep).
struct KeptConnection {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string pending; // received beyond the last reply

    void Drop() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ERR_clear_error();
        }
        if (fd >= 0) ::close(fd);
        ssl = nullptr;
        fd = -1;
        pending.clear();
    }
    ~KeptConnection() { Drop(); }
};

// One call on the kept connection, connecting (resuming the thread's session) when there is
// none; the connection is dropped when the reply says "Connection: close" or the call fails.
CallResult KeptCall(SSL_CTX* context, SessionSlot* slot, KeptConnection& c, int port, const std::string& request) {
    CallResult result;
    if (!c.ssl) {
        c.fd = Connect(port);
        if (c.fd < 0) return result;
        c.ssl = SSL_new(context);
        SSL_set_fd(c.ssl, c.fd);
        SSL_set_tlsext_host_name(c.ssl, "localhost");
        SSL_set_app_data(c.ssl, slot);
        if (slot->session != nullptr) SSL_set_session(c.ssl, slot->session);
        if (SSL_connect(c.ssl) != 1) {
            c.Drop();
            return result;
        }
        result.handshake = true;
        result.resumed = SSL_session_reused(c.ssl) == 1;
    }
    if (SSL_write(c.ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
        c.Drop();
        return result;
    }
    char buffer[65536];
    auto more = [&] {
        const int n = SSL_read(c.ssl, buffer, sizeof buffer);
        if (n <= 0) return false;
        c.pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t end;
    while ((end = c.pending.find("\r\n\r\n")) == std::string::npos) {
        if (!more()) {
            c.Drop();
            return result;
        }
    }
    std::string head = c.pending.substr(0, end);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t length = 0;
    if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
    while (c.pending.size() < end + 4 + length) {
        if (!more()) {
            c.Drop();
            return result;
        }
    }
    if (head.compare(0, 7, "http/1.") == 0) result.status = std::atoi(head.c_str() + 9);
    c.pending.erase(0, end + 4 + length);
    if (head.find("\r\nconnection: close") != std::string::npos) c.Drop();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--port") options.port = std::atoi(value.c_str());
        else if (name == "--mode") options.mode = value;
        else if (name == "--connections") options.connections = std::atoi(value.c_str());
        else if (name == "--seconds") options.seconds = std::atof(value.c_str());
        else if (name == "--path") options.path = value;
        else if (name == "--header") options.header = value;
        else if (name == "--tls") options.tls = value;
    }
    const bool keep = options.mode == "keep";
    if (options.port <= 0 ||
        (options.mode != "plain" && options.mode != "full" && options.mode != "resume" && !keep) ||
        (!options.tls.empty() && options.tls != "1.2" && options.tls != "1.3")) {
        std::fprintf(stderr, "usage: tls-load --port P --mode plain|full|resume|keep [--connections N] [--seconds S] "
                             "[--path /...] [--header \"K: V\"] [--tls 1.2|1.3]\n");
        return 2;
    }
    SSL_CTX* context = nullptr;
    if (options.mode != "plain") {
        context = SSL_CTX_new(TLS_client_method());
        const int version = options.tls == "1.2" ? TLS1_2_VERSION : options.tls == "1.3" ? TLS1_3_VERSION : 0;
        SSL_CTX_set_min_proto_version(context, version ? version : TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context, version);
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr); // the transport's cost, not trust
        SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
        // TLS 1.3 suites in the order browsers offer them.
        SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
        SSL_CTX_set_quiet_shutdown(context, 1);
        SSL_CTX_set_read_ahead(context, 1); // a whole flight in one receive, as a browser reads
        SSL_CTX_set_default_read_buffer_len(context, 64 * 1024);
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(context, KeepSession);
        static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_protos(context, alpn, sizeof alpn);
    }
    std::string request =
        "GET " + options.path + " HTTP/1.1\r\nHost: localhost\r\n" + (keep ? "" : "Connection: close\r\n");
    if (!options.header.empty()) request += options.header + "\r\n";
    request += "\r\n";

    Totals totals;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    for (int t = 0; t < options.connections; ++t) {
        threads.emplace_back([&] {
            SessionSlot slot;
            SessionSlot* const kept = options.mode == "resume" || keep ? &slot : nullptr;
            KeptConnection connection;
            long requests = 0, non200 = 0, errors = 0, handshakes = 0, resumed = 0;
            std::vector<double> latencies;
            std::string reply;
            while (Clock::now() < end) {
                const Clock::time_point before = Clock::now();
                const CallResult r = keep ? KeptCall(context, kept, connection, options.port, request)
                                          : Call(context, kept, options.port, request, reply);
                latencies.push_back(std::chrono::duration<double>(Clock::now() - before).count());
                if (r.status == 0) ++errors;
                else if (r.status != 200) ++non200;
                else ++requests;
                handshakes += r.handshake ? 1 : 0;
                resumed += r.resumed ? 1 : 0;
            }
            std::lock_guard<std::mutex> guard(totals.lock);
            totals.requests += requests;
            totals.non200 += non200;
            totals.errors += errors;
            totals.handshakes += handshakes;
            totals.resumed += resumed;
            totals.latencies.insert(totals.latencies.end(), latencies.begin(), latencies.end());
        });
    }
    for (std::thread& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(totals.latencies.begin(), totals.latencies.end());
    auto percentile = [&](double p) {
        if (totals.latencies.empty()) return 0.0;
        return totals.latencies[std::min(totals.latencies.size() - 1, static_cast<std::size_t>(p * totals.latencies.size()))];
    };
    std::printf("{\"requests\": %ld, \"rps\": %.1f, \"non200\": %ld, \"errors\": %ld, \"handshakes\": %ld, "
                "\"resumed\": %ld, \"p50_ms\": %.3f, \"p99_ms\": %.3f}\n",
                totals.requests, totals.requests / elapsed, totals.non200, totals.errors, totals.handshakes, totals.resumed,
                percentile(0.5) * 1000, percentile(0.99) * 1000);
    if (context) SSL_CTX_free(context);
    return 0;
}
