// A TLS client for tests (Boost.Asio over OpenSSL, blocking, with a receive timeout so no
// test can hang): connects, shakes hands verifying the server against a CA file, sends bytes
// as given and reads until the server closes.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace TlsTest {

struct TClientOptions {
    std::string CaFile;             // empty: no verification (tests of the transport only)
    std::string Host = "localhost"; // SNI and the name checked
    int MinVersion = 0;             // e.g. TLS1_VERSION; 0: the library's default
    int MaxVersion = 0;
    bool AnyCipher = false;         // security level 0, for old protocol versions
    SSL_SESSION* Resume = nullptr;  // a session to offer again
    std::string Alpn = "http/1.1";  // empty: none offered
    std::chrono::milliseconds Timeout{20000};
};

class TClient {
public:
    // Connects to 127.0.0.1:port and shakes hands; throws boost::system::system_error when
    // the handshake fails.
    TClient(std::uint16_t port, const TClientOptions& options)
        : context_(boost::asio::ssl::context::tls_client), stream_(ioc_, context_) {
        // The stream's SSL was made from the context already: its own settings are set on it.
        SSL* ssl = stream_.native_handle();
        if (options.MinVersion) SSL_set_min_proto_version(ssl, options.MinVersion);
        if (options.MaxVersion) SSL_set_max_proto_version(ssl, options.MaxVersion);
        if (options.AnyCipher) SSL_set_cipher_list(ssl, "ALL:@SECLEVEL=0");
        if (!options.CaFile.empty()) {
            context_.load_verify_file(options.CaFile);
            stream_.set_verify_mode(boost::asio::ssl::verify_peer);
            SSL_set1_host(stream_.native_handle(), options.Host.c_str());
        }
        SSL_set_tlsext_host_name(stream_.native_handle(), options.Host.c_str());
        if (!options.Alpn.empty()) {
            std::string wire(1, static_cast<char>(options.Alpn.size()));
            wire += options.Alpn;
            SSL_set_alpn_protos(stream_.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size()));
        }
        if (options.Resume) SSL_set_session(stream_.native_handle(), options.Resume);
        stream_.next_layer().connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(options.Timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((options.Timeout.count() % 1000) * 1000);
        ::setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        stream_.handshake(boost::asio::ssl::stream_base::client);
    }

    void Send(const std::string& bytes) { boost::asio::write(stream_, boost::asio::buffer(bytes)); }

    // Everything the server sends until it closes (or the timeout ends the wait).
    std::string ReadAll() {
        std::string raw;
        char buffer[16384];
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = stream_.read_some(boost::asio::buffer(buffer), ec);
            raw.append(buffer, n);
            if (ec) break;
        }
        return raw;
    }

    // What the server sends until marker has arrived (or it closes, or the timeout ends the
    // wait); bytes after the marker may be included.
    std::string ReadUntil(const std::string& marker) {
        std::string raw;
        char buffer[16384];
        while (raw.find(marker) == std::string::npos) {
            boost::system::error_code ec;
            const std::size_t n = stream_.read_some(boost::asio::buffer(buffer), ec);
            raw.append(buffer, n);
            if (ec) break;
        }
        return raw;
    }

    // One response on a connection that may stay open: its head, then as many body bytes as
    // its Content-Length says (bytes after it are kept for the next call). Empty when the
    // server closed (or the timeout ended the wait) before a whole head arrived.
    std::string ReadResponse() {
        std::size_t end = std::string::npos;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!ReadMore()) {
                pending_.clear();
                return {};
            }
        }
        std::size_t length = 0;
        std::string head = pending_.substr(0, end);
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(head.substr(at + 18));
        while (pending_.size() < end + 4 + length && ReadMore()) {
        }
        const std::size_t whole = std::min(pending_.size(), end + 4 + length);
        std::string reply = pending_.substr(0, whole);
        pending_.erase(0, whole);
        return reply;
    }
    // Whether the server has closed the connection (end of stream or reset) with nothing more
    // sent, waiting at most the receive timeout.
    bool ClosedByServer() {
        if (!pending_.empty()) return false;
        char byte;
        boost::system::error_code ec;
        const std::size_t n = stream_.read_some(boost::asio::buffer(&byte, 1), ec);
        return n == 0 && ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again;
    }

    SSL* Native() { return stream_.native_handle(); }
    bool Resumed() { return SSL_session_reused(Native()) == 1; }
    // The session to resume later (owned by the caller: SSL_SESSION_free).
    SSL_SESSION* Session() { return SSL_get1_session(Native()); }
    std::string Alpn() {
        const unsigned char* data = nullptr;
        unsigned int size = 0;
        SSL_get0_alpn_selected(Native(), &data, &size);
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    // The common name of the server's certificate.
    std::string PeerName() {
        X509* peer = SSL_get1_peer_certificate(Native());
        if (!peer) return {};
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
        X509_free(peer);
        return name;
    }

private:
    bool ReadMore() {
        char buffer[16384];
        boost::system::error_code ec;
        const std::size_t n = stream_.read_some(boost::asio::buffer(buffer), ec);
        pending_.append(buffer, n);
        return !ec || n > 0;
    }

    std::string pending_; // received, not yet returned by ReadResponse
    boost::asio::io_context ioc_;
    boost::asio::ssl::context context_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

// One request on a new TLS connection: the raw answer.
inline std::string Exchange(std::uint16_t port, const TClientOptions& options, const std::string& request) {
    TClient client(port, options);
    client.Send(request);
    return client.ReadAll();
}

} // namespace TlsTest
