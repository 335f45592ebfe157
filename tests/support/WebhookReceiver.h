// A webhook receiver for the tests and benchmarks: an HTTP server on a free loopback port that
// answers each POST as its script says (a status, or no answer at all until the sender gives
// up), at once or after a delay, and records what arrived. One connection at a time, on a
// thread of its own; header only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace TestSupport {

class TWebhookReceiver {
public:
    struct TDelivery {
        std::string Id, Type, Signature, Body;
        int Answered = 0; // the status answered; 0: none (the sender gave up)
    };
    // The status to answer the n-th request (from 0) with; 0: no answer until the sender closes.
    using TScript = std::function<int(std::size_t n)>;

    explicit TWebhookReceiver(TScript script = [](std::size_t) { return 200; })
        : script_(std::move(script)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        acceptor_.non_blocking(true);
        thread_ = std::thread([this] { Run(); });
    }
    ~TWebhookReceiver() {
        stopping_ = true;
        thread_.join();
    }
    TWebhookReceiver(const TWebhookReceiver&) = delete;
    TWebhookReceiver& operator=(const TWebhookReceiver&) = delete;

    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/hook"; }

    void SetScript(TScript script) {
        std::lock_guard guard(lock_);
        script_ = std::move(script);
    }
    // Each answer is given that long after the request arrived (a slow receiver).
    void SetAnswerDelay(std::chrono::milliseconds delay) {
        std::lock_guard guard(lock_);
        answerDelay_ = delay;
    }
    std::vector<TDelivery> Deliveries() const {
        std::lock_guard guard(lock_);
        return deliveries_;
    }
    // Waits until done(deliveries) holds; false when timeout passed first.
    bool WaitFor(const std::function<bool(const std::vector<TDelivery>&)>& done, std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return done(deliveries_); });
    }
    // Waits until no request is being answered and none has come for `quiet`: by then what a
    // sender that has ended had sent is answered (as the script said at the time).
    void WaitQuiet(std::chrono::milliseconds quiet) {
        const auto called = std::chrono::steady_clock::now();
        std::unique_lock guard(lock_);
        for (;;) {
            const auto since = std::chrono::steady_clock::now() - std::max(lastTaken_, called);
            if (!answering_ && since >= quiet) return;
            changed_.wait_for(guard, answering_ ? quiet : quiet - since);
        }
    }
    // The number of requests answered with a 2xx status.
    static std::size_t Acknowledged(const std::vector<TDelivery>& deliveries) {
        std::size_t n = 0;
        for (const TDelivery& d : deliveries) n += d.Answered >= 200 && d.Answered < 300;
        return n;
    }

private:
    void Run() {
        namespace http = boost::beast::http;
        while (!stopping_) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            {
                std::lock_guard guard(lock_);
                answering_ = true;
                lastTaken_ = std::chrono::steady_clock::now();
            }
            socket.non_blocking(false);
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            if (ec) {
                Answered();
                continue;
            }
            TDelivery delivery{std::string(request["Quarn-Event-Id"]), std::string(request["Quarn-Event-Type"]),
                               std::string(request["Quarn-Signature"]), request.body(), 0};
            int status = 0;
            std::chrono::milliseconds delay{0};
            {
                std::lock_guard guard(lock_);
                status = script_(count_++);
                delay = answerDelay_;
            }
            if (status != 0 && delay > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(delay);
            if (status == 0) {
                // No answer: wait for the sender to give up and close.
                socket.non_blocking(true);
                char byte;
                while (!stopping_) {
                    socket.read_some(boost::asio::buffer(&byte, 1), ec);
                    if (ec && ec != boost::asio::error::would_block) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            } else {
                http::response<http::string_body> response{static_cast<http::status>(status), 11};
                response.set(http::field::connection, "close");
                if (status != 204) response.body() = status < 300 ? "ok" : "not now";
                response.prepare_payload();
                http::write(socket, response, ec);
                delivery.Answered = status;
            }
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
            {
                std::lock_guard guard(lock_);
                deliveries_.push_back(std::move(delivery));
            }
            Answered();
        }
    }
    void Answered() {
        {
            std::lock_guard guard(lock_);
            answering_ = false;
            lastTaken_ = std::chrono::steady_clock::now();
        }
        changed_.notify_all();
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    TScript script_;
    std::size_t count_ = 0;
    std::chrono::milliseconds answerDelay_{0};
    bool answering_ = false;                        // a request taken is not answered yet
    std::chrono::steady_clock::time_point lastTaken_{}; // when the last one was taken or answered
    std::vector<TDelivery> deliveries_;
    std::atomic<bool> stopping_{false};
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

} // namespace TestSupport
