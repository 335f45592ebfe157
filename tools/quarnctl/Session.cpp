#include "Session.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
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

#include "DSHTTPWebDispatcher.h"
#include "Error.h"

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
        for (const char* key : {"error", "SessionExpired"}) {
            const boost::json::value* v = json.get_object().if_contains(key);
            if (v && v->is_string()) return std::string(v->get_string());
        }
    }
    return fmt::format("HTTP {} {}", reply.Status, reply.Reason);
}

} // namespace

Session::Session(ConnectionOptions options) : options_(std::move(options)) {
    const auto parsed = boost::urls::parse_uri(options_.Url);
    if (!parsed)
        throw Error(ExitCode::Usage, fmt::format("--url \"{}\" is not a URL ({})", options_.Url,
                                                 parsed.error().message()));
    const boost::urls::url_view url = *parsed;
    if (Lower(url.scheme()) != "http")
        throw Error(ExitCode::Usage,
                    fmt::format("--url must start with http:// (the service speaks plain HTTP), not \"{}:\"",
                                url.scheme()));
    if (url.has_userinfo())
        throw Error(ExitCode::Usage, "--url must not carry a user name or password; use --user and "
                                     "QUARN_PASSWORD, --password-file or the prompt");
    if (url.has_query() || url.has_fragment())
        throw Error(ExitCode::Usage, "--url must not have a query or a fragment");
    host_ = url.host_address();
    if (host_.empty()) throw Error(ExitCode::Usage, "--url names no host");
    if (url.has_port() && url.port_number() == 0)
        throw Error(ExitCode::Usage, fmt::format("--url has no valid port: \"{}\"", url.port()));
    port_ = url.has_port() ? std::string(url.port()) : "80";
    authority_ = std::string(url.encoded_host_and_port());
    if (!url.has_port()) authority_ += ":80";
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
            return Error(ExitCode::Unreachable,
                         fmt::format("the service at {} did not answer within {} s ({})", authority_,
                                     options_.Timeout.count() / 1000.0, doing));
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
    if (!id_.empty()) {
        request.set(http::field::pragma, "dssession=" + id_);
    } else {
        std::string authorization = Datasnap::BasicAuthorization(options_.User, options_.Password);
        request.set(http::field::authorization, authorization);
        OPENSSL_cleanse(authorization.data(), authorization.size());
    }
    if (verb == "POST") {
        request.set(http::field::content_type, "application/json");
        request.body() = std::string(body);
    }
    request.prepare_payload();
    stream.expires_after(options_.Timeout);
    step([&](auto handler) { http::async_write(stream, request, handler); });
    if (ec) throw unreachable("sending the request");
    sent_ = true;

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(options_.MaxReplyBytes);
    ProgressLine progress(options_.ProgressOut, options_.ProgressThreshold, what);
    stream.expires_after(options_.Timeout);
    step([&](auto handler) { http::async_read_header(stream, buffer, parser, handler); });
    if (sink != nullptr && !ec && parser.get().result_int() == 200) {
        // The body goes to the sink as it arrives.
        http::response_parser<http::buffer_body> pieces(std::move(parser));
        pieces.body_limit(boost::none);
        std::vector<char> piece(64 * 1024);
        std::uint64_t received = 0;
        while (!ec && !pieces.is_done()) {
            pieces.get().body().data = piece.data();
            pieces.get().body().size = piece.size();
            stream.expires_after(options_.Timeout);
            step([&](auto handler) { http::async_read_some(stream, buffer, pieces, handler); });
            if (ec == http::error::need_buffer) ec = {};
            const std::size_t got = piece.size() - pieces.get().body().size;
            if (got > 0) sink->operator()(piece.data(), got);
            received += got;
            const auto total = pieces.content_length();
            progress.Update(static_cast<std::size_t>(received), total ? std::optional<std::uint64_t>(*total) : std::nullopt);
        }
        if (ec) throw unreachable("reading the reply");
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        Reply reply;
        reply.Status = 200;
        reply.Pragma = std::string(pieces.get()[http::field::pragma]);
        reply.ContentType = std::string(pieces.get()[http::field::content_type]);
        KeepSession(reply.Pragma);
        return reply;
    }
    while (!ec && !parser.is_done()) {
        const auto total = parser.content_length();
        progress.Update(parser.get().body().size(), total ? std::optional<std::uint64_t>(*total) : std::nullopt);
        stream.expires_after(options_.Timeout); // the deadline is for progress, not for the whole reply
        step([&](auto handler) { http::async_read_some(stream, buffer, parser, handler); });
    }
    if (ec == http::error::body_limit)
        throw Error(ExitCode::ServiceError, fmt::format("the reply of {} is larger than {} bytes", what,
                                                        options_.MaxReplyBytes));
    if (ec) throw unreachable("reading the reply");
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);

    const auto& response = parser.get();
    Reply reply;
    reply.Status = static_cast<int>(response.result_int());
    reply.Reason = std::string(response.reason());
    reply.Pragma = std::string(response[http::field::pragma]);
    reply.ContentType = std::string(response[http::field::content_type]);
    reply.Body = std::move(parser.release().body());

    KeepSession(reply.Pragma);
    return reply;
}

// Every reply of a call that ran names the session; from now on it replaces the password.
void Session::KeepSession(std::string_view pragma) {
    constexpr std::string_view key = "dssession=";
    if (pragma.substr(0, key.size()) == key) {
        pragma.remove_prefix(key.size());
        id_ = std::string(pragma.substr(0, pragma.find(',')));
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
    if (reply.Status == 403) {
        if (reply.Reason == "Session has expired" || reply.Body.find("\"SessionExpired\"") != std::string::npos) {
            id_.clear();
            throw Error(ExitCode::LoginRefused, "the session has expired: " + ReplyMessage(reply));
        }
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
    const std::string message = ReplyMessage(reply);
    if (reply.Status == 404 || reply.Status == 501)
        throw Error(ExitCode::ServiceError,
                    fmt::format("{}: HTTP {} from {}: {} (is the context path in --url right?)", what,
                                reply.Status, authority_, message),
                    message);
    throw Error(ExitCode::ServiceError, fmt::format("{} failed: {}", what, message), message);
}

} // namespace Quarnctl
