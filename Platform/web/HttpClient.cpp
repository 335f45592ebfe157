#include "HttpClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "TrustStore.h"

namespace Web::Client {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct TFailure {
    std::string Text;
};

} // namespace

struct TClient::TState {
    net::ssl::context Tls{net::ssl::context::tls_client};
    std::string TrustProblem; // why the system's trust store could not be read, or ""
};

TClient::TClient() : state_(std::make_unique<TState>()) {
    SSL_CTX_set_min_proto_version(state_->Tls.native_handle(), TLS1_2_VERSION);
    state_->TrustProblem = Tls::UseSystemTrustStore(state_->Tls.native_handle());
    state_->Tls.set_verify_mode(net::ssl::verify_peer);
}

TClient::~TClient() = default;

TResult TClient::Post(const TRequest& request) noexcept {
    TResult result;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + request.Timeout;
    try {
        const auto parsed = boost::urls::parse_uri(request.Url);
        if (!parsed) throw TFailure{"not a URL"};
        const boost::urls::url_view url = *parsed;
        const bool https = url.scheme() == "https";
        if (!https && url.scheme() != "http") throw TFailure{"not an http:// or https:// URL"};
        const std::string host = url.host_address();
        const std::string port = url.has_port() ? std::string(url.port()) : https ? "443" : "80";
        std::string target = std::string(url.encoded_path());
        if (target.empty()) target = "/";
        if (url.has_query()) target += "?" + std::string(url.encoded_query());
        std::string authority = std::string(url.encoded_host_and_port());

        net::io_context io;
        boost::system::error_code ec;
        // Each step runs asynchronously to its end: the stream's deadline applies to those only.
        auto step = [&](auto&& begin) {
            begin([&](boost::system::error_code e, auto&&...) { ec = e; });
            io.restart();
            io.run();
        };
        auto failed = [&](const char* doing) {
            if (ec == beast::error::timeout) return TFailure{std::string("timed out ") + doing};
            return TFailure{std::string(doing) + ": " + ec.message()};
        };

        // An address needs no lookup (and no resolver thread); a name is resolved within the
        // deadline too: a timer cancels the lookup.
        tcp::resolver resolver(io);
        tcp::resolver::results_type endpoints;
        boost::system::error_code notNumeric;
        net::ip::make_address(host, notNumeric);
        if (!notNumeric)
            endpoints = resolver.resolve(host, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
        net::steady_timer timer(io, deadline);
        bool resolved = !notNumeric;
        if (!resolved) {
            timer.async_wait([&](boost::system::error_code e) {
                if (!e && !resolved) resolver.cancel();
            });
            resolver.async_resolve(host, port, [&](boost::system::error_code e, tcp::resolver::results_type results) {
                resolved = true;
                ec = e;
                endpoints = std::move(results);
                timer.cancel();
            });
            io.run();
        }
        if (ec == net::error::operation_aborted) throw TFailure{"timed out resolving the host name"};
        if (ec) throw failed("resolving the host name");
        beast::tcp_stream stream(io);
        stream.expires_at(deadline);
        step([&](auto handler) { stream.async_connect(endpoints, handler); });
        if (ec) throw failed("connecting");

        http::request<http::string_body> message;
        message.method(http::verb::post);
        message.target(target);
        message.version(11);
        message.set(http::field::host, authority);
        message.set(http::field::user_agent, "QuarnhubManager-Webhooks");
        message.set(http::field::connection, "close");
        message.set(http::field::content_type, request.ContentType);
        for (const auto& [name, value] : request.Headers) message.set(name, value);
        message.body() = request.Body;
        message.prepare_payload();

        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(MaxReplyBytes);
        auto talk = [&](auto& channel) {
            beast::get_lowest_layer(channel).expires_at(deadline);
            step([&](auto handler) { http::async_write(channel, message, handler); });
            if (ec) throw failed("sending the request");
            step([&](auto handler) { http::async_read(channel, buffer, parser, handler); });
            // A body larger than the limit still has its status.
            if (ec && !(ec == http::error::body_limit && parser.is_header_done())) throw failed("reading the reply");
        };
        if (!https) {
            talk(stream);
            stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        } else {
            if (!state_->TrustProblem.empty())
                throw TFailure{"the system's trusted certificates cannot be read: " + state_->TrustProblem};
            beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), state_->Tls);
            SSL* ssl = secure.native_handle();
            boost::system::error_code notAddress;
            net::ip::make_address(host, notAddress);
            const bool named =
                notAddress ? SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1
                           : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
            if (!named) throw TFailure{"the host cannot be used as a TLS name"};
            step([&](auto handler) { secure.async_handshake(net::ssl::stream_base::client, handler); });
            if (ec) {
                const long verified = SSL_get_verify_result(ssl);
                if (verified != X509_V_OK)
                    throw TFailure{std::string("the certificate is not trusted: ") +
                                   X509_verify_cert_error_string(verified)};
                throw failed("the TLS handshake");
            }
            talk(secure);
            beast::get_lowest_layer(secure).socket().shutdown(tcp::socket::shutdown_both, ec);
        }
        result.Status = static_cast<int>(parser.get().result_int());
        result.Body = parser.get().body().substr(0, MaxReplyBytes);
    } catch (const TFailure& failure) {
        result.Error = failure.Text;
    } catch (const std::exception& failure) {
        result.Error = failure.what();
    } catch (...) {
        result.Error = "unknown failure";
    }
    result.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return result;
}

} // namespace Web::Client
