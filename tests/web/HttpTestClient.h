// A raw HTTP/1.x client for tests: sends exactly the bytes given and reads until the server
// closes, so tests see the status line, headers and body as written on the wire.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace HttpTest {

struct Reply {
    int Status = 0;         // 0: no status line arrived
    std::string Raw;        // everything the server sent
    std::string Head;       // status line and headers
    std::string Body;
    bool Reset = false;     // the connection ended with an error instead of a clean close

    std::optional<std::string> Header(const std::string& name) const {
        std::size_t pos = Head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < Head.size()) {
            const std::size_t end = Head.find("\r\n", pos + 2);
            const std::string line = Head.substr(pos + 2, end - pos - 2);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos && colon == name.size()) {
                bool same = true;
                for (std::size_t i = 0; i < colon && same; ++i) same = std::tolower(line[i]) == std::tolower(name[i]);
                if (same) {
                    std::size_t start = colon + 1;
                    while (start < line.size() && line[start] == ' ') ++start;
                    return line.substr(start);
                }
            }
            pos = end;
        }
        return std::nullopt;
    }
};

inline Reply Parse(std::string raw, bool reset) {
    Reply reply;
    reply.Raw = std::move(raw);
    reply.Reset = reset;
    const std::size_t end = reply.Raw.find("\r\n\r\n");
    reply.Head = reply.Raw.substr(0, end);
    if (end != std::string::npos) reply.Body = reply.Raw.substr(end + 4);
    if (reply.Raw.rfind("HTTP/1.", 0) == 0 && reply.Raw.size() >= 12) reply.Status = std::stoi(reply.Raw.substr(9, 3));
    return reply;
}

// An open connection to a loopback port, with a receive timeout so no test can hang.
class Connection {
public:
    explicit Connection(std::uint16_t port, const std::string& host = "127.0.0.1",
                        std::chrono::milliseconds timeout = std::chrono::seconds(20))
        : socket_(ioc_) {
        socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(host), port));
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void Send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

    // Reads until the server closes the connection (or the receive timeout ends it).
    Reply ReadAll() {
        std::string raw;
        char buffer[16384];
        bool reset = false;
        while (true) {
            const ssize_t n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
            if (n > 0) {
                raw.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            reset = n < 0;
            break;
        }
        return Parse(std::move(raw), reset);
    }

    boost::asio::ip::tcp::socket& Socket() { return socket_; }

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
};

// A port no socket uses right now (on all IPv4 addresses, so the program can bind it too).
inline std::uint16_t FreePort() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor probe(ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    return probe.local_endpoint().port();
}

inline Reply Exchange(std::uint16_t port, const std::string& request, const std::string& host = "127.0.0.1") {
    Connection connection(port, host);
    connection.Send(request);
    return connection.ReadAll();
}

inline Reply Get(std::uint16_t port, const std::string& path, const std::string& method = "GET") {
    return Exchange(port, method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

} // namespace HttpTest
