// HTTPS in the real programs on loopback, with certificates made here: the service with curl,
// openssl s_client and quarnctl; its start-up checks; SIGHUP reload with a connection open;
// and the login throttle.
#include "ServiceProcess.h"
#include "TestCertificate.h"
#include "TlsTestClient.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using namespace ServiceTest;
using namespace std::chrono_literals;

// The colon in the password is also put through Basic authentication, where the first colon ends
// the user name: curl's -u admin:Pa55:word means user admin with password Pa55:word. The curl
// command line holds it unquoted, so it must stay free of characters that the shell treats
// specially.
const std::string kPassword = "Pa55:word";
const std::string kRest = "/ds_manager/rest/TServerMethods1/";

// Result of Shell. Code stays -1 when the command did not exit by itself, for example when a
// signal ended it, so it cannot be mistaken for an exit code.
struct TCommand {
    int Code = -1;
    std::string Output; // stdout and stderr
};

// Runs the command through the shell, so pipes, quotes and redirections in it work. In a pipeline
// the appended 2>&1 applies to the last program, and the exit code is that program's too.
TCommand Shell(const std::string& command) {
    TCommand result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    // The output is read to its end before pclose waits for the command. The other way round, a
    // command with more output than the pipe holds would block while writing.
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.Output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Settings lines for HTTPS on httpsPort with the pair, and more lines.
std::string HttpsLines(const TestSupport::TCertificateFiles& files, std::uint16_t httpsPort,
                       const std::string& more = {}) {
    // The text given in more comes after a finished line and must bring its own line ends, as
    // "PlainHttp=0\n" does.
    return "HttpsPort=" + std::to_string(httpsPort) + "\nCertificateFile=" + files.Certificate.string() +
           "\nPrivateKeyFile=" + files.Key.string() + "\n" + more;
}

// A running service with its own certificate, database and HTTPS port. The constructor prepares
// the files first and starts the service last, since the settings name these files. Tests add
// settings lines through more and shape the certificate through spec.
struct THttpsService {
    explicit THttpsService(const std::string& more = {}, const TestSupport::TCertificateSpec& spec = {}) {
        files = TestSupport::MakeCertificate(certs.Path(), "service", spec);
        httpsPort = FreeLoopbackPort();
        TSettings settings;
        settings.DataBaseName = (certs.Path() / "db.sdb").string();
        MakeEmptyDatabase(settings.DataBaseName);
        settings.Extra = HttpsLines(files, httpsPort, more);
        // HTTPS is on in every test that uses this struct, while PlainHttp=0 silences the plain
        // port, so the HTTPS port is the one named for readiness.
        settings.ReadyPort = httpsPort;
        service = std::make_unique<TService>(settings);
    }
    // Builds the command line without running it; Shell does that. The address uses localhost
    // because curl compares the host name with the certificate. The time limit of 20 seconds keeps
    // a stuck connection from hanging the test, and -sS drops the progress display but keeps error
    // messages.
    std::string Curl(const std::string& path, const std::string& options = {}) const {
        return "curl -sS --max-time 20 --cacert " + files.Certificate.string() + " " + options +
               " https://localhost:" + std::to_string(httpsPort) + path;
    }
    // The service's certificate is itself the trust anchor, so a client with these options accepts
    // this service and not one with another pair.
    TlsTest::TClientOptions Trusting() const {
        TlsTest::TClientOptions options;
        options.CaFile = files.Certificate.string();
        return options;
    }

    TTempDir certs;
    TestSupport::TCertificateFiles files;
    std::uint16_t httpsPort = 0;
    // Declared last and so destroyed first: the service goes before the directory object that
    // holds its database and certificate.
    std::unique_ptr<TService> service;
};

TEST(HttpsServiceTest, CurlAndOpenSslTalkToTheTlsPortWhilePlainHttpGoesOn) {
    THttpsService s;
    const TCommand curl = Shell(s.Curl(kRest + "GetSettings", "-u admin:" + kPassword + " -w ' %{http_code}'"));
    EXPECT_EQ(curl.Code, 0) << curl.Output;
    EXPECT_NE(curl.Output.find("\"result\""), std::string::npos) << curl.Output;
    EXPECT_NE(curl.Output.find(" 200"), std::string::npos) << curl.Output;

    const TCommand handshake =
        Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(s.httpsPort) + " -servername localhost -alpn http/1.1 " +
            "-verify_return_error -verify_hostname localhost -CAfile " + s.files.Certificate.string() + " </dev/null");
    EXPECT_EQ(handshake.Code, 0) << handshake.Output;
    EXPECT_NE(handshake.Output.find("Verify return code: 0 (ok)"), std::string::npos) << handshake.Output;
    EXPECT_NE(handshake.Output.find("ALPN protocol: http/1.1"), std::string::npos) << handshake.Output;
    EXPECT_NE(handshake.Output.find("TLSv1.3"), std::string::npos) << handshake.Output;

    // A session saved by one connection is resumed by the next, on both versions. TLS 1.3
    // tickets are for one use each: a resumed connection must hand out a fresh one, which the
    // connection after it resumes in turn. A TLS 1.2 session is offered again as it is.
    for (const std::string version : {"-tls1_3", "-tls1_2"}) {
        const std::string session = (s.certs.Path() / ("session" + version)).string();
        const std::string client =
            "printf 'GET / HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | openssl s_client " +
                                   version + " -connect 127.0.0.1:" + std::to_string(s.httpsPort) +
                                   " -servername localhost -ign_eof ";
        const TCommand first = Shell(client + "-sess_out " + session + "1");
        EXPECT_NE(first.Output.find("New, TLS"), std::string::npos) << first.Output;
        const TCommand second = Shell(client + "-sess_in " + session + "1 -sess_out " + session + "2");
        EXPECT_NE(second.Output.find("Reused, TLS"), std::string::npos) << version << ": " << second.Output;
        const TCommand third = Shell(client + "-sess_in " + session + (version == "-tls1_3" ? "2" : "1"));
        EXPECT_NE(third.Output.find("Reused, TLS"), std::string::npos) << version << ": " << third.Output;
    }

    const TCommand old = Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(s.httpsPort) +
                             " -tls1_1 -cipher DEFAULT@SECLEVEL=0 </dev/null");
    EXPECT_NE(old.Code, 0) << old.Output;

    EXPECT_EQ(Http(s.service->Port(), "GET", "/").Status, 200);
    EXPECT_NE(s.service->Stderr().find("HTTPS on 0.0.0.0:" + std::to_string(s.httpsPort)), std::string::npos)
        << s.service->Stderr();
    s.service->Stop();
}

TEST(HttpsServiceTest, PlainHttpCanBeTurnedOff) {
    THttpsService s("PlainHttp=0\n");
    // With no plain listener the connection itself fails, so Http throws instead of returning a
    // reply with an error status.
    EXPECT_THROW(Http(s.service->Port(), "GET", "/"), boost::system::system_error);
    const TCommand curl = Shell(s.Curl("/"));
    EXPECT_NE(curl.Output.find("Quarnsuite REST SERVER"), std::string::npos) << curl.Output;
    s.service->Stop();
}

// Each start-up check: the service does not start and says why.
TEST(HttpsServiceTest, StartUpChecksRefuseTheStart) {
    TTempDir certs;
    const auto good = TestSupport::MakeCertificate(certs.Path(), "good");
    const auto other = TestSupport::MakeCertificate(certs.Path(), "other");
    TestSupport::TCertificateSpec expiredSpec;
    // Both ends are offsets from now: this certificate became valid two days ago and ran out one
    // day ago.
    expiredSpec.NotBefore = -std::chrono::hours(48);
    expiredSpec.NotAfter = -std::chrono::hours(24);
    const auto expired = TestSupport::MakeCertificate(certs.Path(), "expired", expiredSpec);
    // This pair is valid and matches. Just the mode of its key is changed, to 0644, which lets
    // group and others read it, and the expected message quotes that mode.
    const auto open = TestSupport::MakeCertificate(certs.Path(), "open");
    ::chmod(open.Key.c_str(), 0644);
    // One port is enough for all cases, because none of them is expected to get as far as serving
    // on it.
    const std::uint16_t port = FreeLoopbackPort();
    struct Case {
        const char* name;
        std::string lines;
        std::string expected;
    };
    // Each case has one thing wrong and the rest in order, so the expected text shows which check
    // stopped the start. The last one has no HttpsPort line at all.
    const Case cases[] = {
        {"missing file", HttpsLines({certs.Path() / "none.crt", good.Key}, port), "none.crt cannot be read"},
        {"key does not match", HttpsLines({good.Certificate, other.Key}, port), "does not match the certificate"},
        {"expired", HttpsLines(expired, port), "expired on"},
        {"key readable by others", HttpsLines(open, port), "(mode 0644): allow only its owner"},
        {"plain off without HTTPS", "PlainHttp=0\n", "PlainHttp=0 needs HTTPS"},
    };
    for (const Case& c : cases) {
        TSettings settings;
        settings.Extra = c.lines;
        try {
            TService service(settings);
            // Reached when the constructor did not throw. ADD_FAILURE records this and lets the
            // remaining cases run.
            ADD_FAILURE() << c.name << ": started";
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find("Service failed on start"), std::string::npos) << c.name << ": " << text;
            EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
        }
    }
}

TEST(HttpsServiceTest, ACertificateExpiringSoonStartsWithAWarningAndItsExpiryInTheMetrics) {
    TestSupport::TCertificateSpec soon;
    soon.NotAfter = std::chrono::hours(24 * 5);
    const std::uint16_t admin = FreeLoopbackPort();
    THttpsService s("AdminPort=" + std::to_string(admin) + "\n", soon);
    EXPECT_NE(s.service->Stderr().find("within 30 days"), std::string::npos) << s.service->Stderr();
    std::smatch expiry;
    const std::string metrics = Http(admin, "GET", "/metrics").Body;
    ASSERT_TRUE(std::regex_search(metrics, expiry,
                                  std::regex("\nquarnhub_tls_certificate_expiry_timestamp_seconds ([0-9.e+]+)\n")))
        << metrics;
    EXPECT_NEAR(std::stod(expiry[1].str()), static_cast<double>(std::time(nullptr) + 5 * 24 * 3600), 120);
    s.service->Stop();
    EXPECT_NE(s.service->Log("TQuarnRestSrvcManager").find("within 30 days"), std::string::npos);
}

TEST(HttpsServiceTest, SighupReloadsThePairWithoutDroppingAConnection) {
    THttpsService s;
    TlsTest::TClient open(s.httpsPort, s.Trusting());
    open.Send("GET / HTTP/1.1\r\n"); // half a request, held open across the reload

    TTempDir fresh;
    TestSupport::TCertificateSpec renamed;
    renamed.Names = {"localhost", "renewed.test"};
    const auto renewed = TestSupport::MakeCertificate(fresh.Path(), "renewed", renamed);
    TlsTest::TClientOptions trustOld;
    trustOld.CaFile = (fresh.Path() / "old.crt").string();
    fs::copy_file(s.files.Certificate, trustOld.CaFile);
    fs::copy_file(renewed.Certificate, s.files.Certificate, fs::copy_options::overwrite_existing);
    fs::copy_file(renewed.Key, s.files.Key, fs::copy_options::overwrite_existing);
    auto waitFor = [&](const std::string& text, std::size_t count) {
        for (int i = 0; i < 1000 && Count(s.service->Stderr(), text) < count; ++i) std::this_thread::sleep_for(10ms);
        return Count(s.service->Stderr(), text) >= count;
    };
    s.service->Signal(SIGHUP);
    ASSERT_TRUE(waitFor("Certificate reloaded", 1)) << s.service->Stderr();

    open.Send("Host: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_NE(open.ReadAll().find("Quarnsuite REST SERVER"), std::string::npos);
    TlsTest::TClientOptions trustRenewed;
    trustRenewed.CaFile = renewed.Certificate.string();
    EXPECT_EQ(TlsTest::TClient(s.httpsPort, trustRenewed).PeerName(), "localhost");
    EXPECT_THROW(TlsTest::TClient(s.httpsPort, trustOld), boost::system::system_error) << "the old pair is gone";

    // A broken key: the reload fails, says why, and the pair in use stays.
    std::ofstream(s.files.Key, std::ios::trunc) << "broken\n";
    s.service->Signal(SIGHUP);
    ASSERT_TRUE(waitFor("was not reloaded", 1)) << s.service->Stderr();
    EXPECT_NE(s.service->Stderr().find("holds no usable PEM private key"), std::string::npos);
    EXPECT_NO_THROW(TlsTest::TClient(s.httpsPort, trustRenewed));
    s.service->Stop();
}

// quarnctl over HTTPS: trusted through --ca-file, and refused with exit code 4 and the reason.
TEST(HttpsServiceTest, QuarnctlVerifiesTheService) {
    TestSupport::TCertificateSpec spec;
    spec.Names = {"localhost"}; // not 127.0.0.1: that name is wrong
    THttpsService s({}, spec);
    // The password travels in the environment of this one command, in single quotes for the shell.
    // The trailing space lets the arguments be appended directly.
    const std::string quarnctl = "QUARN_PASSWORD='" + kPassword + "' " + QUARN_BUILD_DIR + "/quarnctl ";
    const std::string port = std::to_string(s.httpsPort);
    struct Case {
        const char* name;
        std::string arguments;
        int code;
        std::string expected;
    };
    const Case cases[] = {
        {"trusted", "--url https://localhost:" + port + "/ds_manager/ --ca-file " + s.files.Certificate.string(), 0, ""},
        {"unknown issuer", "--url https://localhost:" + port + "/ds_manager/", 4, "unknown issuer"},
        {"wrong name", "--url https://127.0.0.1:" + port + "/ds_manager/ --ca-file " + s.files.Certificate.string(), 4,
         "wrong name"},
        {"ca file for plain http", "--url http://localhost:" + port + "/ds_manager/ --ca-file x", 2, "--ca-file"},
    };
    for (const Case& c : cases) {
        const TCommand run = Shell(quarnctl + c.arguments + " get settings --format json");
        EXPECT_EQ(run.Code, c.code) << c.name << ": " << run.Output;
        EXPECT_NE(run.Output.find(c.expected), std::string::npos) << c.name << ": " << run.Output;
    }
    s.service->Stop();
}

// Ten failed logins from one address: that address is refused without a check for a while,
// with Retry-After; another address and a session opened before go on unhindered.
// A session identifier that travelled over HTTPS opens nothing over plain HTTP (where anyone on
// the way could read it); over HTTPS it goes on, and a plain session works on both.
TEST(HttpsServiceTest, ASessionOpenedOverHttpsIsRefusedOverPlainHttp) {
    THttpsService s;
    const std::string call = kRest + "GetSettings";
    const TCommand opened =
        Shell(s.Curl(call, "-D - -o /dev/null -u admin:" + kPassword) + " | sed -n 's/^Pragma: dssession=\\([0-9]*\\),.*/\\1/ip'");
    ASSERT_EQ(opened.Code, 0) << opened.Output;
    const std::string session = opened.Output.substr(0, opened.Output.find_first_of("\r\n"));
    ASSERT_FALSE(session.empty()) << opened.Output;

    const TReply plain = Http(s.service->Port(), "GET", call, {{"Pragma", "dssession=" + session}});
    EXPECT_EQ(plain.Status, 403);
    EXPECT_EQ(plain.Reason, "Session has expired");
    EXPECT_EQ(Http(s.service->Port(), "GET", call + "?SID=" + session).Status, 403);
    const TCommand again = Shell(s.Curl(call, "-o /dev/null -w '%{http_code}' -H 'Pragma: dssession=" + session + "'"));
    EXPECT_EQ(again.Output, "200");

    const std::string plainSession =
        Http(s.service->Port(), "GET", call, {{"Authorization", BasicAuth("admin", kPassword)}}).Session();
    EXPECT_EQ(Http(s.service->Port(), "GET", call, {{"Pragma", "dssession=" + plainSession}}).Status, 200);
    const TCommand overHttps =
        Shell(s.Curl(call, "-o /dev/null -w '%{http_code}' -H 'Pragma: dssession=" + plainSession + "'"));
    EXPECT_EQ(overHttps.Output, "200");
}

// Strict-Transport-Security only when set, and only on the HTTPS port.
TEST(HttpsServiceTest, StrictTransportSecurityWhenSetOnTheHttpsPortOnly) {
    for (const int maxAge : {0, 31536000}) {
        THttpsService s(maxAge == 0 ? "" : "StrictTransportSecuritySeconds=" + std::to_string(maxAge) + "\n");
        const TCommand head = Shell(s.Curl("/", "-D - -o /dev/null"));
        ASSERT_EQ(head.Code, 0) << head.Output;
        EXPECT_EQ(head.Output.find("strict-transport-security: max-age=" + std::to_string(maxAge)) != std::string::npos ||
                      head.Output.find("Strict-Transport-Security: max-age=" + std::to_string(maxAge)) != std::string::npos,
                  maxAge != 0)
            << head.Output;
        EXPECT_EQ(Http(s.service->Port(), "GET", "/").Header("strict-transport-security"), "");
    }
}

TEST(HttpsServiceTest, LoginThrottleBlocksOneAddressOnly) {
    TTempDir data;
    TSettings settings;
    settings.DataBaseName = (data.Path() / "db.sdb").string();
    MakeEmptyDatabase(settings.DataBaseName);
    TService service(settings);
    const std::string call = kRest + "GetSettings";
    const TReply opened = Http(service.Port(), "GET", call, {{"Authorization", BasicAuth("admin", kPassword)}});
    ASSERT_EQ(opened.Status, 200);
    const std::string session = opened.Session();

    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Http(service.Port(), "GET", call, {{"Authorization", BasicAuth("admin", "guess")}}).Status, 403) << i;
    const TReply refused = Http(service.Port(), "GET", call, {{"Authorization", BasicAuth("admin", kPassword)}});
    EXPECT_EQ(refused.Status, 429);
    const int retryAfter = std::atoi(refused.Header("retry-after").c_str());
    EXPECT_GE(retryAfter, 1);
    EXPECT_LE(retryAfter, 60);

    EXPECT_EQ(Http(service.Port(), "GET", call, {{"Pragma", "dssession=" + session}}).Status, 200);
    EXPECT_EQ(
        Http(service.Port(), "GET", call, {{"Authorization", BasicAuth("admin", kPassword)}}, {}, "127.0.0.2").Status,
        200);
    service.Stop();
    const std::string log = service.Log("TWebModule1");
    // The first failure and the one that blocked: once a minute per address, not per attempt.
    EXPECT_EQ(Count(log, "Login refused for user \"admin\" from 127.0.0.1"), 2u) << log;
    EXPECT_EQ(Count(log, "Login throttled for user \"admin\" from 127.0.0.1"), 1u) << log;
    EXPECT_NE(log.find("Logins from 127.0.0.1 are refused for 60 s"), std::string::npos) << log;
    EXPECT_EQ(log.find("guess"), std::string::npos);
}

// --- kept connections on the HTTPS port ----------------------------------------------------

const std::string kGet = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

bool Has(const std::string& reply, const std::string& text) { return reply.find(text) != std::string::npos; }

// Several requests on one TLS connection, one after the other and pipelined, up to the
// maximum; the client's "Connection: close" and HTTP/1.0 without keep-alive close as before;
// an early answer (here 400) closes too.
TEST(HttpsServiceTest, AKeptConnectionCarriesRequestsUpToTheMaximum) {
    THttpsService s("KeepAliveRequests=4\n");
    {
        TlsTest::TClient client(s.httpsPort, s.Trusting());
        for (int i = 0; i < 2; ++i) {
            client.Send(kGet);
            const std::string reply = client.ReadResponse();
            EXPECT_TRUE(Has(reply, "HTTP/1.1 200")) << reply;
            EXPECT_TRUE(Has(reply, "Quarnsuite REST SERVER")) << reply;
            EXPECT_TRUE(Has(reply, "Keep-Alive: timeout=5, max=" + std::to_string(3 - i))) << reply;
            EXPECT_FALSE(Has(reply, "Connection: close")) << reply;
        }
        client.Send(kGet + kGet); // pipelined: the third and the last
        EXPECT_TRUE(Has(client.ReadResponse(), "max=1"));
        const std::string last = client.ReadResponse();
        EXPECT_TRUE(Has(last, "HTTP/1.1 200")) << last;
        EXPECT_TRUE(Has(last, "Connection: close")) << last;
        EXPECT_TRUE(client.ClosedByServer());
    }
    struct Case {
        const char* name;
        std::string second; // sent after a first request that kept the connection
        bool closes;
        std::string expected;
    };
    const Case cases[] = {
        {"Connection: close", "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", true,
         "Connection: close"},
        {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n", true, "HTTP/1.0 200"},
        {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n", false,
         "Connection: keep-alive"},
        {"malformed", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", true, "HTTP/1.1 400"},
        {"a body", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello", false, "HTTP/1.1 200"},
        {"a chunked body", "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         false, "HTTP/1.1 200"},
    };
    for (const Case& c : cases) {
        TlsTest::TClient client(s.httpsPort, s.Trusting());
        client.Send(kGet);
        ASSERT_TRUE(Has(client.ReadResponse(), "max=3")) << c.name;
        client.Send(c.second);
        const std::string reply = client.ReadResponse();
        EXPECT_TRUE(Has(reply, c.expected)) << c.name << ": " << reply;
        if (c.closes) {
            EXPECT_TRUE(client.ClosedByServer()) << c.name;
        } else {
            client.Send(kGet);
            EXPECT_TRUE(Has(client.ReadResponse(), "HTTP/1.1 200")) << c.name;
        }
    }
    s.service->Stop();
}

// One client making several calls pays one handshake: curl reuses its connection for every
// URL after the first (0 new connections each), as a browser does.
TEST(HttpsServiceTest, OneClientsCallsShareOneHandshake) {
    THttpsService s;
    const std::string url = "https://localhost:" + std::to_string(s.httpsPort) + kRest + "GetSettings";
    const TCommand curl = Shell("curl -sS --max-time 20 --cacert " + s.files.Certificate.string() + " -u admin:" +
                                kPassword + " -o /dev/null -o /dev/null -o /dev/null -w '%{num_connects} ' " + url +
                                " " + url + " " + url);
    EXPECT_EQ(curl.Code, 0) << curl.Output;
    EXPECT_EQ(curl.Output, "1 0 0 ") << curl.Output;
    s.service->Stop();
}

// A kept connection waiting for its next request is closed after the idle time; the next
// request's head has the head deadline from its first bytes (408 when it is late).
TEST(HttpsServiceTest, AKeptConnectionIsClosedWhenIdleAndItsNextHeadHasTheDeadline) {
    THttpsService s("KeepAliveSeconds=1\nRequestHeadSeconds=1\n");
    {
        TlsTest::TClient client(s.httpsPort, s.Trusting());
        client.Send(kGet);
        ASSERT_TRUE(Has(client.ReadResponse(), "Keep-Alive: timeout=1"));
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.ClosedByServer());
        const auto waited = std::chrono::steady_clock::now() - before;
        EXPECT_GE(waited, 900ms);
        EXPECT_LT(waited, 10s);
    }
    {
        TlsTest::TClient client(s.httpsPort, s.Trusting());
        client.Send(kGet);
        ASSERT_TRUE(Has(client.ReadResponse(), "HTTP/1.1 200"));
        std::this_thread::sleep_for(500ms); // idle, within the idle time
        client.Send("GET / HTTP/1.1\r\n");  // half a head, never finished
        const std::string reply = client.ReadResponse();
        EXPECT_TRUE(Has(reply, "HTTP/1.1 408")) << reply;
        EXPECT_TRUE(client.ClosedByServer());
    }
    s.service->Stop();
}

// Kept connections count under the connection cap of their address until they close.
TEST(HttpsServiceTest, KeptConnectionsCountUnderTheCap) {
    THttpsService s("MaxConnectionsPerAddress=2\nKeepAliveSeconds=60\n");
    auto kept = [&] {
        auto client = std::make_unique<TlsTest::TClient>(s.httpsPort, s.Trusting());
        client->Send(kGet);
        EXPECT_TRUE(Has(client->ReadResponse(), "HTTP/1.1 200"));
        return client;
    };
    auto first = kept();
    auto second = kept();
    EXPECT_THROW(TlsTest::TClient(s.httpsPort, s.Trusting()), boost::system::system_error) << "over the cap";
    first.reset(); // its place comes back once the server sees the close
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        try {
            auto third = kept();
            served = true;
        } catch (const boost::system::system_error&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(served);
    s.service->Stop();
}

// Stopping does not wait for kept connections idle between requests: they close at once, and
// a request being worked on is its connection's last.
TEST(HttpsServiceTest, StopClosesKeptIdleConnectionsAtOnce) {
    THttpsService s("KeepAliveSeconds=120\n");
    std::vector<std::unique_ptr<TlsTest::TClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<TlsTest::TClient>(s.httpsPort, s.Trusting()));
        clients.back()->Send(kGet);
        ASSERT_TRUE(Has(clients.back()->ReadResponse(), "HTTP/1.1 200")) << i;
    }
    const auto before = std::chrono::steady_clock::now();
    s.service->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    for (auto& client : clients) EXPECT_TRUE(client->ClosedByServer());
}

// The plain port answers as the original protocol does: "Connection: close" and the close,
// whatever the client asks; a second request on the connection gets no answer.
TEST(HttpsServiceTest, ThePlainPortStillClosesAfterEachReply) {
    THttpsService s;
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), s.service->Port()});
    timeval tv{20, 0}; // a connection left open fails the test rather than hanging it
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::write(socket, asio::buffer(kGet + kGet));
    std::string raw;
    boost::system::error_code ec;
    char buffer[16384];
    while (!ec) raw.append(buffer, socket.read_some(asio::buffer(buffer), ec));
    EXPECT_EQ(Count(raw, "HTTP/1.1 200"), 1u) << raw;
    EXPECT_TRUE(Has(raw, "Connection: close")) << raw;
    EXPECT_FALSE(Has(raw, "Keep-Alive")) << raw;
    s.service->Stop();
}

} // namespace
