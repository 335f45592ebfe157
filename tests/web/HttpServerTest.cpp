// The HTTP server against real loopback sockets, with test handlers.
#include "HttpServer.h"

#include "HttpTestClient.h"
#include "TestGate.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace Web;
using namespace std::chrono_literals;
using WebTest::Gate;

// A server on 127.0.0.1 with a system-chosen port.
struct LoopbackServer {
    // Bindings have to be added before activation, and the port can be read only after it: port 0
    // asks the system for a free port, and the number it picked appears in ListeningBindings.
    // at(0) throws if nothing listens, so a test never goes on with port 0.
    explicit LoopbackServer(THttpServerOptions options) : server(std::move(options)) {
        server.Bindings().Add("127.0.0.1", 0, 4);
        server.SetActive(true);
        port = server.ListeningBindings().at(0).Port;
    }
    // The tests' handlers capture local variables by reference. Those locals are declared before
    // the LoopbackServer, so this member is destroyed while they still exist; keep that order when
    // adding a test.
    TIdHTTPWebBrokerBridge server;
    std::uint16_t port = 0;
};

// Only the handler is set here. A test that needs other limits or times changes the returned
// options before moving them into a LoopbackServer.
THttpServerOptions WithHandler(std::function<void(TWebRequest&, TWebResponse&)> handler) {
    THttpServerOptions options;
    options.Handler = std::move(handler);
    return options;
}

TEST(HttpServerTest, HandsTheRequestOverAndWritesTheResponse) {
    TWebRequest seen;
    LoopbackServer s(WithHandler([&](TWebRequest& request, TWebResponse& response) {
        // Copies the request, because the test looks at it after the handler has returned.
        // Exchange reads up to the end of the stream, so the checks below come after the answer.
        seen = request;
        response.StatusCode = 201;
        response.ReasonString = "Made";
        response.SetCustomHeader("X-Answer", "42");
        response.Content = "hello";
    }));
    const HttpTest::Reply reply = HttpTest::Exchange(
        s.port, "PATCH /a/b%20c?x=1&y=2 HTTP/1.1\r\nHost: h\r\nX-Custom: v\r\nContent-Length: 3\r\n\r\nabc");

    EXPECT_EQ(seen.Method, "PATCH");
    // The path stays percent-encoded (%20 is not turned into a space), and the query comes without
    // its question mark.
    EXPECT_EQ(seen.RawPathInfo, "/a/b%20c");
    EXPECT_EQ(seen.Query, "x=1&y=2");
    // Sent as X-Custom and asked for in lower case: the lookup must ignore case.
    EXPECT_EQ(seen.GetFieldByName("x-custom"), "v");
    EXPECT_EQ(seen.Content, "abc");
    EXPECT_EQ(seen.RemoteAddr, "127.0.0.1");

    EXPECT_EQ(reply.Head.substr(0, reply.Head.find("\r\n")), "HTTP/1.1 201 Made");
    // The handler sets no content type, so this is the one the server fills in by itself.
    EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.Header("Content-Length"), "5");
    EXPECT_EQ(reply.Header("Connection"), "close");
    EXPECT_EQ(reply.Header("X-Answer"), "42");
    EXPECT_EQ(reply.Body, "hello");
}

#ifdef QUARN_SANITIZED
// The stack size a thread of our own gets when it asks for `bytes`.
std::size_t StackOfThreadAsking(std::size_t bytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    std::size_t stack = 0;
    pthread_t thread;
    // The new thread writes its own stack size through the pointer to the local variable, so the
    // join must come before the return. If the thread cannot be created, the result stays 0 and
    // the comparison in the test fails.
    if (pthread_create(&thread, &attr, [](void* out) -> void* {
            pthread_attr_t own;
            if (pthread_getattr_np(pthread_self(), &own) == 0) {
                pthread_attr_getstacksize(&own, static_cast<std::size_t*>(out));
                pthread_attr_destroy(&own);
            }
            return nullptr;
        }, &stack) == 0)
        pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return stack;
}
#endif

TEST(HttpServerTest, HandlerRunsOnAThreadWithTheConfiguredStack) {
    // Stays 0 if the handler cannot read its thread's attributes, which then fails the lower bound
    // below instead of passing unnoticed.
    std::size_t stack = 0;
    THttpServerOptions options = WithHandler([&](TWebRequest&, TWebResponse& response) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
        response.Content = "ok";
    });
    options.ConnectionStackBytes = 256 * 1024;
    LoopbackServer s(std::move(options));
    EXPECT_EQ(HttpTest::Get(s.port, "/").Status, 200);
#ifdef QUARN_SANITIZED
    // The server's own stack of that size, or, where the sanitizer's per-thread state does not
    // fit in it, the one the C library gives instead: ThreadSanitizer enlarges small stacks, so
    // that size is no longer the size asked for: compare with a thread asking the same.
    if (stack >= 512u * 1024) EXPECT_EQ(stack, StackOfThreadAsking(256 * 1024));
    EXPECT_GE(stack, 256u * 1024);
#else
    // The C library may round the size up to whole pages; it must not fall back to its default.
    EXPECT_GE(stack, 256u * 1024);
    EXPECT_LT(stack, 512u * 1024);
#endif
}

TEST(HttpServerTest, IdleHookRunsOnceAfterABurstNotBetweenSteadyCalls) {
    std::atomic<int> idle{0};
    THttpServerOptions options = WithHandler([](TWebRequest&, TWebResponse& response) { response.Content = "ok"; });
    options.IdleAfter = 300ms;
    options.OnIdle = [&] { ++idle; };
    LoopbackServer s(std::move(options));
    // Longer than the 300 ms of IdleAfter, so a hook that fired on mere quiet after the start
    // would already have been counted.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(idle.load(), 0); // nothing served yet

    // A burst of simultaneous calls, then quiet: one call of the hook.
    std::vector<std::future<int>> burst;
    for (int i = 0; i < 20; ++i)
        burst.push_back(std::async(std::launch::async, [&] { return HttpTest::Get(s.port, "/").Status; }));
    for (auto& f : burst) EXPECT_EQ(f.get(), 200);
    // Polls for up to 5 s instead of sleeping a fixed time, so a slow machine does not fail the
    // test and a fast one does not wait.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (idle.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(idle.load(), 1);

    // Calls closer together than IdleAfter: no call of the hook until they stop.
    for (int i = 0; i < 8; ++i) {
        // The eight calls with their 50 ms pauses last at least 400 ms together, more than
        // IdleAfter, while each pause is well below it. A watch that measured from the first call,
        // not from the latest, would fire within this loop.
        EXPECT_EQ(HttpTest::Get(s.port, "/").Status, 200);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(idle.load(), 1);
    // Three times IdleAfter: enough for the second call of the hook, and for a wrongly repeated
    // one to show up as a count of 3.
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(idle.load(), 2);
}

// The kernel's id of the calling thread: unlike pthread_t, not reused soon after a thread ends.
long KernelThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

// Goes through three phases on one server: calls in sequence share a thread, simultaneous calls
// get one each, and quiet ends them all. The handler notes its thread's id for the first two, the
// idle hook notes the thread count for the third.
TEST(HttpServerTest, ConnectionThreadsServeOneConnectionAtATimeAndRetireOnceIdle) {
    std::mutex lock;
    std::vector<long> served; // thread of each request, in order of arrival
    Gate gate;
    std::atomic<bool> holdAtGate{false};
    std::atomic<int> idleCalls{0};
    // Starts at a value other than the expected 0, so the check at the end cannot pass unless the
    // hook has really stored a count.
    std::atomic<std::size_t> threadsAtIdle{99};
    THttpServerOptions options = WithHandler([&](TWebRequest&, TWebResponse& response) {
        {
            std::lock_guard<std::mutex> guard(lock);
            served.push_back(KernelThreadId());
        }
        // The lock is released before this wait. If it were held, the first thread at the gate
        // would keep the others from recording themselves, and eight would never wait there
        // together.
        if (holdAtGate) gate.Pass();
        response.Content = "ok";
    });
    options.IdleAfter = 300ms;
    // The hook needs the server, but the options holding the hook are moved into the server's
    // constructor. The pointer bridges that gap and is set before the first request is sent.
    LoopbackServer* server = nullptr;
    options.OnIdle = [&] {
        // Stored before idleCalls is raised: the test waits for idleCalls and then reads
        // threadsAtIdle, so the reverse order could show it the starting value.
        threadsAtIdle = server->server.ConnectionCount();
        ++idleCalls;
    };
    LoopbackServer s(std::move(options));
    server = &s;

    // One after the other (with a pause, since the client may see its answer before the thread
    // is back waiting): the thread of the first is kept and serves the rest.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(HttpTest::Get(s.port, "/").Status, 200);
        // Well below the 300 ms of IdleAfter, so the idle watch does not retire the thread between
        // two calls.
        std::this_thread::sleep_for(50ms);
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(std::set<long>(served.begin(), served.end()).size(), 1u);
        // Emptied so that the next phase counts only the threads of its own eight requests.
        served.clear();
    }
    EXPECT_EQ(s.server.ConnectionCount(), 1u);

    // At once: every connection on a thread of its own, all in the handler together.
    holdAtGate = true;
    std::vector<std::future<int>> replies;
    for (int i = 0; i < 8; ++i)
        replies.push_back(std::async(std::launch::async, [&] { return HttpTest::Get(s.port, "/").Status; }));
    // Returns once all eight requests are inside the handler. Only then is it certain that no
    // thread could finish one connection and take a second, which would make the number of ids
    // smaller.
    gate.WaitForWaiting(8);
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(std::set<long>(served.begin(), served.end()).size(), 8u);
    }
    gate.Open();
    for (auto& r : replies) EXPECT_EQ(r.get(), 200);

    // Once idle, the kept threads have ended and been joined before the hook runs.
    for (int i = 0; i < 400 && idleCalls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The loop above gives the hook up to 4 s (400 times 10 ms).
    EXPECT_GE(idleCalls.load(), 1);
    EXPECT_EQ(threadsAtIdle.load(), 0u);
    EXPECT_EQ(s.server.ConnectionCount(), 0u);
    // holdAtGate is still true, so this request also goes through gate.Pass() and depends on the
    // gate staying open after Open().
    EXPECT_EQ(HttpTest::Get(s.port, "/").Status, 200); // a new thread serves the next one
}

TEST(HttpServerTest, KeptConnectionThreadEndsAfterItsKeepTime) {
    std::mutex lock;
    std::vector<long> served;
    THttpServerOptions options = WithHandler([&](TWebRequest&, TWebResponse& response) {
        std::lock_guard<std::mutex> guard(lock);
        served.push_back(KernelThreadId());
        response.Content = "ok";
    });
    // The pauses below lie on both sides of this value: 20 ms keeps the thread for the second
    // call, 500 ms lets it end before the third.
    options.ThreadKeepTime = 100ms;
    LoopbackServer s(std::move(options));
    ASSERT_EQ(HttpTest::Get(s.port, "/").Status, 200);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(HttpTest::Get(s.port, "/").Status, 200);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(HttpTest::Get(s.port, "/").Status, 200);
    std::lock_guard<std::mutex> guard(lock);
    // An ASSERT, because the lines below index the vector up to 2.
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(served[0], served[1]); // kept between calls closer than the keep time
    EXPECT_NE(served[1], served[2]); // ended after waiting that long
    EXPECT_EQ(s.server.ConnectionCount(), 1u); // the one that ended was joined on the next accept
}

// Connections are handed to the server once their first bytes arrive (or after a second of
// silence): a client that connects and only then takes its time is served all the same.
TEST(HttpServerTest, ClientThatSendsItsRequestLateIsServed) {
    LoopbackServer s(WithHandler([](TWebRequest&, TWebResponse& response) { response.Content = "late"; }));
    std::vector<std::future<HttpTest::Reply>> replies;
    // The pauses cover both ways of being handed over: 0 and 200 ms send within the first second
    // of silence, 1300 ms sends after it, when the server already has the connection without any
    // bytes.
    for (const auto pause : {0ms, 200ms, 1300ms}) {
        // The pause is captured by value, since the loop variable is gone by the time the thread
        // may read it; the server outlives the futures and can be captured by reference.
        replies.push_back(std::async(std::launch::async, [&s, pause] {
            HttpTest::Connection connection(s.port);
            std::this_thread::sleep_for(pause);
            connection.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
            return connection.ReadAll();
        }));
    }
    for (auto& reply : replies) EXPECT_EQ(reply.get().Body, "late");
}

TEST(HttpServerTest, HeadGetsTheLengthWithoutTheBody) {
    LoopbackServer s(WithHandler([](TWebRequest&, TWebResponse& response) { response.Content = "twelve bytes"; }));
    const HttpTest::Reply reply = HttpTest::Get(s.port, "/", "HEAD");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Header("Content-Length"), "12");
    EXPECT_EQ(reply.Body, "");
}

TEST(HttpServerTest, FailureEscapingTheHandlerIsAnswered500WithItsMessage) {
    LoopbackServer s(WithHandler([](TWebRequest&, TWebResponse&) { throw std::runtime_error("no <more> room"); }));
    const HttpTest::Reply reply = HttpTest::Get(s.port, "/");
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
    // The exception's text goes into an HTML page, so its angle brackets must arrive escaped.
    EXPECT_EQ(reply.Body, "no &lt;more&gt; room");
}

TEST(HttpServerTest, ClientWaitingForContinueGetsItAndSendsTheBody) {
    std::string body;
    LoopbackServer s(WithHandler([&](TWebRequest& request, TWebResponse& response) {
        body = request.Content;
        response.Content = "ok";
    }));
    HttpTest::Connection connection(s.port);
    connection.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    char interim[64] = {};
    // Reads the socket directly, because ReadAll goes on until the server closes, and the server
    // is still waiting for the body here. One byte of the buffer is left unused.
    const ssize_t n = ::recv(connection.Socket().native_handle(), interim, sizeof interim - 1, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(interim, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
    connection.Send("data");
    // The interim answer has already been taken off the socket, so the reply parsed here starts
    // with the final status line; otherwise Status would be 100.
    EXPECT_EQ(connection.ReadAll().Status, 200);
    EXPECT_EQ(body, "data");
}

TEST(HttpServerTest, AnHttp10ClientsExpectationGetsNoInterimAnswer) {
    LoopbackServer s(WithHandler([](TWebRequest& request, TWebResponse& response) { response.Content = request.Content; }));
    const HttpTest::Reply reply =
        HttpTest::Exchange(s.port, "POST / HTTP/1.0\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\ndata");
    // rfind with position 0 tests for a prefix: an interim answer would stand in front of the
    // final status line in Raw and fail this.
    EXPECT_EQ(reply.Raw.rfind("HTTP/1.0 200", 0), 0u) << reply.Raw;
    EXPECT_EQ(reply.Body, "data");
}

TEST(HttpServerTest, AbsoluteFormTargetsGiveTheirPathAndQuery) {
    struct Case {
        std::string target, path, query;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/ds_manager/rest/T/M?SID=1", "/ds_manager/rest/T/M", "SID=1"},
        {"HTTP://Example.COM/a%20b", "/a%20b", ""},
        {"https://h", "/", ""},
        {"http://h?x=1", "/", "x=1"},
        {"/plain/http://not-absolute", "/plain/http://not-absolute", ""},
    };
    for (const Case& c : cases) {
        TWebRequest seen;
        // Each case gets its own server and a fresh request, so a target that never reached the
        // handler cannot pass on the values of the case before.
        LoopbackServer s(WithHandler([&](TWebRequest& request, TWebResponse&) { seen = request; }));
        EXPECT_EQ(HttpTest::Exchange(s.port, "GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n").Status, 200) << c.target;
        EXPECT_EQ(seen.RawPathInfo, c.path) << c.target;
        EXPECT_EQ(seen.Query, c.query) << c.target;
    }
}

// Requests the server refuses before a handler sees them.
struct RefusalCase {
    // Becomes part of the test's name through the generator at the end of the instantiation, so it
    // must be unique and may hold only characters GoogleTest allows in names.
    const char* name;
    std::string request;
    int status;
    const char* body;
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, AnsweredWithoutReadingTheRest) {
    std::atomic<int> handled{0};
    THttpServerOptions options = WithHandler([&](TWebRequest&, TWebResponse&) { ++handled; });
    // Short, so that the two cases that never complete their request end quickly; the others are
    // refused for what they sent.
    options.RequestDeadline = 300ms;
    LoopbackServer s(std::move(options));
    const auto start = std::chrono::steady_clock::now();
    const HttpTest::Reply reply = HttpTest::Exchange(s.port, GetParam().request);
    EXPECT_EQ(reply.Status, GetParam().status) << reply.Raw.substr(0, 200);
    EXPECT_EQ(reply.Header("Connection"), "close");
    EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.Body, GetParam().body);
    EXPECT_EQ(handled.load(), 0);
    if (GetParam().status == 408) {
        // The clock was started before connecting, so the measured time includes the whole
        // deadline. An earlier 408 would mean the server gave up too soon.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
}

// The sizes lie just over or clearly over the limits: 268435457 is 256 * 1024 * 1024 + 1, and 70 *
// 1024 is 71680 against a limit of 65536. SlowBody sends 3 of its 10 declared bytes.
INSTANTIATE_TEST_SUITE_P(
    Safeguards, RefusalTest,
    testing::Values(
        // The header block never ends: the deadline cuts the slow client off.
        RefusalCase{"SlowHeader", "GET / HTTP/1.1\r\nHost: h\r\n", 408,
                    "<html><body><h1>408 Request Timeout</h1></body></html>"},
        // The body never comes in full.
        RefusalCase{"SlowBody", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", 408,
                    "<html><body><h1>408 Request Timeout</h1></body></html>"},
        // 70 KiB of header: refused at 64 KiB.
        RefusalCase{"HugeHeader", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431,
                    "<html><body><h1>431 Request Header Fields Too Large</h1></body></html>"},
        // A declared body over 256 MiB is refused before any of it is sent.
        RefusalCase{"HugeBody", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 268435457\r\n\r\n", 413,
                    "<html><body><h1>413 Payload Too Large</h1></body></html>"},
        RefusalCase{"Garbage", "this is not http\r\n\r\n", 400, "<html><body><h1>400 Bad Request</h1></body></html>"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(HttpServerTest, BodyAtTheLimitIsAccepted) {
    std::size_t size = 0;
    THttpServerOptions options = WithHandler([&](TWebRequest& request, TWebResponse&) { size = request.Content.size(); });
    // The limit is inclusive: 1000 bytes reach the handler, 1001 are answered with 413.
    options.MaxBodyBytes = 1000;
    LoopbackServer s(std::move(options));
    EXPECT_EQ(HttpTest::Exchange(s.port, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x')).Status,
              200);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(HttpTest::Exchange(s.port, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'x')).Status,
              413);
}

TEST(HttpServerTest, ThirtyThreeRequestsInFlightGiveExactlyOne500WithRetryAfter) {
    Gate gate;
    TWebRequestHandler pool; // the pool of 32, as the program's process-wide handler has it
    // Builds a module whose single action stops at the gate, so each running request holds its
    // module until the gate opens. That is how 32 requests use up the pool.
    pool.WebModuleClass = [&gate] {
        auto module = std::make_unique<TWebModule>();
        TWebActionItem action;
        action.Default = true;
        action.PathInfo = "/";
        action.OnAction = [&gate](TWebActionItem&, TWebRequest&, TWebResponse& response, bool&) {
            gate.Pass();
            response.Content = "done";
        };
        module->Actions.push_back(action);
        return module;
    };
    LoopbackServer s(WithHandler([&](TWebRequest& request, TWebResponse& response) { pool.HandleRequest(request, response); }));

    std::atomic<int> answered{0};
    std::vector<std::future<HttpTest::Reply>> replies;
    for (int i = 0; i < 33; ++i) {
        replies.push_back(std::async(std::launch::async, [&] {
            HttpTest::Reply reply = HttpTest::Get(s.port, "/");
            ++answered;
            return reply;
        }));
    }
    gate.WaitForWaiting(32);
    // With 32 requests held at the gate, the only one that can be answered is the one left over,
    // whichever of the 33 it was. The wait is limited to 10 s (2000 times 5 ms).
    for (int i = 0; i < 2000 && answered.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(answered.load(), 1) << "the request beyond the pool's 32 is answered at once";
    // Must come after the check above: once the gate is open, the other answers arrive and the
    // count no longer singles out the refused request.
    gate.Open();

    int ok = 0, failed = 0;
    for (auto& f : replies) {
        const HttpTest::Reply reply = f.get();
        if (reply.Status == 200 && reply.Body == "done") ++ok;
        if (reply.Status == 500) {
            ++failed;
            EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(reply.Header("Retry-After"), "1");
            EXPECT_EQ(reply.Body, "<html><body><h1>500 Internal Server Error</h1><p>Maximum number of concurrent "
                                  "connections exceeded. Please try again later.</p></body></html>");
        }
    }
    EXPECT_EQ(ok, 32);
    EXPECT_EQ(failed, 1);
    // One module for each request that ran at the same time; the refused request did not cause a
    // 33rd to be made.
    EXPECT_EQ(pool.CreatedCount(), 32u);
}

TEST(HttpServerTest, DeactivationWaitsForTheRunningRequestWhichStillGetsItsAnswer) {
    Gate gate;
    LoopbackServer s(WithHandler([&](TWebRequest&, TWebResponse& response) {
        gate.Pass();
        response.Content = "finished";
    }));
    auto reply = std::async(std::launch::async, [&] { return HttpTest::Get(s.port, "/"); });
    // Deactivation may start only when the request is inside the handler. A connection still
    // reading its request would be cut off instead, as the next test shows.
    gate.WaitForWaiting(1);

    auto stopping = std::async(std::launch::async, [&] { s.server.SetActive(false); });
    EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout) << "deactivation returned while a request ran";
    gate.Open();
    stopping.get();
    EXPECT_FALSE(s.server.Active());
    EXPECT_EQ(s.server.ConnectionCount(), 0u);
    const HttpTest::Reply r = reply.get();
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "finished");
}

TEST(HttpServerTest, DeactivationDisconnectsAConnectionStillReadingItsRequest) {
    LoopbackServer s(WithHandler([](TWebRequest&, TWebResponse&) {}));
    HttpTest::Connection idle(s.port);
    idle.Send("GET / HTTP/1.1\r\n"); // and nothing more
    // Waits up to 10 s for the server to have taken the connection; deactivating earlier would not
    // test a connection that is being read.
    for (int i = 0; i < 2000 && s.server.ConnectionCount() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(s.server.ConnectionCount(), 1u);
    s.server.SetActive(false);
    // Cut off, not answered: a 408 here would mean deactivation sat out the 60 s deadline.
    EXPECT_EQ(idle.ReadAll().Status, 0);
    EXPECT_EQ(s.server.ConnectionCount(), 0u);
}

TEST(HttpServerTest, DefaultBindingsListenOnAllAddressesOnSystemChosenPorts) {
    TIdHTTPWebBrokerBridge server(WithHandler([](TWebRequest&, TWebResponse& response) { response.Content = "x"; }));
    // No binding is added, so activation makes its own from DefaultPort; 0 lets the system choose.
    server.DefaultPort = 0;
    server.SetActive(true);
    const std::vector<TIdSocketHandle> bindings = server.ListeningBindings();
    ASSERT_GE(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].IPVersion, 4);
    EXPECT_EQ(bindings[0].IP, "");
    EXPECT_NE(bindings[0].Port, 0);
    EXPECT_EQ(HttpTest::Get(bindings[0].Port, "/").Body, "x");
    // The IPv6 binding is checked only if present, since a machine may have no IPv6.
    if (bindings.size() == 2) {
        EXPECT_EQ(bindings[1].IPVersion, 6);
        EXPECT_NE(bindings[1].Port, 0);
        EXPECT_EQ(HttpTest::Exchange(bindings[1].Port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "::1").Body, "x");
    }
    server.SetActive(false);
    EXPECT_TRUE(server.ListeningBindings().empty());
}

TEST(HttpServerTest, BindingThatFailsClosesTheOthersAndLeavesTheServerInactive) {
    boost::asio::io_context ioc;
    // This constructor opens, binds and listens at once, so the port stays taken as long as the
    // acceptor lives.
    boost::asio::ip::tcp::acceptor busy(ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::uint16_t busyPort = busy.local_endpoint().port();
    const std::uint16_t freePort = HttpTest::FreePort();

    TIdHTTPWebBrokerBridge server(WithHandler([](TWebRequest&, TWebResponse&) {}));
    // The free port comes first on purpose: it is already open when the second binding fails, so
    // there is something to close again.
    server.Bindings().Add("127.0.0.1", freePort, 4);
    server.Bindings().Add("127.0.0.1", busyPort, 4);
    try {
        server.SetActive(true);
        // FAIL records the failure and returns from the test; it throws nothing the catch below
        // could take for the expected error.
        FAIL() << "activation on a port in use succeeded";
    } catch (const EIdSocketError& error) {
        EXPECT_NE(std::string(error.what()).find(std::to_string(busyPort)), std::string::npos) << error.what();
    }
    EXPECT_FALSE(server.Active());
    EXPECT_TRUE(server.ListeningBindings().empty());
    // The binding opened before the failure was closed again.
    boost::asio::ip::tcp::acceptor again(ioc);
    boost::system::error_code ec;
    again.open(boost::asio::ip::tcp::v4());
    // Binds without asking for address reuse, so a listener left open on this port would show up
    // as an error in ec.
    again.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), freePort), ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST(HttpServerTest, SamePortCanBeOpenedAgainRightAfterServing) {
    TIdHTTPWebBrokerBridge server(WithHandler([](TWebRequest&, TWebResponse& response) { response.Content = "x"; }));
    server.Bindings().Add("127.0.0.1", 0, 4);
    server.SetActive(true);
    const std::uint16_t port = server.ListeningBindings().at(0).Port;
    // The client reads until the server closes, so the server's side closes first and TIME_WAIT
    // stays on its port, which is the state the restart has to cope with.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpTest::Get(port, "/").Status, 200);
    server.SetActive(false);

    // The closed connections linger in TIME_WAIT on the port; a restart must not be refused.
    server.Bindings().Clear();
    // The list was cleared first, because the old entry with port 0 would otherwise be opened as
    // well.
    server.Bindings().Add("127.0.0.1", port, 4);
    EXPECT_NO_THROW(server.SetActive(true));
    EXPECT_EQ(HttpTest::Get(port, "/").Status, 200);
}

TEST(HttpServerTest, ManyShortConnectionsAreAllJoined) {
    LoopbackServer s(WithHandler([](TWebRequest&, TWebResponse& response) { response.Content = "x"; }));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(HttpTest::Get(s.port, "/").Status, 200);
    // Finished connection threads are joined as new connections arrive; the rest on close.
    EXPECT_LT(s.server.ConnectionCount(), 50u);
    s.server.SetActive(false);
    EXPECT_EQ(s.server.ConnectionCount(), 0u);
}

} // namespace
