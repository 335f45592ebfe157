// The HTTP server with TLS against real loopback sockets: the handshake and its settings,
// the plain server's rules on the TLS port (deadlines, limits, graceful stop), and reloading
// the certificate pair. (Resumption is checked with openssl s_client in tests/https.)
#include "HttpServer.h"
#include "Tls.h"

#include "HttpTestClient.h"
#include "TempFolder.h"
#include "TestCertificate.h"
#include "TestGate.h"
#include "TlsTestClient.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace Web;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TlsServer {
    explicit TlsServer(std::chrono::milliseconds deadline = 300ms,
                       std::function<void(TWebRequest&, TWebResponse&)> handler = nullptr) {
        files = TestSupport::MakeCertificate(folder.Path(), "server");
        context = Tls::TServerContext::Load({files.Certificate.string(), files.Key.string()});
        THttpServerOptions options;
        options.RequestDeadline = deadline;
        options.Tls = context;
        options.Handler = handler ? std::move(handler) : [](TWebRequest& request, TWebResponse& response) {
            response.Content = "hello " + request.RawPathInfo;
        };
        server = std::make_unique<TIdHTTPWebBrokerBridge>(std::move(options));
        server->Bindings().Add("127.0.0.1", 0, 4);
        server->SetActive(true);
        port = server->ListeningBindings().at(0).Port;
    }

    TlsTest::TClientOptions Trusting() const {
        TlsTest::TClientOptions options;
        options.CaFile = files.Certificate.string();
        return options;
    }

    TestSupport::TempFolder folder;
    TestSupport::TCertificateFiles files;
    std::shared_ptr<Tls::TServerContext> context;
    std::unique_ptr<TIdHTTPWebBrokerBridge> server;
    std::uint16_t port = 0;
};

HttpTest::Reply Parse(const std::string& raw) { return HttpTest::Parse(raw, false); }

TEST(HttpsServerTest, ServesARequestOverTls13AndTls12WithAlpn) {
    TlsServer s;
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        TlsTest::TClientOptions options = s.Trusting();
        options.MinVersion = options.MaxVersion = version;
        TlsTest::TClient client(s.port, options);
        EXPECT_EQ(SSL_version(client.Native()), version);
        EXPECT_EQ(client.Alpn(), "http/1.1");
        client.Send("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n");
        const HttpTest::Reply reply = Parse(client.ReadAll());
        EXPECT_EQ(reply.Status, 200) << version;
        EXPECT_EQ(reply.Header("Connection"), "close");
        EXPECT_EQ(reply.Body, "hello /a");
    }
}

// Replies longer than the session gathers before it waits for the socket, a streamed body, and
// an interim 100 Continue the client waits for, each arrive whole over TLS.
TEST(HttpsServerTest, LargeStreamedAndInterimRepliesArriveWhole) {
    const auto pattern = [](std::size_t from, std::size_t size) {
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (from + i) % 23);
        return text;
    };
    constexpr std::size_t kBig = 3 * 1024 * 1024 + 7, kStreamed = 1024 * 1024 + 3;
    TlsServer s(20s, [&](TWebRequest& request, TWebResponse& response) {
        if (request.RawPathInfo == "/big") {
            response.Content = pattern(0, kBig);
        } else if (request.RawPathInfo == "/stream") {
            response.Content = "head:";
            response.ContentStreamLength = kStreamed;
            auto sent = std::make_shared<std::size_t>(0);
            response.ContentStream = [sent, pattern](char* buffer, std::size_t size) {
                const std::size_t n = std::min<std::size_t>(size, 10000); // pieces of another size
                const std::string piece = pattern(*sent, n);
                std::copy(piece.begin(), piece.end(), buffer);
                *sent += n;
                return n;
            };
        } else {
            response.Content = "got " + request.Content;
        }
    });
    const HttpTest::Reply big = Parse(TlsTest::Exchange(s.port, s.Trusting(), "GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(big.Status, 200);
    EXPECT_TRUE(big.Body == pattern(0, kBig)) << big.Body.size();

    const HttpTest::Reply streamed =
        Parse(TlsTest::Exchange(s.port, s.Trusting(), "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(streamed.Status, 200);
    EXPECT_TRUE(streamed.Body == "head:" + pattern(0, kStreamed)) << streamed.Body.size();

    TlsTest::TClient client(s.port, s.Trusting());
    client.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    const std::string interim = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
    client.Send("body");
    EXPECT_EQ(Parse(client.ReadAll()).Body, "got body");
}

TEST(HttpsServerTest, RefusesOldVersionsForeignAlpnAndPlainHttpAtOnce) {
    TlsServer s(60s); // a refusal must not wait for the deadline
    for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        TlsTest::TClientOptions options;
        options.MinVersion = options.MaxVersion = version;
        options.AnyCipher = true;
        EXPECT_THROW(TlsTest::TClient(s.port, options), boost::system::system_error) << version;
    }
    TlsTest::TClientOptions h2;
    h2.Alpn = "h2";
    EXPECT_THROW(TlsTest::TClient(s.port, h2), boost::system::system_error);

    const auto start = Clock::now();
    const HttpTest::Reply reply = HttpTest::Exchange(s.port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(reply.Status, 0) << "no HTTP answer on the TLS port: " << reply.Raw.substr(0, 80);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(HttpsServerTest, AStalledHandshakeIsCutAtTheRequestDeadline) {
    TlsServer s(300ms);
    // Nothing at all, and half a ClientHello record.
    for (const std::string& sent : {std::string(), std::string("\x16\x03\x01\x02\x00\x01", 6)}) {
        HttpTest::Connection connection(s.port);
        if (!sent.empty()) connection.Send(sent);
        const auto start = Clock::now();
        const HttpTest::Reply reply = connection.ReadAll();
        const auto waited = Clock::now() - start;
        EXPECT_EQ(reply.Status, 0);
        EXPECT_GE(waited, 250ms);
        EXPECT_LT(waited, 10s);
    }
    EXPECT_EQ(Parse(TlsTest::Exchange(s.port, s.Trusting(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n")).Status, 200);
}

// The plain server's safeguards hold after the handshake: the same answers, over TLS.
TEST(HttpsServerTest, SafeguardsAnswerOverTls) {
    TlsServer s(300ms);
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n", 408},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 268435457\r\n\r\n", 413},
        {"this is not http\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        const HttpTest::Reply reply = Parse(TlsTest::Exchange(s.port, s.Trusting(), c.request));
        EXPECT_EQ(reply.Status, c.status) << c.request.substr(0, 40);
    }
}

TEST(HttpsServerTest, DeactivationCutsHandshakesAndLetsRunningRequestsFinish) {
    WebTest::Gate gate;
    TlsServer s(60s, [&](TWebRequest&, TWebResponse& response) {
        gate.Pass();
        response.Content = "finished";
    });
    // One byte of a ClientHello: the system hands the connection to the server (a client that
    // sends nothing waits in the listen queue), whose handshake then waits for the rest. The
    // read's own timeout is far beyond what the cut may take, so only the cut ends it in time.
    HttpTest::Connection handshaking(s.port, "127.0.0.1", 15s);
    handshaking.Send("\x16");
    for (int i = 0; i < 2000 && s.server->ConnectionCount() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(s.server->ConnectionCount(), 1u) << "the handshaking connection was not taken";
    auto running = std::async(std::launch::async, [&] {
        return TlsTest::Exchange(s.port, s.Trusting(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    });
    gate.WaitForWaiting(1);

    auto cut = std::async(std::launch::async, [&] {
        const HttpTest::Reply reply = handshaking.ReadAll();
        return std::make_pair(reply, Clock::now());
    });
    const auto deactivated = Clock::now();
    auto stop = std::async(std::launch::async, [&] { s.server->SetActive(false); });
    // The handshake is cut at once, while the running request still holds the stop.
    EXPECT_EQ(cut.wait_for(2s), std::future_status::ready) << "the handshake was not cut within 2 s";
    const auto [reply, ended] = cut.get();
    EXPECT_EQ(reply.Status, 0);
    EXPECT_LT(ended - deactivated, 2s);
    EXPECT_EQ(stop.wait_for(0ms), std::future_status::timeout) << "waits for the running request";
    gate.Open();
    ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(Parse(running.get()).Body, "finished");
}

TEST(HttpsServerTest, ReloadReachesNewConnectionsAndAFailedOneKeepsThePair) {
    TlsServer s;
    TlsTest::TClient before(s.port, s.Trusting()); // shaken hands under the first pair

    const auto renewed = TestSupport::MakeCertificate(s.folder.Path() / "new", "server");
    std::filesystem::copy_file(renewed.Certificate, s.files.Certificate, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(renewed.Key, s.files.Key, std::filesystem::copy_options::overwrite_existing);
    s.context->Reload();

    before.Send("GET /old HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(Parse(before.ReadAll()).Body, "hello /old");
    TlsTest::TClientOptions trustRenewed = s.Trusting();
    trustRenewed.CaFile = renewed.Certificate.string();
    EXPECT_EQ(Parse(TlsTest::Exchange(s.port, trustRenewed, "GET / HTTP/1.1\r\nHost: h\r\n\r\n")).Status, 200);

    std::ofstream(s.files.Key, std::ios::trunc) << "not a key\n";
    EXPECT_THROW(s.context->Reload(), Tls::ETlsError);
    EXPECT_EQ(Parse(TlsTest::Exchange(s.port, trustRenewed, "GET / HTTP/1.1\r\nHost: h\r\n\r\n")).Status, 200);
}

// What loading refuses, each with a message that names the file and the fault.
TEST(HttpsServerTest, LoadChecksThePair) {
    TestSupport::TempFolder folder;
    const auto good = TestSupport::MakeCertificate(folder.Path(), "good");
    const auto other = TestSupport::MakeCertificate(folder.Path(), "other");
    TestSupport::TCertificateSpec expiredSpec;
    expiredSpec.NotBefore = -std::chrono::hours(48);
    expiredSpec.NotAfter = -std::chrono::hours(24);
    const auto expired = TestSupport::MakeCertificate(folder.Path(), "expired", expiredSpec);
    TestSupport::TCertificateSpec soonSpec;
    soonSpec.NotAfter = std::chrono::hours(24 * 10);
    const auto soon = TestSupport::MakeCertificate(folder.Path(), "soon", soonSpec);
    const auto open = TestSupport::MakeCertificate(folder.Path(), "open");
    ::chmod(open.Key.c_str(), 0640);
    const std::string missing = (folder.Path() / "missing.pem").string();

    struct Case {
        const char* name;
        Tls::TTlsFiles files;
        std::string expected;
    };
    const Case cases[] = {
        {"missing certificate", {missing, good.Key.string()}, "CertificateFile " + missing + " cannot be read"},
        {"missing key", {good.Certificate.string(), missing}, "PrivateKeyFile " + missing + " cannot be read"},
        {"unset", {"", ""}, "CertificateFile is not set"},
        {"key of another certificate", {good.Certificate.string(), other.Key.string()}, "does not match the certificate"},
        {"expired", {expired.Certificate.string(), expired.Key.string()}, "expired on"},
        {"key readable by others", {open.Certificate.string(), open.Key.string()}, "(mode 0640)"},
        {"certificate not PEM", {good.Key.string(), good.Key.string()}, "holds no usable PEM certificate"},
    };
    for (const Case& c : cases) {
        try {
            Tls::TServerContext::Load(c.files);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const Tls::ETlsError& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << c.name << ": " << error.what();
        }
    }
    EXPECT_TRUE(Tls::TServerContext::Load({good.Certificate.string(), good.Key.string()})->Warnings().empty());
    const auto warned = Tls::TServerContext::Load({soon.Certificate.string(), soon.Key.string()})->Warnings();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("within 30 days"), std::string::npos) << warned[0];
}

} // namespace
