// Sessions and Basic authentication of REST calls.
#include "RpcTestModule.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace RpcTest {
namespace {

using namespace std::chrono_literals;

const std::string kEcho = "/ds_manager/rest/TFake/Echo/x";

TReply Open(TTestModule& module) {
    TReply reply = Dispatch(module, {"GET", kEcho, "", Credentials(), ""});
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    return reply;
}

void ExpectExpired(const TReply& reply) {
    EXPECT_EQ(reply.Status, 403);
    EXPECT_EQ(reply.Reason, "Session has expired");
    EXPECT_TRUE(reply.Json.is_object() && reply.Json.as_object().contains("SessionExpired")) << reply.Body;
    EXPECT_EQ(reply.Header("Pragma"), "");
}

struct AuthCase {
    std::string name;
    Web::THeaderList headers;
    int status;
};

class AuthenticationTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthenticationTest, RejectedCallerRunsNothingAndGetsNoSession) {
    const AuthCase& c = GetParam();
    TTestModule module;
    const int created = TFake::Created;
    TReply reply = Dispatch(module, {"GET", kEcho, "", c.headers, ""});
    EXPECT_EQ(reply.Status, c.status) << reply.Body;
    EXPECT_EQ(TFake::Created, created);
    EXPECT_EQ(reply.Header("Pragma"), "");
    EXPECT_EQ(reply.Header("WWW-Authenticate"), c.status == 401 ? "Basic realm=\"REST\"" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, AuthenticationTest,
    ::testing::Values(AuthCase{"none", {}, 401},
                      AuthCase{"empty user", {{"Authorization", BasicAuth("", kPassword)}}, 401},
                      AuthCase{"not basic", {{"Authorization", "Bearer abc"}}, 401},
                      AuthCase{"bad base64", {{"Authorization", "Basic !!!!"}}, 401},
                      AuthCase{"wrong password", {{"Authorization", BasicAuth(kUser, "nope")}}, 403},
                      AuthCase{"password case", {{"Authorization", BasicAuth(kUser, "PA:SS WORD")}}, 403},
                      AuthCase{"user case", {{"Authorization", BasicAuth("Admin", kPassword)}}, 403},
                      AuthCase{"no colon", {{"Authorization", "Basic YWRtaW4="}}, 403}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

TEST(AuthenticationTest, PasswordSplitAtFirstColonAndHandlerSeesProtocol) {
    TTestModule module;
    TReply reply = Open(module); // the password holds a ":"
    EXPECT_EQ(module.AuthProtocols, std::vector<std::string>{"datasnap/rest"});
}

TEST(AuthenticationTest, WithoutManagerEveryCallerIsAccepted) {
    TTestModule module;
    module.Dispatcher.AuthenticationManager = nullptr;
    EXPECT_EQ(Dispatch(module, {"GET", kEcho, "", {}, ""}).Status, 200);
}

TEST(AuthenticationTest, ManagerWithoutHandlerAcceptsNobody) {
    Datasnap::TDSAuthenticationManager manager;
    EXPECT_FALSE(manager.Authenticate("datasnap", "rest", "", ""));
}

TEST(SessionTest, ReplyAnnouncesSessionAndTimeout) {
    TTestModule module;
    TReply reply = Open(module);
    const std::string id = SessionOf(reply);
    EXPECT_EQ(reply.Header("Pragma"), "dssession=" + id + ",dssessionexpires=1200000");
}

TEST(SessionTest, ReusedWithoutCredentialsThroughPragmaOrQuery) {
    TTestModule module;
    const std::string id = SessionOf(Open(module));
    const int checks = static_cast<int>(module.AuthProtocols.size());

    for (const TCall& call : {TCall{"GET", kEcho, "", {{"Pragma", "dssession=" + id}}, ""},
                              TCall{"GET", kEcho, "", {{"Pragma", "no-cache, dssession=" + id + ",dssessionexpires=5"}}, ""},
                              TCall{"GET", kEcho, "SESSIONID=" + id, {}, ""},
                              TCall{"GET", kEcho, "sid=" + id, {}, ""},
                              TCall{"GET", kEcho, "SessionId=" + id, {}, ""},
                              // The query parameter takes precedence over the Pragma.
                              TCall{"GET", kEcho, "sessionid=" + id, {{"Pragma", "dssession=123"}}, ""}}) {
        TReply reply = Dispatch(module, call);
        EXPECT_EQ(reply.Status, 200) << call.Query << reply.Body;
        EXPECT_EQ(SessionOf(reply), id);
    }
    EXPECT_EQ(static_cast<int>(module.AuthProtocols.size()), checks); // not authenticated again
}

TEST(SessionTest, UnknownIdentifierIsExpiredAndRunsNothing) {
    TTestModule module;
    const std::string id = SessionOf(Open(module));
    const int created = TFake::Created;
    ExpectExpired(Dispatch(module, {"GET", kEcho, "", {{"Pragma", "dssession=12345"}}, ""}));
    // Credentials do not rescue a bad identifier, and the query wins over a good Pragma.
    ExpectExpired(Dispatch(module, {"GET", kEcho, "SID=1", {{"Pragma", "dssession=" + id}}, ""}));
    ExpectExpired(Dispatch(module, {"GET", kEcho, "SID=1", Credentials(), ""}));
    EXPECT_EQ(TFake::Created, created);
}

TEST(SessionTest, SessionsAreSharedByModuleInstances) {
    TTestModule first;
    TTestModule second;
    const std::string id = SessionOf(Open(first));
    EXPECT_EQ(Dispatch(second, {"GET", kEcho, "SID=" + id, {}, ""}).Status, 200);
}

// A clock the test moves by hand; installed on a store, removed again by the destructor.
class TManualClock {
public:
    explicit TManualClock(Datasnap::TDSSessionManager& store) : store_(store) {
        store_.SetClock([this] { return now_; });
    }
    ~TManualClock() { store_.SetClock({}); }
    void Advance(std::chrono::milliseconds by) { now_ += by; }

private:
    Datasnap::TDSSessionManager& store_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST(SessionTest, ExpiresAfterIdleTimeAndEachRequestRestartsIt) {
    TTestModule module;
    TManualClock clock(Datasnap::TDSSessionManager::GetInstance());
    module.Dispatcher.SessionTimeout = 300ms;
    TReply opened = Open(module);
    const std::string id = SessionOf(opened);
    EXPECT_EQ(opened.Header("Pragma"), "dssession=" + id + ",dssessionexpires=300");
    for (int i = 0; i < 3; ++i) { // 897 ms in all, never 300 ms idle
        clock.Advance(299ms);
        EXPECT_EQ(Dispatch(module, {"GET", kEcho, "SID=" + id, {}, ""}).Status, 200) << i;
    }
    clock.Advance(300ms);
    ExpectExpired(Dispatch(module, {"GET", kEcho, "SID=" + id, {}, ""}));
}

// Callers that send credentials on every call and never present their session: the store
// stays at its capacity, and the least recently used session answers like an expired one.
TEST(SessionTest, CallsWithoutSessionReuseKeepTheStoreAtItsCapacity) {
    TTestModule module;
    Datasnap::TDSSessionManager& store = Datasnap::TDSSessionManager::GetInstance();
    store.TerminateAllSessions();
    const std::size_t capacity = store.Capacity();
    store.SetCapacity(50);
    const std::string first = SessionOf(Open(module));
    const std::string kept = SessionOf(Open(module));
    for (int i = 0; i < 200; ++i) {
        if (i % 10 == 0) EXPECT_EQ(Dispatch(module, {"GET", kEcho, "SID=" + kept, {}, ""}).Status, 200);
        Open(module);
    }
    EXPECT_EQ(store.SessionCount(), 50u);
    ExpectExpired(Dispatch(module, {"GET", kEcho, "SID=" + first, {}, ""}));
    EXPECT_EQ(Dispatch(module, {"GET", kEcho, "SID=" + kept, {}, ""}).Status, 200) << "recently used";
    store.SetCapacity(capacity);
    store.TerminateAllSessions();
}

TEST(SessionTest, CloseSessionEndsTheCallersSession) {
    TTestModule module;
    const std::string id = SessionOf(Open(module));
    for (std::string path : {"/ds_manager/rest/CloseSession/", "/ds_manager/rest/CloseSession"}) {
        const std::string other = SessionOf(Open(module));
        TReply closed = Dispatch(module, {"GET", path, "SID=" + other, {}, ""});
        EXPECT_EQ(closed.Status, 200);
        EXPECT_EQ(closed.Json, boost::json::parse(R"({"result":[true]})"));
        ExpectExpired(Dispatch(module, {"GET", kEcho, "SID=" + other, {}, ""}));
    }
    EXPECT_EQ(Dispatch(module, {"GET", kEcho, "SID=" + id, {}, ""}).Status, 200);
}

TEST(SessionTest, TerminateAllSessionsEndsEverySession) {
    TTestModule module;
    const std::string a = SessionOf(Open(module));
    const std::string b = SessionOf(Open(module));
    ASSERT_NE(Datasnap::TDSSessionManager::Instance(), nullptr);
    Datasnap::TDSSessionManager::Instance()->TerminateAllSessions();
    ExpectExpired(Dispatch(module, {"GET", kEcho, "SID=" + a, {}, ""}));
    ExpectExpired(Dispatch(module, {"GET", kEcho, "SID=" + b, {}, ""}));
}

// The store on its own, with a clock moved by hand.
class SessionStoreTest : public ::testing::Test {
protected:
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    Datasnap::TDSSessionManager store{3, [this] { return now; }};

    std::string Create(std::chrono::milliseconds timeout = 1000ms) {
        return store.CreateSession("admin", timeout)->Id();
    }
    bool Open(const std::string& id) { return store.FindSession(id) != nullptr; }
};

TEST_F(SessionStoreTest, ExpiresAfterItsOwnTimeoutEachLookupRestartingIt) {
    const std::string shortLived = Create(100ms);
    const std::string longLived = Create(1000ms);
    now += 99ms;
    EXPECT_TRUE(Open(shortLived));
    now += 99ms;
    EXPECT_TRUE(Open(shortLived)) << "the lookup 99 ms ago restarted its time";
    now += 100ms;
    EXPECT_FALSE(Open(shortLived));
    EXPECT_EQ(store.SessionCount(), 1u);
    now += 701ms; // 999 ms after its creation
    EXPECT_TRUE(Open(longLived));
    now += 1000ms;
    EXPECT_EQ(store.SessionCount(), 0u);
    EXPECT_FALSE(Open(longLived));
}

TEST_F(SessionStoreTest, EndsAtItsLifetimeHoweverOftenItIsUsed) {
    store.SetLifetime(1000ms);
    const std::string id = Create(300ms);
    for (int i = 0; i < 4; ++i) {
        now += 249ms;
        EXPECT_TRUE(Open(id)) << i;
    }
    now += 4ms; // 1000 ms after its login, used 4 ms ago
    EXPECT_FALSE(Open(id));
    EXPECT_EQ(store.SessionCount(), 0u);
    EXPECT_EQ(Datasnap::TDSSessionManager::DefaultLifetime, std::chrono::hours(12));
}

TEST_F(SessionStoreTest, SessionOpenedOverHttpsIsUnknownOverPlainHttp) {
    const std::string secure = store.CreateSession("admin", 1000ms, true)->Id();
    const std::string plain = Create();
    EXPECT_EQ(store.FindSession(secure, false), nullptr);
    EXPECT_NE(store.FindSession(secure, true), nullptr);
    EXPECT_NE(store.FindSession(plain, false), nullptr);
    EXPECT_NE(store.FindSession(plain, true), nullptr);
    EXPECT_EQ(store.SessionCount(), 2u) << "a refusal over plain HTTP does not end it";
}

TEST_F(SessionStoreTest, FullStoreDropsTheLeastRecentlyUsed) {
    const std::string a = Create();
    now += 1ms;
    const std::string b = Create(5000ms);
    now += 1ms;
    const std::string c = Create();
    now += 1ms;
    EXPECT_TRUE(Open(a)); // b is now the least recently used, though it expires last
    now += 1ms;
    const std::string d = Create();
    EXPECT_EQ(store.SessionCount(), 3u);
    EXPECT_FALSE(Open(b));
    for (const std::string& id : {a, c, d}) {
        now += 1ms;
        EXPECT_TRUE(Open(id)) << id;
    }

    store.SetCapacity(1); // d was used last
    EXPECT_EQ(store.SessionCount(), 1u);
    EXPECT_TRUE(Open(d));
}

TEST_F(SessionStoreTest, ExpiredSessionsMakeRoomBeforeAnyLiveOneIsDropped) {
    const std::string a = Create(10ms);
    const std::string b = Create(10ms);
    const std::string live = Create(1000ms);
    now += 10ms;
    const std::string d = Create();
    const std::string e = Create();
    EXPECT_TRUE(Open(live));
    EXPECT_TRUE(Open(d));
    EXPECT_TRUE(Open(e));
    EXPECT_FALSE(Open(a));
}

TEST_F(SessionStoreTest, SessionHeldByARequestOutlivesItsEnd) {
    std::shared_ptr<Datasnap::TDSSession> held = store.CreateSession("admin", 1000ms);
    EXPECT_TRUE(store.CloseSession(held->Id()));
    EXPECT_FALSE(store.CloseSession(held->Id()));
    std::lock_guard guard(held->Lock); // still a whole session
    held->Tunnel.Out = "bytes";
    EXPECT_FALSE(Open(held->Id()));
}

TEST_F(SessionStoreTest, ManyThreadsCreatingAndFindingKeepTheBound) {
    store.SetCapacity(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto s = store.CreateSession("admin", 1000ms);
                store.FindSession(s->Id()); // others may have dropped it for room meanwhile
                store.CloseSession(i % 3 == 0 ? s->Id() : "0");
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(store.SessionCount(), 64u);
}

TEST(SessionIdTest, RandomDecimalNumbersOfAtLeast128Bits) {
    std::set<std::string> ids;
    std::size_t longest = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string id = Datasnap::NewSessionId();
        ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
        ASSERT_LE(id.size(), 39u); // 2^128 has 39 digits
        longest = std::max(longest, id.size());
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 2000u);
    EXPECT_GE(longest, 37u); // not a small counter
}

TEST(SessionIdTest, ConfiguredTimeoutComesFromEnvironment) {
    ::unsetenv("QUARN_SESSION_TIMEOUT_MS");
    EXPECT_EQ(Datasnap::ConfiguredSessionTimeout(), Datasnap::DefaultSessionTimeout);
    ::setenv("QUARN_SESSION_TIMEOUT_MS", "2500", 1);
    EXPECT_EQ(Datasnap::ConfiguredSessionTimeout(), 2500ms);
    ::setenv("QUARN_SESSION_TIMEOUT_MS", "-4", 1);
    EXPECT_EQ(Datasnap::ConfiguredSessionTimeout(), Datasnap::DefaultSessionTimeout);
    ::unsetenv("QUARN_SESSION_TIMEOUT_MS");
}

} // namespace
} // namespace RpcTest
