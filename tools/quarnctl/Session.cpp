#include "Session.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "DSProtocol.h"
#include "Error.h"
#include "TrustStore.h"

namespace Quarnctl {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string PercentEncode(std::string_view segment) {
    return boost::urls::encode(segment, boost::urls::unreserved_chars);
}

std::string Mebibytes(std::size_t bytes) {
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// The one progress line on a terminal, rewritten in place at most ten times a second and
// erased when the reply is complete (or has failed).
class ProgressLine {
public:
    ProgressLine(std::ostream* out, std::size_t threshold, std::string_view what)
        : out_(out), threshold_(threshold), what_(what) {}
    ~ProgressLine() {
        if (shown_) *out_ << "\r\033[K" << std::flush;
    }
    void Update(std::size_t received, std::optional<std::uint64_t> total) {
        if (!out_) return;
        const bool large = received >= threshold_ || (total && *total >= threshold_);
        const auto now = std::chrono::steady_clock::now();
        if (!large || (shown_ && now - last_ < std::chrono::milliseconds(100))) return;
        last_ = now;
        shown_ = true;
        *out_ << "\rquarnctl: receiving " << what_ << ": " << Mebibytes(received);
        if (total) *out_ << " of " << Mebibytes(static_cast<std::size_t>(*total));
        *out_ << "\033[K" << std::flush;
    }

private:
    std::ostream* out_;
    std::size_t threshold_;
    std::string what_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// The message of an error reply: {"error":...} or {"SessionExpired":...}, else the status line.
std::string ReplyMessage(const Session::Reply& reply) {
    boost::system::error_code ec;
    const boost::json::value json = boost::json::parse(reply.Body, ec);
    if (!ec && json.is_object()) {
        for (const std::string_view key : {Datasnap::kErrorMember, Datasnap::kSessionExpiredMember}) {
            const boost::json::value* v = json.get_object().if_contains(key);
            if (v && v->is_string()) return std::string(v->get_string());
        }
    }
    return fmt::format("HTTP {} {}", reply.Status, reply.Reason);
}

// Row errors as services older than the kinds write them: one "ClassName message" entry per
// line, each ended by CR LF.
bool IsRowErrorList(std::string_view text) {
    if (text.empty()) return false;
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        if (end == std::string_view::npos) return false;
        const std::string_view line = text.substr(0, end);
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos || space < 2 || line[0] != 'E') return false;
        for (char c : line.substr(0, space))
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
        text.remove_prefix(end + 2);
    }
    return true;
}

// The kind of an error reply. A service that names it is taken at its word; the replies of a
// service older than the kinds are read by status and text, the way they always had to be.
Datasnap::TErrorKind KindOf(const Session::Reply& reply, const std::string& message) {
    using Datasnap::TErrorKind;
    if (const auto named = Datasnap::ErrorKindOfName(reply.ErrorKind)) return *named;
    if (reply.Status == 403 &&
        (reply.Reason == Datasnap::kSessionExpiredReason ||
         reply.Body.find(fmt::format("\"{}\"", Datasnap::kSessionExpiredMember)) != std::string::npos))
        return TErrorKind::SessionExpired;
    const auto between = [&](std::string_view first, std::string_view last) {
        return message.starts_with(first) && message.ends_with(last);
    };
    if (between("Server method \"", "\" not found") || between("Server class \"", "\" not found"))
        return TErrorKind::MethodNotFound;
    if (IsRowErrorList(message))
        return message.find("EFDException Conflict in table") != std::string::npos ? TErrorKind::Conflict
                                                                                   : TErrorKind::RowErrors;
    return Datasnap::ErrorKindOfStatus(reply.Status);
}

// Why the service's certificate was not accepted, in words for the message.
std::string VerifyFailure(long result, const std::string& host) {
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return "its certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "its certificate is not valid yet";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "its certificate is not issued for " + host + " (wrong name)";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return std::string("its certificate has an unknown issuer (") + X509_verify_cert_error_string(result) +
               "); for a private CA or a self-signed certificate give it with --ca-file";
    default: return std::string("its certificate is not trusted: ") + X509_verify_cert_error_string(result);
    }
}

} // namespace

struct Session::TlsState {
    net::ssl::context context{net::ssl::context::tls_client};
    SSL_SESSION* resume = nullptr; // the last session, offered again on the next connection
    ~TlsState() {
        if (resume) SSL_SESSION_free(resume);
    }
};

Session::Session(ConnectionOptions options) : options_(std::move(options)) {
    const auto parsed = boost::urls::parse_uri(options_.Url);
    if (!parsed)
        throw Error(ExitCode::Usage,
                    fmt::format("--url \"{}\" is not a URL ({})", options_.Url, parsed.error().message()));
    const boost::urls::url_view url = *parsed;
    const std::string scheme = Lower(url.scheme());
    if (scheme != "http" && scheme != "https")
        throw Error(ExitCode::Usage,
                    fmt::format("--url must start with http:// or https://, not \"{}:\"", url.scheme()));
    const bool https = scheme == "https";
    if (!https && !options_.CaFile.empty()) throw Error(ExitCode::Usage, "--ca-file is for https:// URLs only");
    if (url.has_userinfo())
        throw Error(ExitCode::Usage, "--url must not carry a user name or password; use --user and "
                                     "QUARN_PASSWORD, --password-file or the prompt");
    if (url.has_query() || url.has_fragment())
        throw Error(ExitCode::Usage, "--url must not have a query or a fragment");
    host_ = url.host_address();
    if (host_.empty()) throw Error(ExitCode::Usage, "--url names no host");
    if (url.has_port() && url.port_number() == 0)
        throw Error(ExitCode::Usage, fmt::format("--url has no valid port: \"{}\"", url.port()));
    const std::string defaultPort = https ? "443" : "80";
    port_ = url.has_port() ? std::string(url.port()) : defaultPort;
    authority_ = std::string(url.encoded_host_and_port());
    if (!url.has_port()) authority_ += ":" + defaultPort;
    if (https) {
        tls_ = std::make_unique<TlsState>();
        boost::system::error_code ec;
        SSL_CTX_set_min_proto_version(tls_->context.native_handle(), TLS1_2_VERSION);
        if (options_.CaFile.empty()) {
            if (const std::string problem = Web::Tls::UseSystemTrustStore(tls_->context.native_handle());
                !problem.empty())
                throw Error(ExitCode::Usage, "the system's trusted certificates cannot be read: " + problem);
        } else {
            tls_->context.load_verify_file(options_.CaFile, ec);
            if (ec)
                throw Error(ExitCode::Usage, fmt::format("--ca-file {} holds no usable PEM certificate ({})",
                                                         options_.CaFile, ec.message()));
        }
        tls_->context.set_verify_mode(net::ssl::verify_peer);
    }
    contextPath_ = std::string(url.encoded_path());
    if (contextPath_.empty() || contextPath_.front() != '/') contextPath_.insert(0, "/");
    if (contextPath_.back() != '/') contextPath_ += '/';
}

Session::~Session() { Close(); }

boost::json::array Session::Get(std::string_view className, std::string_view method,
                                const std::vector<std::string>& args) {
    std::string target = contextPath_ + "rest/" + PercentEncode(className) + "/" + PercentEncode(method);
    for (const std::string& arg : args) target += "/" + PercentEncode(arg);
    return Result(Exchange("GET", target, {}, method), method);
}

boost::json::array Session::Post(std::string_view className, std::string_view method, const boost::json::value& body,
                                 const std::vector<std::string>& args) {
    std::string target = contextPath_ + "rest/" + PercentEncode(className) + "/%22" + PercentEncode(method) + "%22";
    for (const std::string& arg : args) target += "/" + PercentEncode(arg);
    return Result(Exchange("POST", target, boost::json::serialize(body), method), method);
}

void Session::Close() noexcept {
    if (id_.empty()) return;
    try {
        Exchange("GET", contextPath_ + "rest/CloseSession/", {}, "CloseSession");
    } catch (...) {
        // The session ends on its own when its time runs out; nothing to report at the end of
        // a run.
    }
    id_.clear();
}

std::string Session::Download(std::string_view path, const Sink& sink) {
    const Reply reply = Exchange("GET", contextPath_ + PercentEncode(path), {}, path, &sink);
    if (reply.Status != 200) Result(reply, path); // throws the error the reply tells
    return reply.ContentType;
}

Session::Reply Session::Exchange(std::string_view verb, const std::string& target, std::string_view body,
                                 std::string_view what, const Sink* sink) {
    sent_ = false;
    net::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    boost::system::error_code ec;

    auto unreachable = [&](std::string_view doing) {
        if (ec == beast::error::timeout)
            return Error(ExitCode::Unreachable, fmt::format("the service at {} did not answer within {} s ({})",
                                                            authority_, options_.Timeout.count() / 1000.0, doing));
        return Error(ExitCode::Unreachable,
                     fmt::format("the service at {} is unreachable: {} ({})", authority_, ec.message(), doing));
    };

    const auto endpoints = resolver.resolve(host_, port_, ec);
    if (ec) throw unreachable("resolving the host name");
    // Each step runs asynchronously to its end on this thread: the stream's deadline only
    // applies to asynchronous operations.
    auto step = [&](auto&& start) {
        start([&](boost::system::error_code e, auto&&...) { ec = e; });
        io.restart();
        io.run();
    };
    stream.expires_after(options_.Timeout);
    step([&](auto handler) { stream.async_connect(endpoints, handler); });
    if (ec) throw unreachable("connecting");

    http::request<http::string_body> request;
    request.method_string(verb);
    request.target(target);
    request.version(11);
    request.set(http::field::host, authority_);
    request.set(http::field::user_agent, "quarnctl");
    request.set(http::field::connection, "close");
    request.set(Datasnap::kErrorKindHeader, "1");
    if (!id_.empty()) {
        request.set(Datasnap::kSessionHeader, Datasnap::SessionRequestPragma(id_));
    } else {
        std::string authorization = Datasnap::BasicAuthorization(options_.User, options_.Password);
        request.set(Datasnap::kAuthorizationHeader, authorization);
        OPENSSL_cleanse(authorization.data(), authorization.size());
    }
    if (verb == "POST") {
        request.set(http::field::content_type, "application/json");
        request.body() = std::string(body);
    }
    request.prepare_payload();

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(options_.MaxReplyBytes);
    ProgressLine progress(options_.ProgressOut, options_.ProgressThreshold, what);
    // A 200 reply whose body went to the sink, when there is one.
    std::optional<Reply> streamed;

    // The exchange itself, the same over a TCP stream or a TLS stream on it.
    auto talk = [&](auto& channel) {
        auto& lowest = beast::get_lowest_layer(channel);
        lowest.expires_after(options_.Timeout);
        step([&](auto handler) { http::async_write(channel, request, handler); });
        if (ec) throw unreachable("sending the request");
        sent_ = true;

        lowest.expires_after(options_.Timeout);
        step([&](auto handler) { http::async_read_header(channel, buffer, parser, handler); });
        if (sink != nullptr && !ec && parser.get().result_int() == 200) {
            // The body goes to the sink as it arrives.
            http::response_parser<http::buffer_body> pieces(std::move(parser));
            pieces.body_limit(boost::none);
            std::vector<char> piece(64 * 1024);
            std::uint64_t received = 0;
            while (!ec && !pieces.is_done()) {
                pieces.get().body().data = piece.data();
                pieces.get().body().size = piece.size();
                lowest.expires_after(options_.Timeout);
                step([&](auto handler) { http::async_read_some(channel, buffer, pieces, handler); });
                if (ec == http::error::need_buffer) ec = {};
                const std::size_t got = piece.size() - pieces.get().body().size;
                if (got > 0) sink->operator()(piece.data(), got);
                received += got;
                const auto total = pieces.content_length();
                progress.Update(static_cast<std::size_t>(received),
                                total ? std::optional<std::uint64_t>(*total) : std::nullopt);
            }
            if (ec) throw unreachable("reading the reply");
            streamed = Reply{};
            streamed->Status = 200;
            streamed->Pragma = std::string(pieces.get()[Datasnap::kSessionHeader]);
            streamed->ContentType = std::string(pieces.get()[http::field::content_type]);
            return;
        }
        while (!ec && !parser.is_done()) {
            const auto total = parser.content_length();
            progress.Update(parser.get().body().size(), total ? std::optional<std::uint64_t>(*total) : std::nullopt);
            lowest.expires_after(options_.Timeout); // the deadline is for progress, not for the whole reply
            step([&](auto handler) { http::async_read_some(channel, buffer, parser, handler); });
        }
        if (ec == http::error::body_limit)
            throw Error(ExitCode::ServiceError,
                        fmt::format("the reply of {} is larger than {} bytes", what, options_.MaxReplyBytes));
        if (ec) throw unreachable("reading the reply");
    };

    if (!tls_) {
        talk(stream);
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    } else {
        beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), tls_->context);
        SSL* ssl = secure.native_handle();
        boost::system::error_code addressError;
        net::ip::make_address(host_, addressError);
        bool named = false;
        if (addressError) {
            named = SSL_set_tlsext_host_name(ssl, host_.c_str()) == 1 && SSL_set1_host(ssl, host_.c_str()) == 1;
        } else {
            named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str()) == 1;
        }
        static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        if (!named || SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn) != 0)
            throw Error(ExitCode::Usage, fmt::format("--url: \"{}\" cannot be used as a TLS host name", host_));
        if (tls_->resume) SSL_set_session(ssl, tls_->resume);
        beast::get_lowest_layer(secure).expires_after(options_.Timeout);
        step([&](auto handler) { secure.async_handshake(net::ssl::stream_base::client, handler); });
        if (ec) {
            const long verified = SSL_get_verify_result(ssl);
            if (verified != X509_V_OK)
                throw Error(ExitCode::Unreachable, fmt::format("the service at {} is not trusted: {}", authority_,
                                                               VerifyFailure(verified, host_)));
            throw unreachable("the TLS handshake");
        }
        talk(secure);
        if (SSL_SESSION* session = SSL_get1_session(ssl)) {
            if (tls_->resume) SSL_SESSION_free(tls_->resume);
            tls_->resume = session;
        }
        beast::get_lowest_layer(secure).socket().shutdown(tcp::socket::shutdown_both, ec);
    }
    if (streamed) {
        KeepSession(streamed->Pragma);
        return *std::move(streamed);
    }

    const auto& response = parser.get();
    Reply reply;
    reply.Status = static_cast<int>(response.result_int());
    reply.Reason = std::string(response.reason());
    reply.Pragma = std::string(response[Datasnap::kSessionHeader]);
    reply.ContentType = std::string(response[http::field::content_type]);
    reply.ErrorKind = std::string(response[Datasnap::kErrorKindHeader]);
    reply.Body = std::move(parser.release().body());

    KeepSession(reply.Pragma);
    return reply;
}

// Every reply of a call that ran names the session; from now on it replaces the password.
void Session::KeepSession(std::string_view pragma) {
    if (std::string id = Datasnap::SessionIdOfPragma(pragma); !id.empty()) {
        id_ = std::move(id);
        if (!options_.Password.empty()) {
            OPENSSL_cleanse(options_.Password.data(), options_.Password.size());
            options_.Password.clear();
        }
    }
}

boost::json::array Session::Result(const Reply& reply, std::string_view what) {
    if (reply.Status == 401)
        throw Error(ExitCode::LoginRefused, fmt::format("login refused: the service at {} asks for a user name "
                                                        "(HTTP 401)",
                                                        authority_));
    const std::string message = ReplyMessage(reply);
    const Datasnap::TErrorKind kind = KindOf(reply, message);
    if (reply.Status == 403) {
        if (kind == Datasnap::TErrorKind::SessionExpired) {
            id_.clear();
            throw Error(ExitCode::LoginRefused, "the session has expired: " + message);
        }
        if (kind == Datasnap::TErrorKind::Forbidden)
            throw Error(ExitCode::ServiceError,
                        fmt::format("{}: not allowed for user \"{}\": {}", what, options_.User, message), message,
                        kind);
        throw Error(ExitCode::LoginRefused,
                    fmt::format("login refused for user \"{}\": wrong user name or password", options_.User));
    }
    boost::system::error_code ec;
    boost::json::value json = boost::json::parse(reply.Body, ec);
    const bool isJson = !ec && json.is_object();
    if (reply.Status == 200 || reply.Status == 201) {
        if (isJson) {
            if (boost::json::value* result = json.get_object().if_contains("result"); result && result->is_array())
                return std::move(result->get_array());
        }
        throw Error(ExitCode::ServiceError,
                    fmt::format("{}: the answer from {} is not a reply of the licence service ({}); is the "
                                "context path in --url right?",
                                what, authority_, reply.ContentType.empty() ? "no content type" : reply.ContentType));
    }
    if (reply.Status == 404 || reply.Status == 501)
        throw Error(ExitCode::ServiceError,
                    fmt::format("{}: HTTP {} from {}: {} (is the context path in --url right?)", what, reply.Status,
                                authority_, message),
                    message, kind);
    throw Error(ExitCode::ServiceError, fmt::format("{} failed: {}", what, message), message, kind);
}

} // namespace Quarnctl
