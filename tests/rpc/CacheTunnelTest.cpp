// The result cache and the tunnel with its message protocol.
#include "DSTunnel.h"
#include "RpcTestModule.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace RpcTest {
namespace {

using boost::json::parse;

// Adds to the login an Accept header that names application/rest. With it a REST reply carries a
// cacheId; the calls in RestCallTest go without it and get a bare result. The token may stand
// second in a list, as here, or alone, as in the Table call below.
Web::THeaderList CachedCall() {
    Web::THeaderList h = Credentials();
    h.emplace_back("Accept", "application/JSON, application/rest");
    return h;
}

TEST(CacheTest, ComplexResultsStayInTheSessionSimpleOnesInline) {
    TTestModule module;
    TReply call = Dispatch(module, {"GET", "/ds_manager/rest/TFake/Split/hi/1", "", CachedCall(), ""});
    ASSERT_EQ(call.Status, 200) << call.Body;
    const int cacheId = static_cast<int>(call.Json.at("cacheId").as_int64());
    EXPECT_EQ(call.Json.at("result"), parse(R"(["h",3,true])"));

    const std::string id = SessionOf(call);
    // The SID in the query takes the place of the login, and the result lands in the cache of that
    // session.
    TReply table = Dispatch(module, {"GET", "/ds_manager/rest/TFake/Table", "SID=" + id,
                                     {{"Accept", "application/rest"}}, ""});
    ASSERT_EQ(table.Status, 200) << table.Body;
    const std::string c = std::to_string(table.Json.at("cacheId").as_int64());
    EXPECT_NE(c, std::to_string(cacheId));
    EXPECT_EQ(table.Json.at("cmdIndex"), 0);
    // A reference reads cacheId/cmdIndex/position in the result, so cache id 5 would give "5/0/0".
    EXPECT_EQ(table.Json.at("result"), parse("[\"" + c + "/0/0\"]"));

    const std::string q = "SID=" + id;
    // An item comes as the bare object under result, without the array that a direct call to Table
    // puts around it.
    TReply item = Dispatch(module, {"GET", "/ds_manager/cache/" + c + "/0/0", q, {}, ""});
    EXPECT_EQ(item.Status, 200);
    EXPECT_EQ(item.Json, parse(R"({"result":{"Rows":"eJwrSS0u0c1IzcnJBwAWuAPn"}})"));
    EXPECT_EQ(SessionOf(item), id);
    // A shorter path lists the level below it as full paths: with id 5, cache/5/0 names "5/0/0"
    // and cache/5/ names "5/0".
    EXPECT_EQ(Dispatch(module, {"GET", "/ds_manager/cache/" + c + "/0", q, {}, ""}).Json,
              parse("{\"parameters\":[\"" + c + "/0/0\"]}"));
    EXPECT_EQ(Dispatch(module, {"GET", "/ds_manager/cache/" + c + "/", q, {}, ""}).Json,
              parse("{\"commands\":[\"" + c + "/0\"]}"));

    // Another session sees nothing of it.
    TReply foreign = Dispatch(module, {"GET", "/ds_manager/cache/" + c + "/0/0", "", Credentials(), ""});
    EXPECT_EQ(foreign.Status, 404);

    EXPECT_EQ(Dispatch(module, {"POST", "/ds_manager/cache/" + c, q, {}, ""}).Status, 501);
    EXPECT_EQ(Dispatch(module, {"DELETE", "/ds_manager/cache/" + c + "/0/0", q, {}, ""}).Json,
              parse(R"({"result":[true]})"));
    TReply gone = Dispatch(module, {"GET", "/ds_manager/cache/" + c + "/0/0", q, {}, ""});
    EXPECT_EQ(gone.Status, 404);
    // Body is raw JSON text, in which the quotes around the path are escaped, so the search needs
    // a backslash before each quote.
    EXPECT_NE(gone.Body.find("\\\"" + c + "/0/0\\\""), std::string::npos) << gone.Body;

    // Without an id DELETE empties the whole cache, the entry of the first call included, yet the
    // session lives on and answers the next request.
    EXPECT_EQ(Dispatch(module, {"DELETE", "/ds_manager/cache", q, {}, ""}).Status, 200);
    EXPECT_EQ(Dispatch(module, {"GET", "/ds_manager/cache", q, {}, ""}).Json, parse(R"({"cacheIds":[]})"));
    EXPECT_EQ(Dispatch(module, {"GET", "/ds_manager/cache/x", q, {}, ""}).Status, 400);
}

TEST(CacheTest, NeedsASession) {
    TTestModule module;
    EXPECT_EQ(Dispatch(module, {"GET", "/ds_manager/cache/0/0/0", "", {}, ""}).Status, 401);
}

// ---- tunnel ------------------------------------------------------------------------------

std::string Frame(const boost::json::value& v) { return Datasnap::Tunnel::EncodeMessage(boost::json::serialize(v)); }

std::string Connect(std::string_view user, std::string_view password) {
    return Frame({{"connect", {{"DSAuthenticationUser", user}, {"DSAuthenticationPassword", password}}}});
}

// c states the exact byte count of the body; another number is refused with 400. No login header
// goes along, since the connect message carries user and password.
TReply Write(TTestModule& module, const std::string& dss, const std::string& bytes, std::string method = "POST") {
    return Dispatch(module, {method, "/ds_manager/tunnel", "dss=" + dss + "&c=" + std::to_string(bytes.size()), {}, bytes});
}

// Here c is an upper limit, not an exact count. The checks are EXPECT because ASSERT cannot be
// used in a function that returns a value. TakeMessages removes the complete messages from bytes,
// so a remainder means a reply cut off in the middle.
std::vector<boost::json::value> ReadAll(TTestModule& module, const std::string& dss) {
    TReply reply = Dispatch(module, {"GET", "/ds_manager/tunnel", "dss=" + dss + "&c=1000000", {}, ""});
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    EXPECT_EQ(reply.ContentType, "application/octet-stream");
    std::string bytes = reply.Body;
    std::vector<boost::json::value> out;
    for (const std::string& m : Datasnap::Tunnel::TakeMessages(bytes)) out.push_back(parse(m));
    EXPECT_TRUE(bytes.empty());
    return out;
}

TEST(TunnelTest, CallsEveryKindOfMethodThroughTheStream) {
    TTestModule module;
    // dss=0 opens a session. The connect message must come first, but calls may follow it in the
    // same write.
    std::string bytes = Connect(kUser, kPassword) +
                        Frame({{"id", 1}, {"class", "TFake"}, {"method", "Add"}, {"params", {2, 3}}}) +
                        Frame({{"id", "t"}, {"class", "TFake"}, {"method", "Table"}});
    TReply opened = Write(module, "0", bytes, "PUT");
    ASSERT_EQ(opened.Status, 200) << opened.Body;
    // A write is answered with the session id and the number of bytes taken; later requests name
    // that id in dss.
    const std::string id(opened.Json.at("response").at(0).as_string());
    EXPECT_EQ(opened.Json.at("response").at(1), bytes.size());
    EXPECT_EQ(module.AuthProtocols, std::vector<std::string>{"tunnel/tunnel"});

    // A message split across two writes, then an error and a bad message.
    std::string call = Frame({{"id", 2}, {"class", "TFake"}, {"method", "Fail"}}) + Frame("not an object") +
                       Frame({{"id", 3}, {"class", "TFake"}, {"method", "updateEcho"}, {"params", {"v"}}});
    // Seven bytes hold the length prefix and three characters of the JSON, so they must be kept
    // until the next write brings the rest.
    EXPECT_EQ(Write(module, id, call.substr(0, 7)).Status, 200);
    EXPECT_EQ(Write(module, id, call.substr(7)).Json.at("response").at(1), call.size() - 7);

    std::vector<boost::json::value> replies = ReadAll(module, id);
    // Six messages went in and six replies come out in the same order, the last one for a call
    // sent after both errors. Ids return with their type, 1 as a number and "t" as text; connect,
    // sent without one, gets null.
    ASSERT_EQ(replies.size(), 6u);
    EXPECT_EQ(replies[0], parse(R"({"id":null,"result":[true]})"));
    EXPECT_EQ(replies[1], parse(R"({"id":1,"result":[5]})"));
    EXPECT_EQ(replies[2], parse(R"({"id":"t","result":[{"Rows":"eJwrSS0u0c1IzcnJBwAWuAPn"}]})"));
    EXPECT_EQ(replies[3], parse(R"({"id":2,"error":"boom"})"));
    EXPECT_TRUE(replies[4].as_object().contains("error"));
    EXPECT_EQ(replies[5], parse(R"({"id":3,"result":["update:v"]})"));
    // The failure of the server method reaches OnError; the message that is no object is answered
    // but not reported.
    EXPECT_EQ(module.Errors, std::vector<std::string>{"boom"});
    EXPECT_TRUE(ReadAll(module, id).empty());

    // Reading takes at most c bytes.
    Write(module, id, Frame({{"id", 4}, {"class", "TFake"}, {"method", "Echo"}, {"params", {"x"}}}));
    TReply part = Dispatch(module, {"GET", "/ds_manager/tunnel", "dss=" + id + "&c=3", {}, ""});
    EXPECT_EQ(part.Body.size(), 3u);

    // A minus sign before the id closes the session; a later write to it gets 403.
    TReply closed = Dispatch(module, {"GET", "/ds_manager/tunnel", "dss=-" + id + "&c=0", {}, ""});
    EXPECT_EQ(closed.Status, 200);
    EXPECT_EQ(Write(module, id, Frame({{"id", 5}})).Status, 403);
}

struct TunnelErrorCase {
    std::string name;
    std::string method;
    std::string query;
    std::string body;
    int status;
};

class TunnelErrorTest : public ::testing::TestWithParam<TunnelErrorCase> {};

TEST_P(TunnelErrorTest, RefusesClearly) {
    const TunnelErrorCase& c = GetParam();
    TTestModule module;
    TReply reply = Dispatch(module, {c.method, "/ds_manager/tunnel", c.query, {}, c.body});
    EXPECT_EQ(reply.Status, c.status) << reply.Body;
    // A lost session is told by a key of its own, SessionExpired, in place of error.
    EXPECT_TRUE(reply.Json.as_object().contains(c.status == 403 ? "SessionExpired" : "error")) << reply.Body;
}

// The counts are taken from the very frames that are sent, so a case using both passes the check
// of c and fails for the reason it is named after.
const std::string kGoodConnect = Connect(kUser, kPassword);
const std::string kGoodConnectCount = std::to_string(Connect(kUser, kPassword).size());
const std::string kBadConnect = Connect(kUser, "wrong");
const std::string kBadConnectCount = std::to_string(Connect(kUser, "wrong").size());

// The oversized case announces 0x7fffffff = 2,147,483,647 bytes in its prefix and sends just those
// four, so it must be refused on the announcement alone instead of waiting for the rest. A wrong
// password is 401 here but 403 over REST.
INSTANTIATE_TEST_SUITE_P(
    Requests, TunnelErrorTest,
    ::testing::Values(
        TunnelErrorCase{"delete", "DELETE", "dss=0&c=0", "", 501},
        TunnelErrorCase{"no_dss", "POST", "c=" + kGoodConnectCount, kGoodConnect, 400},
        TunnelErrorCase{"no_count", "POST", "dss=0", kGoodConnect, 400},
        TunnelErrorCase{"count_mismatch", "POST", "dss=0&c=3", kGoodConnect, 400},
        TunnelErrorCase{"count_not_a_number", "GET", "dss=1&c=many", "", 400},
        TunnelErrorCase{"read_before_open", "GET", "dss=0&c=10", "", 400},
        TunnelErrorCase{"no_connect_first", "POST", "dss=0&c=" + std::to_string(Frame({{"id", 1}}).size()),
                        Frame({{"id", 1}}), 400},
        TunnelErrorCase{"rejected", "POST", "dss=0&c=" + kBadConnectCount, kBadConnect, 401},
        TunnelErrorCase{"unknown_session", "GET", "dss=4242&c=10", "", 403},
        TunnelErrorCase{"oversized_message", "POST", "dss=0&c=4", std::string("\x7f\xff\xff\xff", 4), 400}),
    [](const auto& info) { return info.param.name; });

TEST(TunnelTest, RejectedConnectOpensNoSession) {
    TTestModule module;
    auto* sessions = &Datasnap::TDSSessionManager::GetInstance();
    // The session manager is one instance shared by the tests of this process, so the count is
    // compared with its earlier value, not with 0.
    const std::size_t before = sessions->SessionCount();
    EXPECT_EQ(Write(module, "0", kBadConnect).Status, 401);
    EXPECT_EQ(sessions->SessionCount(), before);
}

TEST(TunnelCodecTest, TakesCompleteMessagesOnly) {
    std::string buffer = Datasnap::Tunnel::EncodeMessage("{}") + Datasnap::Tunnel::EncodeMessage("[1,2]");
    // Six of 13 bytes: the prefix and two characters. They must stay in the buffer so that later
    // bytes can complete the message.
    buffer += Datasnap::Tunnel::EncodeMessage("\"partial\"").substr(0, 6);
    EXPECT_EQ(Datasnap::Tunnel::TakeMessages(buffer), (std::vector<std::string>{"{}", "[1,2]"}));
    EXPECT_EQ(buffer.size(), 6u);
    // The prefix is a big-endian count of the payload alone, 2 for {}. The explicit 6 keeps the
    // zero bytes of the literal from ending the string.
    EXPECT_EQ(std::string("\0\0\0\x02{}", 6), Datasnap::Tunnel::EncodeMessage("{}"));
}

} // namespace
} // namespace RpcTest
