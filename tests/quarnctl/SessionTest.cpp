// quarnctl's side of the protocol, seen by a recording HTTP server: Basic login on the first
// call only, then the session in the Pragma header, CloseSession at the end, arguments and the
// quoted method name in the path, the change set with all five names in the service's order,
// nothing sent for a refused change set, how replies map to exit codes, deadlines and the
// progress line.
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Commands.h"
#include "Error.h"
#include "ErrorOf.h"
#include "Session.h"
#include "FireDAC.JSON.h"

namespace Quarnctl {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Holds copies, so a record outlives the connection it came from. A header the client did not send
// is recorded as an empty string, and the tests read "" as not sent.
struct Request {
    std::string Method;
    std::string Target;
    std::string Authorization;
    std::string Pragma;
    std::string ContentType;
    std::string Body;
    std::string ErrorKind; // the request's Quarn-Error-Kind header
};

// extraHeaders goes in directly before the blank line that ends the header, so each header in it
// must bring its own \r\n. Content-Length is counted from the body, in bytes.
std::string RawReply(int status, std::string_view reason, std::string_view body,
                     std::string_view contentType = "application/json", std::string_view extraHeaders = {}) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                       status, reason, contentType, body.size(), extraHeaders, body);
}

// Each successful reply names session 77, so a client that takes the id from any of them ends up
// with the same one.
std::string Ok(std::string_view body) {
    return RawReply(200, "OK", body, "application/json", "Pragma: dssession=77,dssessionexpires=1200000\r\n");
}

// Answers each connection's one request with what the handler returns, and records it.
class RecordingServer {
public:
    using Handler = std::function<std::string(const Request&)>;

    // Port 0 lets the system pick a free port, so tests can run side by side. The acceptor listens
    // before the thread starts, and a client that connects at once waits in the backlog until
    // Serve accepts it.
    explicit RecordingServer(Handler handler)
        : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this] { Serve(); });
    }
    // Serve sits in a blocking accept, so the flag alone would not end it. The flag is set first,
    // then a throwaway connection makes accept return; in the other order Serve could take the
    // connection for a client and wait for a request. The error code keeps a failing connect from
    // throwing out of the destructor.
    ~RecordingServer() {
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    std::string Url() const { return fmt::format("http://127.0.0.1:{}/ctx/", Port()); }
    // Returns a copy made under the lock, since the server thread may be adding a request at the
    // same time.
    std::vector<Request> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Runs on the server's own thread and takes one connection at a time, so the handler is never
    // entered twice at once and requests_ keeps the order in which the requests were read.
    void Serve() {
        while (true) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            // Tested before the error code, so that an accept that fails during shutdown also ends
            // the loop instead of starting another round.
            if (stopping_) return;
            if (ec) continue;
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> raw;
            http::read(socket, buffer, raw, ec);
            if (ec) continue;
            Request r{std::string(raw.method_string()), std::string(raw.target()),
                      std::string(raw[http::field::authorization]), std::string(raw[http::field::pragma]),
                      std::string(raw[http::field::content_type]), raw.body(), std::string(raw["Quarn-Error-Kind"])};
            {
                // Recorded before the reply goes out, so a client that has its answer is sure to
                // find its request in Requests(). The block releases the lock before the handler
                // runs.
                std::lock_guard lock(mutex_);
                requests_.push_back(r);
            }
            // An empty string from the handler writes nothing, and the shutdown then closes the
            // connection; to the client, that is a connection that broke after the request was
            // sent.
            net::write(socket, net::buffer(handler_(r)), ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    Handler handler_;
    // Must stay above acceptor_, which is built from it; members are initialised in the order they
    // are declared.
    net::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

// The password holds a colon on purpose: Basic login joins user and password with one, so only the
// first may be read as the separator. It is also a text that is easy to search for in error
// messages.
ConnectionOptions Options(const std::string& url) {
    ConnectionOptions o;
    o.Url = url;
    o.User = "admin";
    o.Password = "pa:ss";
    o.Timeout = 5s;
    return o;
}

// ---- session ---------------------------------------------------------------------------------

TEST(SessionProtocol, LogsInOnceThenNamesTheSessionAndClosesIt) {
    RecordingServer server([](const Request&) { return Ok(R"({"result":["Linux"]})"); });
    {
        // The inner block destroys the session before the requests are counted, so a CloseSession
        // sent by the destructor would show up as a fifth request.
        Session session(Options(server.Url()));
        session.Get("DSAdmin", "GetPlatformName");
        EXPECT_EQ(session.Id(), "77");
        // The argument holds braces, a blank and a slash. Each must be percent-encoded; a bare
        // slash would split the one argument into two path segments.
        session.Get("TServerMethods1", "GetLicenseStats", {"{A B}/x"});
        session.Post("TServerMethods1", "ApplyChangesLicenseStats", boost::json::object{{"License", "x"}});
        session.Close();
        session.Close(); // no second CloseSession, none at destruction
    }
    const std::vector<Request> r = server.Requests();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].Method, "GET");
    EXPECT_EQ(r[0].Target, "/ctx/rest/DSAdmin/GetPlatformName");
    EXPECT_EQ(r[0].Authorization, "Basic YWRtaW46cGE6c3M="); // admin:pa:ss
    EXPECT_EQ(r[0].Pragma, "");
    EXPECT_EQ(r[1].Target, "/ctx/rest/TServerMethods1/GetLicenseStats/%7BA%20B%7D%2Fx");
    EXPECT_EQ(r[1].Pragma, "dssession=77");
    EXPECT_EQ(r[1].Authorization, "");
    EXPECT_EQ(r[2].Method, "POST");
    // The method name of a POST is sent in double quotes, encoded as %22, while the GET targets
    // above carry it bare.
    EXPECT_EQ(r[2].Target, "/ctx/rest/TServerMethods1/%22ApplyChangesLicenseStats%22");
    EXPECT_EQ(r[2].ContentType, "application/json");
    EXPECT_EQ(r[2].Body, R"({"License":"x"})");
    EXPECT_EQ(r[2].Authorization, "");
    EXPECT_EQ(r[3].Target, "/ctx/rest/CloseSession/");
    EXPECT_EQ(r[3].Pragma, "dssession=77");
    for (const Request& request : r) EXPECT_EQ(request.ErrorKind, "1") << "every request asks for error kinds";
}

TEST(SessionProtocol, ContextWithoutTrailingSlash) {
    RecordingServer server([](const Request&) { return Ok(R"({"result":[]})"); });
    // Declared after the server and so destroyed before it: whatever the session still sends at
    // its end meets a server that answers. The other tests rely on the same order.
    Session session(Options(fmt::format("http://127.0.0.1:{}/ctx", server.Port())));
    session.Get("DSAdmin", "GetPlatformName");
    EXPECT_EQ(server.Requests().at(0).Target, "/ctx/rest/DSAdmin/GetPlatformName");
}

TEST(SessionProtocol, RefusesUrlsItCannotUse) {
    // Covers a scheme that is not HTTP, port 0, a user and password inside the URL, an empty host,
    // a query, and text that is no URL. The constructor itself has to throw, before any call is
    // made.
    for (const char* url : {"ftp://host/ctx/", "https://host:0/ctx/", "http://user:pw@host/ctx/", "http:///ctx/",
                            "http://host/ctx/?a=1", "http://host:0/ctx/", "not a url"}) {
        const auto e = ErrorOf([&] { Session session(Options(url)); });
        ASSERT_TRUE(e) << url << " accepted";
        EXPECT_EQ(e->Code(), ExitCode::Usage) << url;
        // The message may quote the URL, but not the password that stands in it.
        EXPECT_THAT(e->what(), ::testing::Not(::testing::HasSubstr("pw@")));
    }
}

// Raw is the whole HTTP response. Message need only occur in the error's text, while ServiceText
// must match exactly; "" means the error carries no text from the service.
struct ReplyCase {
    const char* Name;
    std::string Raw;
    ExitCode Code;
    const char* Message;
    const char* ServiceText;
    const char* Kind = nullptr; // the service's kind of error, when the case checks it
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.Name; }

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, MapsToItsExitCode) {
    RecordingServer server([&](const Request&) { return GetParam().Raw; });
    Session session(Options(server.Url()));
    const auto e = ErrorOf([&] { session.Get("TServerMethods1", "GetLicenses"); });
    ASSERT_TRUE(e) << "no error";
    EXPECT_EQ(e->Code(), GetParam().Code);
    EXPECT_THAT(e->what(), ::testing::HasSubstr(GetParam().Message));
    EXPECT_EQ(e->ServiceText(), GetParam().ServiceText);
    // Kinds are compared by name. The ASSERT comes first because the kind is optional and may be
    // dereferenced only when it is set.
    if (GetParam().Kind) {
        ASSERT_TRUE(e->ServiceKind());
        EXPECT_EQ(Datasnap::ErrorKindName(*e->ServiceKind()), GetParam().Kind);
    }
    EXPECT_THAT(e->what(), ::testing::Not(::testing::HasSubstr("pa:ss")));
}

// A 403 means a refused login, or an expired session if the body says so; both give LoginRefused.
// For a 500 with a JSON error, the service's text is kept to the byte, final \r\n included; if the
// body is only a page, the status line takes its place. Status 200 is not enough for success: an
// HTML page or JSON without "result" is a ServiceError.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    ::testing::Values(
        ReplyCase{"NoUserName", RawReply(401, "Unauthorized", "", "text/plain"), ExitCode::LoginRefused,
                  "asks for a user name", ""},
        ReplyCase{"WrongPassword", RawReply(403, "Forbidden", ""), ExitCode::LoginRefused,
                  "login refused for user \"admin\"", ""},
        ReplyCase{"SessionExpired",
                  RawReply(403, "Session has expired", R"({"SessionExpired":"The session has expired"})"),
                  ExitCode::LoginRefused, "the session has expired: The session has expired", ""},
        ReplyCase{"SessionExpiredByKind",
                  RawReply(403, "Forbidden", R"({"SessionExpired":"gone"})", "application/json",
                           "Quarn-Error-Kind: SessionExpired\r\n"),
                  ExitCode::LoginRefused, "the session has expired: gone", ""},
        ReplyCase{"OperationFailed", RawReply(500, "Internal Server Error", R"({"error":"no such table: License"})"),
                  ExitCode::ServiceError, "GetLicenses failed: no such table: License", "no such table: License",
                  "Failed"},
        // The kind the service names is taken, whatever the text says.
        ReplyCase{"KindNamedByTheService",
                  RawReply(500, "Internal Server Error", R"({"error":"EFDException row\r\n"})", "application/json",
                           "Quarn-Error-Kind: MethodNotFound\r\n"),
                  ExitCode::ServiceError, "GetLicenses failed", "EFDException row\r\n", "MethodNotFound"},
        // A service older than the kinds names none: its texts tell.
        ReplyCase{"OlderServiceMissingMethod",
                  RawReply(500, "Internal Server Error", R"({"error":"Server method \"TServerMethods1.X\" not found"})"),
                  ExitCode::ServiceError, "not found", "Server method \"TServerMethods1.X\" not found", "MethodNotFound"},
        ReplyCase{"OlderServiceRowErrors",
                  RawReply(500, "Internal Server Error", R"({"error":"EFDDBEngineException UNIQUE failed\r\n"})"),
                  ExitCode::ServiceError, "UNIQUE failed", "EFDDBEngineException UNIQUE failed\r\n", "RowErrors"},
        ReplyCase{"OlderServiceConflict",
                  RawReply(500, "Internal Server Error",
                           R"({"error":"EFDException Conflict in table \"Product\", key {}: changed\r\n"})"),
                  ExitCode::ServiceError, "Conflict in table", "EFDException Conflict in table \"Product\", key {}: changed\r\n",
                  "Conflict"},
        ReplyCase{"BusyPage", RawReply(500, "Internal Server Error", "<html>busy</html>", "text/html"),
                  ExitCode::ServiceError, "HTTP 500 Internal Server Error", "HTTP 500 Internal Server Error"},
        ReplyCase{"DefaultPage", RawReply(200, "OK", "<html>page</html>", "text/html"), ExitCode::ServiceError,
                  "is the context path in --url right?", ""},
        ReplyCase{"NoResult", Ok(R"({"value":1})"), ExitCode::ServiceError, "not a reply of the licence service", ""},
        ReplyCase{"WrongContext", RawReply(404, "Not Found", ""), ExitCode::ServiceError, "HTTP 404", "HTTP 404 Not Found"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SessionDeadline, ASilentServiceIsUnreachableAfterTheTimeout) {
    // Connections complete in the listen backlog, but nothing ever answers.
    net::io_context io;
    tcp::acceptor silent(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    ConnectionOptions o = Options(fmt::format("http://127.0.0.1:{}/ctx/", silent.local_endpoint().port()));
    // Short enough to keep the test quick, and printed as 0.2 s in the message checked below.
    o.Timeout = 200ms;
    Session session(o);
    const auto start = std::chrono::steady_clock::now();
    const auto e = ErrorOf([&] { session.Get("DSAdmin", "GetPlatformName"); });
    ASSERT_TRUE(e) << "answered";
    EXPECT_EQ(e->Code(), ExitCode::Unreachable);
    EXPECT_THAT(e->what(), ::testing::HasSubstr("did not answer within 0.2 s"));
    // A loose bound that leaves room for a slow machine. It equals the 5 s that Options sets, so a
    // session that waited out that timeout instead of the 200 ms would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(SessionDeadline, NoListenerIsUnreachable) {
    std::uint16_t port;
    {
        // Binding to port 0 yields a port that was free a moment ago. The acceptor closes at the
        // end of the block, so nothing listens there when the session connects.
        net::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
        port = probe.local_endpoint().port();
    }
    Session session(Options(fmt::format("http://127.0.0.1:{}/ctx/", port)));
    const auto e = ErrorOf([&] { session.Get("DSAdmin", "GetPlatformName"); });
    ASSERT_TRUE(e) << "answered";
    EXPECT_EQ(e->Code(), ExitCode::Unreachable);
    EXPECT_THAT(e->what(), ::testing::HasSubstr("unreachable"));
}

TEST(SessionProgress, ALargeReplyShowsOneLineAndErasesIt) {
    // 3 << 20 is 3,145,728 bytes, which the progress line shows as 3.0 MiB; the few bytes of JSON
    // around it do not change the rounded figure.
    const std::string big = R"({"result":[")" + std::string(3 << 20, 'x') + R"("]})";
    RecordingServer server([&](const Request&) { return Ok(big); });
    std::ostringstream progress;
    ConnectionOptions o = Options(server.Url());
    o.ProgressOut = &progress;
    Session session(o);
    EXPECT_EQ(session.Get("TServerMethods1", "GetLicenses").at(0).as_string().size(), 3u << 20);
    const std::string shown = progress.str();
    // rfind with position 0 can match only at the start, so this is a prefix test. The leading
    // carriage return lets each update overwrite the line before it.
    EXPECT_EQ(shown.rfind("\rquarnctl: receiving GetLicenses: ", 0), 0u) << shown;
    EXPECT_NE(shown.find(" of 3.0 MiB"), std::string::npos);
    // The last output returns to the start of the line and erases it with the terminal sequence
    // ESC [ K, so nothing is left in front of what is printed next.
    EXPECT_TRUE(shown.ends_with("\r\033[K")) << shown;

    // Small replies show nothing.
    o.ProgressThreshold = std::size_t{16} << 20;
    // The reply is the same 3 MiB as before; what makes it small is the threshold, now 16 MiB.
    std::ostringstream quiet;
    o.ProgressOut = &quiet;
    Session small(o);
    small.Get("TServerMethods1", "GetLicenses");
    EXPECT_EQ(quiet.str(), "");
}

// ---- apply -----------------------------------------------------------------------------------

// Serves GetSettings with two rows and accepts or refuses the change set; as an older service
// it has no ApplyChangesChecked, and it can break the first connections that bring a change set.
class ApplyTest : public ::testing::Test {
protected:
    // The handler picks its reply by what the target contains, so the quotes around method names
    // do not matter. For ApplyChangesChecked the order counts: an older service answers first,
    // then a pending break, and only then does refusal_ decide.
    ApplyTest()
        : server_([this](const Request& r) {
              if (r.Target.find("GetSettings") != std::string::npos) return Ok(SettingsReply());
              if (r.Target.find("ApplyChangesChecked") != std::string::npos) {
                  // Sent without a Quarn-Error-Kind header, so the client has to learn from the
                  // text alone that the method does not exist.
                  if (olderService_)
                      return RawReply(500, "Internal Server Error",
                                      R"({"error":"Server method \"TServerMethods1.ApplyChangesChecked\" not found"})");
                  if (breaks_ > 0) {
                      // Each broken connection uses up one, so breaks_ = 1 breaks the first
                      // attempt and lets the second through.
                      --breaks_;
                      return std::string(); // the connection closes without a reply
                  }
              }
              if (r.Target.find("ApplyChangesLicenseStats") != std::string::npos ||
                  r.Target.find("ApplyChangesChecked") != std::string::npos)
                  return refusal_.empty() ? Ok(R"({"result":[]})")
                                          : RawReply(500, "Internal Server Error",
                                                     boost::json::serialize(boost::json::object{{"error", refusal_}}));
              // Reached by all other calls, CloseSession among them.
              return Ok(R"({"result":[true]})");
          }) {}

    // Built with the FireDAC types and their own writer, so the client reads a real data set.
    // Theme has key 2 and a NULL value; the tests name rows by Name and expect the client to find
    // the key.
    static std::string SettingsReply() {
        FireDAC::TFDMemTable table("Settings");
        table.Meta.TableName = "Settings";
        table.Meta.Columns = {{"SettingID", "INTEGER", true, true, true}, {"Name", "TEXT", true, false, false},
                              {"Value", "TEXT", true, false, true}};
        table.Rows = {{std::int64_t{1}, std::string("TrialDays"), std::string("30")},
                      {std::int64_t{2}, std::string("Theme"), FireDAC::TFDValue{}}};
        FireDAC::TFDJSONDataSets list;
        FireDAC::TFDJSONDataSetsWriter::ListAdd(list, "Settings", table);
        return boost::json::serialize(boost::json::object{{"result", boost::json::array{FireDAC::DataSetsToJSON(list)}}});
    }

    // Uses a new session for each call, and it is gone when Run returns or throws, so its
    // CloseSession is already recorded when a test looks. Requests and notes_ pile up over several
    // runs in one test.
    std::string Run(const char* changeSet) {
        Session session(Options(server_.Url()));
        std::ostringstream out;
        Apply(session, ParseChangeSet(boost::json::parse(changeSet)), false, out, &notes_);
        return out.str();
    }

    std::vector<std::string> Targets() {
        std::vector<std::string> targets;
        for (const Request& r : server_.Requests()) targets.push_back(r.Target);
        return targets;
    }

    // Empty accepts the change set; otherwise this is the error text of an HTTP 500.
    std::string refusal_;
    bool olderService_ = false;
    // How many change-set connections are still to be closed without a reply. Atomic because the
    // test sets it and the server thread counts it down.
    std::atomic<int> breaks_{0};
    std::ostringstream notes_;
    // Must stay the last member: its handler reads the ones above, which are therefore set up
    // before the server thread starts and destroyed only after that thread has been joined.
    RecordingServer server_;
};

// The change-set id of a checked application's target ("" for other targets).
std::string IdOf(const std::string& target) {
    const std::string prefix = "/ctx/rest/TServerMethods1/%22ApplyChangesChecked%22/";
    // Cuts off the fixed path, so what remains is the call's one argument.
    return target.rfind(prefix, 0) == 0 ? target.substr(prefix.size()) : std::string();
}

TEST_F(ApplyTest, SendsAllFiveDeltasInTheServiceOrder) {
    const std::string out = Run(R"({"Settings":{"update":[{"key":{"Name":"Theme"},"set":{"Value":"dark"}}],
                                                "insert":[{"Name":"New","Value":1.5}]}})");
    // The change set named the row by Name, but the report shows SettingID 2: the key was looked
    // up in the rows read first.
    EXPECT_EQ(out, "Settings: update {\"SettingID\":2} set Value\n"
                   "Settings: insert {\"Name\":\"New\",\"Value\":1.5}\n"
                   "applied 2 changes\n");
    const std::vector<std::string> targets = Targets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0], "/ctx/rest/TServerMethods1/GetSettings");
    // The form of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9,
    // a or b.
    EXPECT_THAT(IdOf(targets[1]), ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(targets[2], "/ctx/rest/CloseSession/");
    EXPECT_EQ(notes_.str(), "");
    const boost::json::object sent = boost::json::parse(server_.Requests().at(1).Body).as_object();
    std::vector<std::string> names;
    // A JSON object is walked in the order its members were written, so this checks the order as
    // well as the names. All five are sent although only Settings has changes.
    for (const auto& member : sent) names.emplace_back(member.key());
    EXPECT_EQ(names, (std::vector<std::string>{"License", "LicenseStat", "Settings", "Products", "Company"}));

    const FireDAC::TFDJSONDeltas deltas = FireDAC::DeltasFromJSON(sent);
    const FireDAC::TFDDelta& settings = *deltas.Find("Settings");
    ASSERT_EQ(settings.Changes.size(), 2u);
    // The original is the whole row as it was read, NULL included, and not just its key. The flags
    // after it hold one entry per column, here marking only Value.
    EXPECT_EQ(settings.Changes[0].Original, (FireDAC::TFDRow{std::int64_t{2}, std::string("Theme"), FireDAC::TFDValue{}}));
    EXPECT_EQ(settings.Changes[0].Changed, (std::vector<bool>{false, false, true}));
    // A column the insert does not give, here SettingID, goes out as NULL, and the number 1.5
    // stays a real although Value is a TEXT column.
    EXPECT_EQ(settings.Changes[1].Current, (FireDAC::TFDRow{FireDAC::TFDValue{}, std::string("New"), 1.5}));
}

TEST_F(ApplyTest, AKeyMatchingNoRowSendsNothing) {
    // Which rows exist is known only after GetSettings, so this mistake in the input is found with
    // the session already open. It still counts as Usage, not as a failure of the service.
    const auto e = ErrorOf([&] { Run(R"({"Settings":{"delete":[{"key":{"Name":"Gone"}}]}})"); });
    ASSERT_TRUE(e) << "accepted";
    EXPECT_EQ(e->Code(), ExitCode::Usage);
    // The rows were read and the session closed; no change set went out.
    EXPECT_EQ(Targets(), (std::vector<std::string>{"/ctx/rest/TServerMethods1/GetSettings", "/ctx/rest/CloseSession/"}));
}

TEST_F(ApplyTest, RowErrorsAreListedOnePerLine) {
    // Row errors come as one text in which each line ends with \r\n. The client splits it and
    // indents each line by two blanks.
    refusal_ = "EFDDBEngineException UNIQUE constraint failed: Settings.Name\r\n"
               "EFDException The update of a row of table \"Settings\" affected 0 rows instead of 1\r\n";
    const auto e = ErrorOf([&] { Run(R"({"Settings":{"insert":[{"Name":"Theme"}]}})"); });
    ASSERT_TRUE(e) << "accepted";
    EXPECT_EQ(e->Code(), ExitCode::ServiceError);
    EXPECT_THAT(e->what(), ::testing::StartsWith(
                               "the service refused the change set:\n"
                               "  EFDDBEngineException UNIQUE constraint failed: Settings.Name\n"
                               "  EFDException The update of a row of table \"Settings\" affected 0 rows instead of 1\n"));
    EXPECT_THAT(e->what(), ::testing::EndsWith("\nTables before the failing one and the rows of the failing table "
                                               "that succeeded stay written; check with quarnctl get."));
}

// An error that ends the call leaves nothing written, and the message says so.
TEST_F(ApplyTest, AnErrorEndingTheCallSaysNothingWasWritten) {
    // The last text is worded like a row error but does not end in \r\n as those of the previous
    // test do, and so it is reported as a failure of the whole call. Telling the two apart
    // matters, because after row errors some rows may stay written.
    for (const std::string refusal : {"database is locked",
                                      "Argument out of range: the change set holds no delta named \"Company\"",
                                      "Delta \"License\": the change set inflates to more than 268435456 bytes",
                                      "EFDDBEngineException UNIQUE constraint failed: Settings.Name"}) {
        refusal_ = refusal;
        const auto e = ErrorOf([&] { Run(R"({"Settings":{"insert":[{"Name":"Theme"}]}})"); });
        ASSERT_TRUE(e) << "accepted";
        EXPECT_EQ(e->Code(), ExitCode::ServiceError);
        EXPECT_EQ(std::string(e->what()), "the service refused the change set:\n  " + refusal +
                                              "\nThe call failed as a whole: nothing of the change set was written.");
    }
}

TEST_F(ApplyTest, EveryChangeSetGetsAFreshId) {
    Run(R"({"Settings":{"insert":[{"Name":"A"}]}})");
    Run(R"({"Settings":{"insert":[{"Name":"B"}]}})");
    std::vector<std::string> ids;
    // Both runs are in the server's list. IdOf is empty for GetSettings and CloseSession, which
    // leaves one id for each run.
    for (const std::string& t : Targets())
        if (!IdOf(t).empty()) ids.push_back(IdOf(t));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
}

TEST_F(ApplyTest, ABrokenConnectionAfterSendingIsRetriedOnceWithTheSameId) {
    breaks_ = 1;
    EXPECT_EQ(Run(R"({"Settings":{"insert":[{"Name":"New"}]}})"),
              "Settings: insert {\"Name\":\"New\"}\napplied 1 change\n");
    const std::vector<Request> requests = server_.Requests();
    // GetSettings, the attempt that broke, its repeat, and CloseSession.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(IdOf(requests[1].Target).empty());
    // After a break the client cannot know whether the change set was applied. Repeating it with
    // the same id and the same body marks it as the same change set; a new id would make it look
    // like another one.
    EXPECT_EQ(requests[2].Target, requests[1].Target);
    EXPECT_EQ(requests[2].Body, requests[1].Body);
    EXPECT_THAT(notes_.str(), ::testing::HasSubstr("sending it once more with the same change-set id " +
                                                   IdOf(requests[1].Target)));

    // Only once: a second break ends the run, naming the id to look for.
    breaks_ = 2;
    const auto e = ErrorOf([&] { Run(R"({"Settings":{"insert":[{"Name":"Other"}]}})"); });
    ASSERT_TRUE(e) << "accepted";
    EXPECT_EQ(e->Code(), ExitCode::Unreachable);
    EXPECT_THAT(e->what(), ::testing::HasSubstr("look for it with quarnctl history"));
    // Both breaks were used up, so there were two attempts. A third would have been answered
    // normally and the run would have succeeded.
    EXPECT_EQ(breaks_, 0);
}

TEST_F(ApplyTest, AnOlderServiceGetsThePlainOperationAndTheRunSaysSo) {
    olderService_ = true;
    EXPECT_EQ(Run(R"({"Settings":{"insert":[{"Name":"New"}]}})"), "Settings: insert {\"Name\":\"New\"}\napplied 1 change\n");
    const std::vector<std::string> targets = Targets();
    // GetSettings, the checked call that is turned down, the plain call in its place, and
    // CloseSession. The plain target ends after the method name: it carries no change-set id.
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_FALSE(IdOf(targets[1]).empty());
    EXPECT_EQ(targets[2], "/ctx/rest/TServerMethods1/%22ApplyChangesLicenseStats%22");
    EXPECT_THAT(notes_.str(), ::testing::HasSubstr("the service has no ApplyChangesChecked (an older version)"));
}

} // namespace
} // namespace Quarnctl
