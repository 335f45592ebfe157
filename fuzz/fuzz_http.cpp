// Fuzzes the HTTP server's reading of a request (the head, the body framing by Content-Length
// or chunks, "Expect: 100-continue", the size limits) and its answer, on a real loopback
// connection: the input is everything the client sends before it shuts its sending side.
// Whatever arrives, the server answers with nothing (a request cut off: the client went away)
// or with one well-formed response, after at most one "100 Continue": its length as announced,
// no header field but the ones the server writes and the handler's one custom field (a request
// can never add a field to the answer), and the handler runs only for a request read whole.
#include "HttpConnection.h"
#include "HttpServer.h"
#include "Web.h"

#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;

constexpr std::size_t kMaxHeaderBytes = 2048;
constexpr std::size_t kMaxBodyBytes = 4096;

int g_listener = -1;
sockaddr_in g_address{};

[[noreturn]] void Fail(const char* why) {
    std::fprintf(stderr, "fuzz_http: %s\n", why);
    std::abort();
}

// The handler echoes parts of the request into fields of its answer, where the server must
// keep them from ending a field early.
void Echo(Web::TWebRequest& request, Web::TWebResponse& response) {
    response.StatusCode = request.Content.size() % 2 ? 200 : 201;
    response.ReasonString = request.RawPathInfo;
    response.ContentType = request.Query;
    response.Content = request.Content;
    response.SetCustomHeader("X-Echo", request.Headers.empty() ? std::string() : request.Headers.front().second);
    if (request.Content.size() > kMaxBodyBytes) Fail("a body over the limit reached the handler");
}

bool Expected(std::string_view name) {
    for (std::string_view known : {"Content-Type", "Content-Length", "Connection", "X-Echo"})
        if (boost::beast::iequals(name, known)) return true;
    return false;
}

// Checks what the server sent: nothing, or one response (after one interim 100); the answer
// to a HEAD request announces its body's length but carries none, but for the error page of a
// request the server could not read whole (so not known to be a HEAD), which closes.
void CheckAnswer(std::string_view bytes, bool head) {
    bool interim = false;
    while (!bytes.empty()) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.skip(head);
        parser.body_limit(16 * kMaxBodyBytes);
        boost::system::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec || !parser.is_done()) Fail("not one well-formed response");
        bytes.remove_prefix(used);
        const auto& response = parser.get();
        for (const auto& field : response)
            if (!Expected(field.name_string())) Fail("a header field the server does not write");
        if (response.result_int() == 100) {
            if (interim) Fail("two interim responses");
            interim = true;
            continue;
        }
        const bool unreadRequest = response.result_int() >= 400 && !response.keep_alive();
        const auto announced = response[http::field::content_length];
        if (!bytes.empty() && !(head && unreadRequest && announced == std::to_string(bytes.size())))
            Fail("bytes after the response");
        return;
    }
}

// A new connection to the listener. Each comes from the next of 65,536 loopback addresses, so
// that the ports of the connections before, waiting out TIME_WAIT, never run out.
int Connect() {
    static std::uint32_t next = 0;
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0) Fail("no socket");
    const int one = 1;
    ::setsockopt(client, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F010000u | (next++ & 0xFFFFu)); // 127.1.0.0/16
    if (::bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) Fail(std::strerror(errno));
    if (::connect(client, reinterpret_cast<sockaddr*>(&g_address), sizeof g_address) != 0) {
        // libFuzzer's timer interrupts calls (EINTR); the connection then completes on its own.
        if (errno != EINTR) Fail(std::strerror(errno));
        pollfd ready{client, POLLOUT, 0};
        while (::poll(&ready, 1, 5000) < 0 && errno == EINTR) {}
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) Fail(std::strerror(error));
    }
    return client;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    g_address.sin_family = AF_INET;
    g_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof g_address;
    if (g_listener < 0 || ::bind(g_listener, reinterpret_cast<sockaddr*>(&g_address), sizeof g_address) != 0 ||
        ::listen(g_listener, 4) != 0 ||
        ::getsockname(g_listener, reinterpret_cast<sockaddr*>(&g_address), &length) != 0)
        Fail("no listening socket on loopback");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0; // stays within the sockets' buffers
    const int client = Connect();
    int served;
    while ((served = ::accept(g_listener, nullptr, nullptr)) < 0 && errno == EINTR) {}
    if (served < 0) Fail("cannot accept");
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("cannot send");
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);

    Web::THttpServerOptions options;
    options.RequestDeadline = std::chrono::milliseconds(2000);
    options.LingerTime = std::chrono::milliseconds(100);
    options.MaxHeaderBytes = kMaxHeaderBytes;
    options.MaxBodyBytes = kMaxBodyBytes;
    options.Metered = false;
    options.Handler = Echo;
    std::string answer;
    {
        Web::TConnection connection(served);
        Web::ServeConnection(connection, options);
        ::shutdown(connection.fd, SHUT_WR); // what the server wrote ends here
        // Read before the server's side closes: closing with input unread resets the connection.
        char buffer[16 * 1024];
        for (;;) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(client);
    std::string_view sent(reinterpret_cast<const char*>(data), size);
    sent.remove_prefix(std::min(sent.find_first_not_of("\r\n"), sent.size())); // empty lines before a request line
    CheckAnswer(answer, sent.starts_with("HEAD "));
    return 0;
}
