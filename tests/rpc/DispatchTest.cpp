// Routing, REST URL and verb mapping, argument decoding, result and error forms, life cycle and
// the administrative class.
#include "DSHTTPCommon.h"
#include "RpcTestModule.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace RpcTest {
namespace {

using boost::json::value;

value Parse(std::string_view text) { return boost::json::parse(text); }

struct RouteCase {
    std::string context;
    std::string method;
    std::string path;
    int status;
    std::string bodyHas; // a piece of the body
};

class RoutingTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RoutingTest, AnswersWithStatusAndBody) {
    const RouteCase& c = GetParam();
    TTestModule module(c.context);
    TReply reply = Dispatch(module, {c.method, c.path, "", Credentials(), ""});
    EXPECT_EQ(reply.Status, c.status) << reply.Body;
    EXPECT_NE(reply.Body.find(c.bodyHas), std::string::npos) << reply.Body;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RoutingTest,
    ::testing::Values(
        RouteCase{"ds_manager/", "GET", "/", 200, "default page"},
        RouteCase{"ds_manager/", "GET", "/ds_manager", 200, "default page"},
        RouteCase{"ds_manager/", "GET", "/ds_managerx/rest/TFake/Echo/a", 200, "default page"},
        RouteCase{"ds_manager/", "GET", "/ds_manager/", 501, "rest, cache, tunnel"},
        RouteCase{"ds_manager/", "GET", "/ds_manager/soap/TFake/Echo/a", 501, "rest, cache, tunnel"},
        RouteCase{"ds_manager/", "PATCH", "/ds_manager/rest/TFake/Echo/a", 501, "PATCH"},
        RouteCase{"ds_manager/", "HEAD", "/ds_manager/rest/TFake/Echo/a", 501, "HEAD"},
        RouteCase{"ds_manager/", "GET", "/DS_Manager/REST/TFake/Echo/a", 200, "\"a\""},
        RouteCase{"ds_manager/", "GET", "/ds_manager/rest/TNope/Echo/a", 500, "TNope"},
        RouteCase{"ds_manager/", "GET", "/ds_manager/rest/TFake/Nope", 500, "TFake.Nope"},
        RouteCase{"ds_manager/", "GET", "/ds_manager/rest/TFake", 400, "TFake"},
        RouteCase{"ds_manager/", "GET", "/ds_manager/rest/TFake/Echo/%zz", 400, "percent"},
        RouteCase{"", "GET", "/rest/TFake/Echo/a", 200, "\"a\""},
        RouteCase{"", "GET", "/favicon.ico", 501, "rest, cache, tunnel"},
        RouteCase{"", "GET", "/", 200, "default page"},
        // Mask and context disagree: the path reaches the dispatcher but not its context.
        RouteCase{"a/b/", "GET", "/a/b/rest/TFake/Echo/x", 404, "a/b"},
        RouteCase{"/ds_manager/", "GET", "/ds_manager/rest/TFake/Echo/x", 404, "/ds_manager"}));

struct KindCase {
    std::string method;
    std::string path;
    std::string query;
    Web::THeaderList headers;
    int status;
    std::string kind;
};

class ErrorKindTest : public ::testing::TestWithParam<KindCase> {};

// A client that asks gets the kind in a header; any other gets the reply byte for byte as before.
TEST_P(ErrorKindTest, NamedOnlyForAClientThatAsks) {
    const KindCase& c = GetParam();
    TTestModule module;
    const TReply plain = Dispatch(module, {c.method, c.path, c.query, c.headers, ""});
    Web::THeaderList asking = c.headers;
    asking.emplace_back("quarn-error-kind", "1");
    const TReply asked = Dispatch(module, {c.method, c.path, c.query, asking, ""});
    EXPECT_EQ(plain.Status, c.status) << plain.Body;
    EXPECT_EQ(plain.Header("Quarn-Error-Kind"), "");
    EXPECT_EQ(asked.Header("Quarn-Error-Kind"), c.kind);
    EXPECT_EQ(asked.Status, plain.Status);
    EXPECT_EQ(asked.Reason, plain.Reason);
    EXPECT_EQ(asked.Body, plain.Body);
    EXPECT_EQ(asked.Headers.size(), plain.Headers.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ErrorKindTest,
    ::testing::Values(KindCase{"GET", "/ds_manager/rest/TFake/Echo/a", "", {}, 401, "LoginRequired"},
                      KindCase{"GET", "/ds_manager/rest/TFake/Echo/a", "", {{"Authorization", BasicAuth(kUser, "x")}},
                               403, "LoginRefused"},
                      KindCase{"GET", "/ds_manager/rest/TFake/Echo/a", "SID=1", {}, 403, "SessionExpired"},
                      KindCase{"GET", "/ds_manager/rest/TFake", "", Credentials(), 400, "BadRequest"},
                      KindCase{"GET", "/ds_manager/cache/7", "", Credentials(), 404, "NotFound"},
                      KindCase{"GET", "/ds_manager/rest/TFake/Nope", "", Credentials(), 500, "MethodNotFound"},
                      KindCase{"GET", "/ds_manager/rest/TNope/Echo/a", "", Credentials(), 500, "MethodNotFound"},
                      KindCase{"PATCH", "/ds_manager/rest/TFake/Echo/a", "", Credentials(), 501, "Unsupported"},
                      KindCase{"GET", "/ds_manager/rest/TFake/Fail", "", Credentials(), 500, "Failed"}));

TEST(DispatcherTest, ContextDropsOneTrailingSlash) {
    TTestModule module;
    module.Dispatcher.SetDSContext("ds_manager/");
    EXPECT_EQ(module.Dispatcher.DSContext(), "ds_manager");
    module.Dispatcher.SetDSContext("x//");
    EXPECT_EQ(module.Dispatcher.DSContext(), "x/");
    module.Dispatcher.SetDSContext("");
    EXPECT_EQ(module.Dispatcher.DSContext(), "");
}

struct CallCase {
    std::string method;
    std::string path; // below /ds_manager/rest/
    std::string body;
    int status;
    std::string json; // expected reply body
};

class RestCallTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(RestCallTest, MapsUrlVerbAndArguments) {
    const CallCase& c = GetParam();
    TTestModule module;
    TReply reply = Dispatch(module, {c.method, "/ds_manager/rest/" + c.path, "", Credentials(), c.body});
    EXPECT_EQ(reply.Status, c.status) << reply.Body;
    EXPECT_EQ(reply.Json, Parse(c.json)) << reply.Body;
    EXPECT_EQ(reply.ContentType, "application/json");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, RestCallTest,
    ::testing::Values(
        // Path arguments are URL-decoded; "null" is NULL; one trailing "/" is ignored.
        CallCase{"GET", "TFake/Echo/hello%20w%C3%B6rld%2Fx", "", 200, R"({"result":["hello wörld/x"]})"},
        CallCase{"GET", "TFake/Echo/a+b", "", 200, R"({"result":["a+b"]})"},
        CallCase{"GET", "TFake/Echo/x/", "", 200, R"({"result":["x"]})"},
        CallCase{"GET", "TFake/EchoJSON/null", "", 200, R"({"result":[null]})"},
        CallCase{"GET", "TFake/Echo/null", "", 200, R"({"result":[""]})"},
        CallCase{"GET", "TFake/EchoJSON/%7B%22a%22%3A1%7D", "", 200, R"({"result":[{"a":1}]})"},
        CallCase{"GET", "TFake/Add/2/40", "", 200, R"({"result":[42]})"},
        // A text argument must be UTF-8 once decoded, escaped or not (found by fuzz_rest).
        CallCase{"GET", "TFake/EchoJSON/%7B%22a%22\xF3" "3A1%7D", "", 400,
                 R"({"error":"Argument 1 of the request path is not UTF-8 once percent-decoded"})"},
        CallCase{"GET", "TFake/Add/2/%C3", "", 400,
                 R"({"error":"Argument 2 of the request path is not UTF-8 once percent-decoded"})"},
        CallCase{"GET", "tfake/add/-2/1", "", 200, R"({"result":[-1]})"},
        CallCase{"GET", "TFake/Add/2/x", "", 400, R"({"error":"Parameter \"B\" of \"Add\" expects an integer"})"},
        CallCase{"GET", "TFake/Add/2", "", 400,
                 R"({"error":"Method \"TFake.Add\" expects 2 argument(s), got 1"})"},
        // Out and var values first in declaration order, the return value last.
        CallCase{"GET", "TFake/Split/hello/10", "", 200, R"({"result":["h",15,true]})"},
        // Verb mapping, quoted names, 201 for PUT.
        CallCase{"POST", "TFake/Echo/x", "", 200, R"({"result":["update:x"]})"},
        CallCase{"PUT", "TFake/Echo/x", "", 201, R"({"result":["accept:x"]})"},
        CallCase{"DELETE", "TFake/Echo/x", "", 200, R"({"result":["cancel:x"]})"},
        CallCase{"POST", "TFake/%22Echo%22/x", "", 200, R"({"result":["x"]})"},
        CallCase{"PUT", "TFake/%22Echo%22/x", "", 201, R"({"result":["x"]})"},
        CallCase{"POST", "TFake/Add", "", 500, R"({"error":"Server method \"TFake.updateAdd\" not found"})"},
        // Bodies: a bare value, several values in _parameters, after the path arguments.
        CallCase{"POST", "TFake/%22Echo%22", R"("from body")", 200, R"({"result":["from body"]})"},
        CallCase{"POST", "TFake/%22Add%22", R"({"_parameters":[1,2]})", 200, R"({"result":[3]})"},
        CallCase{"PUT", "TFake/%22Add%22/5", "6", 201, R"({"result":[11]})"},
        CallCase{"POST", "TFake/%22EchoJSON%22", R"({"_parameters":1})", 200, R"({"result":[{"_parameters":1}]})"},
        CallCase{"POST", "TFake/%22Apply%22", R"({"License":"x","Company":"y"})", 200, R"({"result":[2]})"},
        CallCase{"POST", "TFake/%22Apply%22", R"([1])", 400,
                 R"j({"error":"Parameter \"Delta\" of \"Apply\" expects a change set (JSON object)"})j"},
        // A data-set list appears as its transfer-form object.
        CallCase{"GET", "TFake/Table", "", 200, R"({"result":[{"Rows":"eJwrSS0u0c1IzcnJBwAWuAPn"}]})"},
        CallCase{"GET", "TFake/Fail", "", 500, R"({"error":"boom"})"},
        // The administrative class is never prefixed.
        CallCase{"POST", "DSAdmin/GetPlatformName", "", 200, R"({"result":["Linux"]})"}));

TEST(RestCallTest, ErrorsEchoingRequestBytesStayValidUtf8) {
    TTestModule module;
    TReply reply = Dispatch(module, {"GET", "/ds_manager/rest/T%FF%C3%A4%E2%82/x", "", Credentials(), ""});
    EXPECT_EQ(reply.Status, 500);
    ASSERT_TRUE(reply.Json.is_object()) << reply.Body; // the parser refuses invalid UTF-8
    EXPECT_EQ(reply.Json.at("error"), "Server class \"T\xEF\xBF\xBD\xC3\xA4\xEF\xBF\xBD\xEF\xBF\xBD\" not found");
}

TEST(RestCallTest, BadJsonBodyIsAClearError) {
    TTestModule module;
    TReply reply = Dispatch(module, {"POST", "/ds_manager/rest/TFake/%22Echo%22", "", Credentials(), "{nope"});
    EXPECT_EQ(reply.Status, 400);
    EXPECT_NE(reply.Json.at("error").as_string().find("not valid JSON"), std::string::npos);
}

// A caller that is not let in costs no decoding: its body is never read, not even as JSON.
TEST(RestCallTest, BodyOfACallerNotLetInIsNotRead) {
    TTestModule module;
    const std::string path = "/ds_manager/rest/TFake/%22Echo%22";
    EXPECT_EQ(Dispatch(module, {"POST", path, "", {}, "{nope"}).Status, 401);
    EXPECT_EQ(Dispatch(module, {"POST", path, "", {{"Authorization", BasicAuth(kUser, "nope")}}, "{nope"}).Status, 403);
    TReply expired = Dispatch(module, {"POST", path, "SID=1", {}, "{nope"});
    EXPECT_EQ(expired.Status, 403);
    EXPECT_EQ(expired.Reason, "Session has expired");
}

TEST(LifeCycleTest, FreshInstancePerCallDestroyedBeforeTheReply) {
    TTestModule module;
    const int before = TFake::Created;
    for (int i = 0; i < 3; ++i) {
        TReply reply = Dispatch(module, {"GET", "/ds_manager/rest/TFake/Table", "", Credentials(), ""});
        ASSERT_EQ(reply.Status, 200) << reply.Body; // Table fails unless its instance is alive
        EXPECT_EQ(TFake::Alive, 0);
    }
    EXPECT_EQ(TFake::Created - before, 3);
    Dispatch(module, {"GET", "/ds_manager/rest/TFake/Fail", "", Credentials(), ""});
    EXPECT_EQ(TFake::Alive, 0);
}

TEST(ErrorEventTest, FailureReachesOnErrorOnceAndTheCallerUnchanged) {
    TTestModule module;
    TReply reply = Dispatch(module, {"GET", "/ds_manager/rest/TFake/Fail", "", Credentials(), ""});
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(module.Errors, std::vector<std::string>{"boom"});
    // A Pragma still names the session the call ran in.
    EXPECT_FALSE(SessionOf(reply).empty());

    module.OnErrorThrows = true;
    TReply again = Dispatch(module, {"GET", "/ds_manager/rest/TFake/Fail", "", Credentials(), ""});
    EXPECT_EQ(again.Status, reply.Status);
    EXPECT_EQ(again.Body, reply.Body);
}

TEST(ErrorEventTest, SuccessfulCallsReportNothing) {
    TTestModule module;
    Dispatch(module, {"GET", "/ds_manager/rest/TFake/Echo/x", "", Credentials(), ""});
    EXPECT_TRUE(module.Errors.empty());
}

TEST(DSAdminTest, IntrospectsTheServedClasses) {
    TTestModule module;
    TReply classes = Dispatch(module, {"GET", "/ds_manager/rest/DSAdmin/GetServerClasses", "", Credentials(), ""});
    EXPECT_EQ(classes.Json, Parse(R"({"result":[[{"ClassName":"TFake"},{"ClassName":"DSAdmin"}]]})"));

    TReply methods = Dispatch(module, {"GET", "/ds_manager/rest/DSAdmin/GetServerMethods", "", Credentials(), ""});
    ASSERT_EQ(methods.Status, 200);
    EXPECT_EQ(methods.Json.at("result").at(0).at(0),
              Parse(R"({"ClassName":"TFake","MethodName":"Echo","MethodAlias":"TFake.Echo"})"));

    TReply params =
        Dispatch(module, {"GET", "/ds_manager/rest/DSAdmin/GetServerMethodParameters", "", Credentials(), ""});
    ASSERT_EQ(params.Status, 200);
    bool sawDelta = false;
    for (const value& p : params.Json.at("result").at(0).as_array())
        if (p.at("MethodAlias") == "TFake.Apply" && p.at("Name") == "Delta") {
            EXPECT_EQ(p.at("Type"), "TFDJSONDeltas");
            EXPECT_EQ(p.at("Direction"), "in");
            sawDelta = true;
        }
    EXPECT_TRUE(sawDelta);
}

TEST(DSAdminTest, HiddenWhenAsked) {
    TTestModule module;
    module.Server.HideDSAdmin = true;
    TReply reply = Dispatch(module, {"GET", "/ds_manager/rest/DSAdmin/GetPlatformName", "", Credentials(), ""});
    EXPECT_EQ(reply.Status, 500);
}

TEST(ServerTest, StoppedServerRunsNothing) {
    TTestModule module;
    module.Server.Stop();
    TReply reply = Dispatch(module, {"GET", "/ds_manager/rest/TFake/Echo/x", "", Credentials(), ""});
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(TFake::Alive, 0);
}

TEST(ServerTest, OnlyInvocationLifeCycleIsServed) {
    TTestModule module;
    module.ServerClass.LifeCycle = Datasnap::TDSLifeCycle::Session;
    TReply reply = Dispatch(module, {"GET", "/ds_manager/rest/TFake/Echo/x", "", Credentials(), ""});
    EXPECT_EQ(reply.Status, 500);
    EXPECT_NE(reply.Body.find("Invocation"), std::string::npos);
}

// Replies of whole tables are serialized while they are sent: the bytes are those of the one
// text a small reply gets, whatever the value holds and however the connection reads them.
TEST(JsonReplyTest, LargeRepliesAreStreamedAsTheSameBytes) {
    std::string transfer; // a transfer text: Base64 lines of 76 characters, CR LF between them
    while (transfer.size() < Datasnap::detail::StreamedReplyBytes + 1000) transfer += std::string(76, 'Q') + "\r\n";
    std::string awkward; // quotes, backslashes, every control character, UTF-8
    for (int i = 0; awkward.size() < Datasnap::detail::StreamedReplyBytes; ++i)
        awkward += std::string("\"\\ w\xC3\xB6rld ") + static_cast<char>(i % 32) + "\xE2\x82\xAC";
    struct Case {
        const char* name;
        value body;
        bool streamed;
    };
    const Case cases[] = {
        {"small", Parse(R"({"result":["a",1,2.5,null,true]})"), false},
        {"a table", boost::json::object{{"result", boost::json::array{boost::json::object{{"FDQueryLicenses", transfer}}}}},
         true},
        {"awkward text among other values",
         boost::json::object{{"result", boost::json::array{awkward, -1, 1e300, 0.1, false, nullptr}},
                             {"cacheId", 3}, {"cmdIndex", 0}},
         true},
    };
    for (const Case& c : cases) {
        const std::string expected = boost::json::serialize(c.body);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Web::TWebResponse response;
            value body = c.body;
            Datasnap::detail::JsonReply(response, 201, std::move(body));
            EXPECT_EQ(response.StatusCode, 201);
            EXPECT_EQ(response.ContentType, "application/json");
            ASSERT_EQ(static_cast<bool>(response.ContentStream), c.streamed);
            if (!c.streamed) {
                EXPECT_EQ(response.Content, expected);
                break;
            }
            EXPECT_EQ(response.Content, "");
            ASSERT_EQ(response.ContentStreamLength, expected.size());
            std::string sent, buffer(piece, '\0');
            for (std::uint64_t left = response.ContentStreamLength; left > 0;) {
                const std::size_t got = response.ContentStream(buffer.data(), std::min<std::uint64_t>(piece, left));
                ASSERT_GT(got, 0u);
                sent.append(buffer, 0, got);
                left -= got;
            }
            EXPECT_TRUE(sent == expected);
            EXPECT_EQ(Datasnap::detail::JsonText(c.body), expected);
        }
    }
}

// Through a call: a large result reaches the client whole.
TEST(JsonReplyTest, LargeResultOfACall) {
    TTestModule module;
    const std::string big(Datasnap::detail::StreamedReplyBytes * 2, 'x');
    TReply reply = Dispatch(module, {"POST", "/ds_manager/rest/TFake/%22EchoJSON%22", "", Credentials(),
                                     "{\"_parameters\":\"" + big + "\"}"});
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Json, Parse(R"({"result":[{"_parameters":")" + big + R"("}]})"));
}

} // namespace
} // namespace RpcTest

// Which requests count as sent by a page of another site: the headers a browser adds, against
// the request's own origin (scheme by the connection, host and port by "Host").
TEST(CrossSiteTest, OriginAndFetchSiteAgainstTheRequestsOwnOrigin) {
    struct Case {
        bool secure;
        std::string host, origin, fetchSite;
        bool crossSite;
    };
    const std::vector<Case> cases{
        {false, "127.0.0.1:8080", "", "", false}, // every program but a browser
        {false, "127.0.0.1:8080", "http://127.0.0.1:8080", "same-origin", false},
        {false, "Example.COM", "http://example.com:80", "", false},
        {true, "example.com:443", "https://EXAMPLE.com", "", false},
        {false, "127.0.0.1:8080", "", "none", false}, // typed into the address bar
        {false, "127.0.0.1:8080", "http://127.0.0.1:9090", "", true},
        {false, "127.0.0.1:8080", "http://127.0.0.2:8080", "", true},
        {false, "127.0.0.1:8080", "https://127.0.0.1:8080", "", true},
        {true, "127.0.0.1:8443", "http://127.0.0.1:8443", "", true},
        {false, "127.0.0.1:8080", "null", "", true},
        {false, "127.0.0.1:8080", "", "cross-site", true},
        {false, "127.0.0.1:8080", "", "Same-Site", true},
        {false, "127.0.0.1:8080", "http://127.0.0.1:8080", "cross-site", true},
    };
    for (const Case& c : cases) {
        Web::TWebRequest request;
        request.Secure = c.secure;
        request.Headers = {{"Host", c.host}};
        if (!c.origin.empty()) request.Headers.emplace_back("Origin", c.origin);
        if (!c.fetchSite.empty()) request.Headers.emplace_back("Sec-Fetch-Site", c.fetchSite);
        EXPECT_EQ(Datasnap::detail::IsCrossSite(request), c.crossSite) << c.host << " " << c.origin << " " << c.fetchSite;
    }
}
