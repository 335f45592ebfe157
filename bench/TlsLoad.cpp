// tls-load: a closed-loop load client for the HTTPS benchmark (bench/https-load.py). Each of
// N threads opens a new connection per call to 127.0.0.1:<port> (plain, or TLS with a full
// handshake every time, or TLS resuming the thread's last session), sends one GET with the
// given header and reads the reply until the server closes. wrk cannot be told how to handle
// TLS sessions, hence this client. Prints one JSON line with requests, rps, non-200 answers,
// errors, resumed handshakes and latency percentiles.
//
//   tls-load --port P --mode plain|full|resume --connections N --seconds S --path /... [--header "K: V"]
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
};

struct Totals {
    std::mutex lock;
    long requests = 0, non200 = 0, errors = 0, resumed = 0;
    std::vector<double> latencies; // seconds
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

// One call; returns the HTTP status (0 on failure).
int Call(const Options& options, SSL_CTX* context, SSL_SESSION*& session, bool& resumed, const std::string& request) {
    const int fd = Connect(options.port);
    if (fd < 0) return 0;
    std::string reply;
    char buffer[65536];
    if (context == nullptr) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ::close(fd);
            return 0;
        }
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    } else {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        if (session != nullptr) SSL_set_session(ssl, session);
        bool ok = SSL_connect(ssl) == 1 &&
                  SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size());
        if (ok) {
            resumed = SSL_session_reused(ssl) == 1;
            for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
            if (options.mode == "resume") {
                if (SSL_SESSION* fresh = SSL_get1_session(ssl)) {
                    if (session) SSL_SESSION_free(session);
                    session = fresh;
                }
            }
        }
        SSL_free(ssl);
        ERR_clear_error();
    }
    ::close(fd);
    if (reply.size() < 12 || reply.compare(0, 7, "HTTP/1.") != 0) return 0;
    return std::atoi(reply.c_str() + 9);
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
    }
    if (options.port <= 0 || (options.mode != "plain" && options.mode != "full" && options.mode != "resume")) {
        std::fprintf(stderr, "usage: tls-load --port P --mode plain|full|resume [--connections N] [--seconds S] "
                             "[--path /...] [--header \"K: V\"]\n");
        return 2;
    }
    SSL_CTX* context = nullptr;
    if (options.mode != "plain") {
        context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr); // the transport's cost, not trust
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_protos(context, alpn, sizeof alpn);
    }
    std::string request = "GET " + options.path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (!options.header.empty()) request += options.header + "\r\n";
    request += "\r\n";

    Totals totals;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    for (int t = 0; t < options.connections; ++t) {
        threads.emplace_back([&] {
            SSL_SESSION* session = nullptr;
            long requests = 0, non200 = 0, errors = 0, resumed = 0;
            std::vector<double> latencies;
            while (Clock::now() < end) {
                bool wasResumed = false;
                const Clock::time_point before = Clock::now();
                const int status = Call(options, context, session, wasResumed, request);
                latencies.push_back(std::chrono::duration<double>(Clock::now() - before).count());
                if (status == 0) ++errors;
                else if (status != 200) ++non200;
                else ++requests;
                if (wasResumed) ++resumed;
            }
            if (session) SSL_SESSION_free(session);
            std::lock_guard<std::mutex> guard(totals.lock);
            totals.requests += requests;
            totals.non200 += non200;
            totals.errors += errors;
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
    std::printf("{\"requests\": %ld, \"rps\": %.1f, \"non200\": %ld, \"errors\": %ld, \"resumed\": %ld, "
                "\"p50_ms\": %.3f, \"p99_ms\": %.3f}\n",
                totals.requests, totals.requests / elapsed, totals.non200, totals.errors, totals.resumed,
                percentile(0.5) * 1000, percentile(0.99) * 1000);
    if (context) SSL_CTX_free(context);
    return 0;
}
