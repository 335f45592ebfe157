#include "HttpConnection.h"

#include "HttpMessage.h"
#include "Metrics.h"
#include "Tls.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>

namespace Web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLingerMaxBytes = 1024 * 1024;
// After a refusal the client is still sending the body it announced (on loopback, a megabyte
// in a millisecond): more of it is dropped, so the client has read the answer before the close
// resets the connection. Dropping costs no memory.
constexpr std::size_t kRefusalLingerMaxBytes = 16 * 1024 * 1024;

// Beast's SyncReadStream and SyncWriteStream over a connection's descriptor: every read and
// write waits at most until the deadline, then fails with timed_out and sets TimedOut. Beast's
// synchronous read and write do the HTTP framing on top.
class DeadlineStream {
public:
    // tls: the connection's TLS session, or nullptr for plain HTTP.
    DeadlineStream(Socket::TSocket fd, Clock::time_point deadline, Tls::TSession* tls = nullptr)
        : fd_(fd), deadline_(deadline), tls_(tls) {}

    bool TimedOut() const { return timedOut_; }
    void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
    // Keeps a copy of the bytes read from now on, up to limit bytes (nullptr: no more copies).
    void Record(std::string* bytes, std::size_t limit = 0) {
        record_ = bytes;
        recordLimit_ = limit;
    }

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
        const std::size_t n = ReadSome(target, ec);
        if (record_ != nullptr && record_->size() < recordLimit_)
            record_->append(static_cast<const char*>(target.data()), std::min(n, recordLimit_ - record_->size()));
        return n;
    }

    std::size_t ReadSome(asio::mutable_buffer target, error_code& ec) {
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
    std::string* record_ = nullptr;
    std::size_t recordLimit_ = 0;
    std::array<char, 16 * 1024> joined_; // TLS writes only
};

// The share of one request's body in the bound of all bodies in flight, given back when the
// request is done with.
class TBodyShare {
public:
    explicit TBodyShare(TByteBudget& budget) : budget_(budget) {}
    TBodyShare(const TBodyShare&) = delete;
    TBodyShare& operator=(const TBodyShare&) = delete;
    ~TBodyShare() { budget_.Give(taken_); }

    // Makes the share at least bytes; false when the bound does not allow it.
    bool Grow(std::uint64_t bytes) {
        if (bytes <= taken_) return true;
        if (!budget_.Take(bytes - taken_)) return false;
        taken_ = bytes;
        return true;
    }

private:
    TByteBudget& budget_;
    std::uint64_t taken_ = 0;
};

struct IoResult {
    error_code ec;
    bool timedOut = false;
};

// The steps of serving one connection, under the server's options.
struct TServing {
    const THttpServerOptions& options;

    void Serve(TConnection& connection);
    bool ServeRequest(TConnection& connection, boost::beast::flat_buffer& buffer, Clock::time_point started,
                      Clock::time_point headDeadline, std::size_t keepFor);
    TAdmission Admit(TWebRequest& request, TWebResponse& response);
    // request and handled: the request answered and when its handler (or its admission)
    // began, for OnAnswered.
    bool Respond(TConnection& connection, TWebResponse& response, unsigned version, bool head, std::size_t keepFor,
                 Metrics::TRequestTimer& timer, const TWebRequest* request = nullptr, Clock::time_point handled = {});
    void AnswerBusy(TConnection& connection, unsigned version);
    bool Answer(TConnection& connection, http::response<http::string_body>& response, Clock::time_point deadline,
                bool keep = false);
    bool AnswerStreamed(TConnection& connection, http::response<http::string_body>& response, std::uint64_t length,
                        const std::function<std::size_t(char*, std::size_t)>& read, bool keep);
    bool Finish(TConnection& connection, Clock::time_point deadline, bool keep);
    void AnswerError(TConnection& connection, http::status status, unsigned version);
    void Linger(TConnection& connection, std::size_t maxBytes = kLingerMaxBytes);
    void HandleRequest(TWebRequest& request, TWebResponse& response);
};

} // namespace

// --- the bound of bodies in flight -------------------------------------------------------------

bool TByteBudget::Take(std::uint64_t bytes) {
    std::uint64_t used = inUse_.load();
    do {
        if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!inUse_.compare_exchange_weak(used, used + bytes));
    return true;
}

void TByteBudget::Give(std::uint64_t bytes) { inUse_.fetch_sub(bytes); }

// --- the connection ------------------------------------------------------------------------

TConnection::TConnection(Socket::TSocket descriptor) : fd(descriptor) { Socket::PrepareConnection(fd); }

TConnection::~TConnection() { Close(); }

bool TConnection::FinishReading() {
    std::lock_guard<std::mutex> guard(mutex_);
    reading_ = false;
    return !aborted_;
}

bool TConnection::Aborted() {
    std::lock_guard<std::mutex> guard(mutex_);
    return aborted_;
}

bool TConnection::StartReading() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return false;
    reading_ = true;
    return true;
}

void TConnection::Abort() {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    if (!reading_ || fd == Socket::kInvalidSocket) return;
    aborted_ = true;
    Socket::ShutdownReceive(fd);
}

void TConnection::Close() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd != Socket::kInvalidSocket) Socket::Close(fd);
    fd = Socket::kInvalidSocket;
}

// --- serving ----------------------------------------------------------------------------------

void ServeConnection(TConnection& connection, const THttpServerOptions& options) {
    TServing{options}.Serve(connection);
}

void TServing::HandleRequest(TWebRequest& request, TWebResponse& response) {
    if (options.Handler) {
        options.Handler(request, response);
    } else {
        WebRequestHandler().HandleRequest(request, response);
    }
}

void TServing::Serve(TConnection& c) {
    const Clock::time_point accepted = Clock::now();
    // The handshake and the first header block have the shorter time, from the accept.
    const Clock::time_point headDeadline = accepted + std::min(options.HeadDeadline, options.RequestDeadline);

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
        DeadlineStream handshake(c.fd, headDeadline, c.tls.get());
        error_code ec;
        handshake.Handshake(ec);
        if (ec || c.Aborted()) {
            c.FinishReading();
            return;
        }
    }

    // Bytes read beyond one request (a pipelined next one) stay here for the next.
    boost::beast::flat_buffer buffer;
    const std::size_t most = std::max<std::size_t>(options.MaxRequestsPerConnection, 1);
    Clock::time_point started = accepted;
    Clock::time_point headDue = headDeadline;
    for (std::size_t number = 1;; ++number) {
        if (!ServeRequest(c, buffer, started, headDue, most - number)) return;
        // Kept: the connection waits for its next request, reading again (deactivation cuts it
        // off at once), up to the idle time; its head then has HeadDeadline from its first bytes.
        if (!c.StartReading()) return;
        if (buffer.size() == 0) {
            DeadlineStream idle(c.fd, Clock::now() + options.KeepAliveIdle, c.tls.get());
            error_code ec;
            const std::size_t got = idle.read_some(buffer.prepare(16 * 1024), ec);
            if (ec || got == 0) {
                // Idle too long, the client closed it, or deactivation: closed without an answer
                // (over TLS with close_notify, as far as it goes out without waiting).
                c.FinishReading();
                if (c.tls) c.tls->Shutdown();
                return;
            }
            buffer.commit(got);
        }
        started = Clock::now();
        headDue = started + std::min(options.HeadDeadline, options.RequestDeadline);
    }
}

// One request on the connection, its head due by headDeadline and the whole of it within
// RequestDeadline of started. keepFor: how many more requests the connection may carry after
// this one. true when the reply went out whole and the connection is kept for the next.
bool TServing::ServeRequest(TConnection& c, boost::beast::flat_buffer& buffer, Clock::time_point started,
                            Clock::time_point headDeadline, std::size_t keepFor) {
    const Clock::time_point deadline = started + options.RequestDeadline;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.MaxHeaderBytes, UINT32_MAX)));
    parser.body_limit(options.MaxBodyBytes);

    DeadlineStream stream(c.fd, headDeadline, c.tls.get());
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

    // The header block as it arrived (with what a kept connection read before), for what the
    // parser lets pass.
    std::string headBytes(static_cast<const char*>(buffer.cdata().data()),
                          std::min(buffer.size(), options.MaxHeaderBytes + 4));
    stream.Record(&headBytes, options.MaxHeaderBytes + 4);
    IoResult r = run([&](error_code& ec) { http::read_header(stream, buffer, parser, ec); });
    stream.Record(nullptr);
    if (failed(r)) return false;
    stream.SetDeadline(deadline);
    if (!WellFormedHead(parser.get(), headBytes)) {
        if (c.FinishReading()) AnswerError(c, http::status::bad_request, parser.get().version());
        return false;
    }

    const unsigned version = parser.get().version();
    const bool head = parser.get().method() == http::verb::head;
    TWebRequest request = ToWebRequestHead(parser.get());
    {
        tcp::endpoint peer;
        if (Socket::PeerAddress(c.fd, peer)) request.RemoteAddr = peer.address().to_string();
    }
    request.Secure = c.tls != nullptr;
    std::string& body = parser.get().body();

    // A client that waits for leave to send its body gets it once the body is wanted. An
    // HTTP/1.0 client's expectation is ignored (RFC 9110, 10.1.1): it knows no interim answers.
    const auto expect = parser.get()[http::field::expect];
    bool mayContinue = version >= 11 && expect.size() == 12 && boost::beast::iequals(expect, "100-continue");
    auto allowBody = [&]() -> bool {
        if (!mayContinue || parser.is_done()) return true;
        mayContinue = false;
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        r = run([&](error_code& ec) {
            asio::write(stream, asio::buffer(kContinue), ec);
            if (!ec) stream.Flush(ec);
        });
        return !failed(r);
    };
    // Reads more of the body until it is complete or done() says enough; after each piece
    // taken() may drop or count what arrived. false when the connection is finished with.
    auto readBody = [&](auto&& enough, auto&& taken) -> bool {
        while (!parser.is_done() && !enough()) {
            r = run([&](error_code& ec) { http::read_some(stream, buffer, parser, ec); });
            if (failed(r)) return false;
            if (!taken()) return false;
        }
        return true;
    };
    const auto nothing = [] { return true; };
    const auto never = [] { return false; };

    TWebResponse response;
    request.BodyPending = !parser.is_done();
    const Clock::time_point admitting = Clock::now();
    TAdmission admission = Admit(request, response);
    if (admission == TAdmission::ReadPrefix) {
        if (!allowBody()) return false;
        if (!readBody([&] { return body.size() >= AdmissionPrefixBytes; }, nothing)) return false;
        request.Content = body.substr(0, AdmissionPrefixBytes);
        request.BodyPending = !parser.is_done() || body.size() > AdmissionPrefixBytes;
        admission = Admit(request, response);
        if (admission == TAdmission::ReadPrefix) admission = TAdmission::ReadBody;
    }
    if (admission == TAdmission::Refuse) {
        if (!c.FinishReading()) return false;
        Metrics::TRequestTimer timer;
        Respond(c, response, version, head, 0, timer, &request, admitting);
        Linger(c, kRefusalLingerMaxBytes);
        return false;
    }
    response = TWebResponse();

    TBodyShare share{*options.BodyBudget};
    if (admission == TAdmission::IgnoreBody) {
        if (!allowBody()) return false;
        if (!readBody(never, [&] {
                body.clear();
                return true;
            }))
            return false;
    } else if (!parser.is_done()) {
        // The body counts against the bound of all bodies in flight: its declared length at
        // once, a chunked one as it arrives.
        auto overBound = [&] {
            if (!c.FinishReading()) return false;
            AnswerBusy(c, version);
            return false;
        };
        if (const auto length = parser.content_length(); length && !share.Grow(*length)) {
            overBound();
            return false;
        }
        if (!allowBody()) return false;
        if (!readBody(never, [&] { return share.Grow(body.size()) || overBound(); })) return false;
    }
    if (!c.FinishReading()) return false;

    request.Content = std::move(body);
    request.BodyPending = false;
    // HTTP/1.1 keeps the connection unless the client asks to close it; HTTP/1.0 only when it
    // asks for keep-alive. A failure's 500 closes it.
    bool keep = keepFor > 0 && parser.get().keep_alive();
    Metrics::TRequestTimer timer;
    const Clock::time_point handled = Clock::now(); // for the access log's duration
    try {
        HandleRequest(request, response);
    } catch (const EWebTooManyConnections& busy) {
        // Every module instance is at work: a page as the server's other own answers have, with
        // the reason, and when to try again (a client retrying at once only adds to the load).
        response = TWebResponse();
        response.StatusCode = 500;
        response.ContentType = kDefaultContentType;
        response.Content =
            "<html><body><h1>500 Internal Server Error</h1><p>" + HtmlEscape(busy.what()) + "</p></body></html>";
        response.SetCustomHeader("Retry-After", "1");
    } catch (const std::exception& error) {
        keep = false;
        response = TWebResponse();
        response.StatusCode = 500;
        response.ContentType = kDefaultContentType;
        response.Content = HtmlEscape(error.what());
    } catch (...) {
        keep = false;
        response = TWebResponse();
        response.StatusCode = 500;
        response.ContentType = kDefaultContentType;
        response.Content = "Unknown failure";
    }
    return Respond(c, response, version, head, keep ? keepFor : 0, timer, &request, handled);
}

TAdmission TServing::Admit(TWebRequest& request, TWebResponse& response) {
    if (options.Admission) return options.Admission(request, response);
    if (options.Handler) return TAdmission::ReadBody;
    return WebRequestHandler().Admit(request, response);
}

// keepFor > 0: the connection is kept for at most that many more requests (the reply says
// so); 0: "Connection: close". true when the reply went out whole on a kept connection.
bool TServing::Respond(TConnection& c, TWebResponse& response, unsigned version, bool head, std::size_t keepFor,
                       Metrics::TRequestTimer& timer, const TWebRequest* request, Clock::time_point handled) {
    const int status = response.StatusCode;
    if (!options.EveryReplyHeader.first.empty())
        response.SetCustomHeader(options.EveryReplyHeader.first, options.EveryReplyHeader.second);
    const std::function<std::size_t(char*, std::size_t)> content = std::move(response.ContentStream);
    const std::uint64_t streamLength = content ? response.ContentStreamLength : 0;
    http::response<http::string_body> reply = ToHttpResponse(std::move(response), version, head);
    const std::uint64_t bodyBytes = head ? 0 : reply.body().size() + streamLength;
    const bool keep = keepFor > 0;
    if (keep) {
        reply.keep_alive(true);
        const auto idle = std::chrono::duration_cast<std::chrono::seconds>(options.KeepAliveIdle).count();
        reply.set(http::field::keep_alive,
                  "timeout=" + std::to_string(std::max<std::int64_t>(idle, 1)) + ", max=" + std::to_string(keepFor));
    }
    const bool kept = content && !head ? AnswerStreamed(c, reply, streamLength, content, keep)
                                       : Answer(c, reply, Clock::now() + options.RequestDeadline, keep);
    if (options.Metered) timer.Done(status, bodyBytes);
    if (options.OnAnswered && request != nullptr) {
        options.OnAnswered(*request, status, bodyBytes,
                           std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - handled));
    }
    return kept;
}

// A body read piece by piece: the header and Content first, then the stream, each piece
// written within RequestDeadline. A stream that ends early breaks the connection off, so the
// client sees a body shorter than announced.
bool TServing::AnswerStreamed(TConnection& c, http::response<http::string_body>& response, std::uint64_t length,
                              const std::function<std::size_t(char*, std::size_t)>& read, bool keep) {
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
        if (got == 0) return false; // the connection closes without the rest
        DeadlineStream stream(c.fd, Clock::now() + options.RequestDeadline, c.tls.get());
        asio::write(stream, asio::buffer(piece.data(), got), ec);
        length -= std::min<std::uint64_t>(got, length);
    }
    return !ec && Finish(c, Clock::now() + options.RequestDeadline, keep);
}

// After the last byte of a response: on a connection that closes, close_notify on TLS (joining
// the reply's last records), everything gathered sent within the deadline, then the sending
// side shut; on a kept one, everything gathered sent. true when a kept connection may go on.
bool TServing::Finish(TConnection& c, Clock::time_point deadline, bool keep) {
    if (c.tls) {
        if (!keep) c.tls->Shutdown();
        DeadlineStream stream(c.fd, deadline, c.tls.get());
        error_code ec;
        stream.Flush(ec);
        if (ec) return false;
    }
    if (keep) return true;
    Socket::ShutdownSend(c.fd);
    return false;
}

bool TServing::Answer(TConnection& c, http::response<http::string_body>& response, Clock::time_point deadline,
                      bool keep) {
    http::response_serializer<http::string_body> serializer(response);
    DeadlineStream stream(c.fd, deadline, c.tls.get());
    error_code ec;
    http::write(stream, serializer, ec);
    return !ec && Finish(c, deadline, keep);
}

void TServing::AnswerError(TConnection& c, http::status status, unsigned version) {
    http::response<http::string_body> reply{status, version == 10 ? 10u : 11u};
    reply.set(http::field::content_type, kDefaultContentType);
    reply.body() = "<html><body><h1>" + std::to_string(static_cast<unsigned>(status)) + " " +
                   std::string(http::obsolete_reason(status)) + "</h1></body></html>";
    reply.keep_alive(false);
    reply.prepare_payload();
    Answer(c, reply, Clock::now() + options.RequestDeadline);
    Linger(c);
}

// A body beyond the bound of all bodies in flight: 503, the body not read.
void TServing::AnswerBusy(TConnection& c, unsigned version) {
    http::response<http::string_body> reply{http::status::service_unavailable, version == 10 ? 10u : 11u};
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.set(http::field::retry_after, "5");
    reply.body() = "The service is receiving too many request bodies at once: try again later\n";
    reply.keep_alive(false);
    reply.prepare_payload();
    Answer(c, reply, Clock::now() + options.RequestDeadline);
    Linger(c);
}

// After an early answer the client may still be sending. Closing with unread input would make
// the kernel reset the connection and the client could lose the answer, so input is read and
// thrown away for a short, bounded time first.
void TServing::Linger(TConnection& c, std::size_t maxBytes) {
    std::array<char, 16 * 1024> scratch;
    std::size_t discarded = 0;
    const Clock::time_point until = Clock::now() + options.LingerTime;
    DeadlineStream stream(c.fd, until, c.tls.get());
    while (discarded < maxBytes && Clock::now() < until) {
        error_code ec;
        const std::size_t got = stream.read_some(asio::buffer(scratch), ec);
        if (ec) return;
        discarded += got;
    }
}

} // namespace Web
