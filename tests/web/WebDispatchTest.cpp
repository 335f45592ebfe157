// Request dispatch on a web module and the pool of the web request handler, without sockets.
#include "Web.h"

#include "TestGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace Web;
using WebTest::Gate;

// Drives dispatch with request and response objects filled in by hand, in three layers. First come
// mask matching and the lookups on requests and responses. Then a small module with two actions
// and one dispatcher shows who gets a request and what happens when a handler declines or throws.
// Last, the request handler creates modules through a factory, lends them to requests and keeps or
// frees them; there a shared gate holds requests inside their modules so that the counts can be
// read while they run. Case structs such as this one are rows for the parameterised tests.
struct MaskCase {
    const char* path;
    const char* mask;
    bool matches;
};

class MatchesMaskTest : public testing::TestWithParam<MaskCase> {};

TEST_P(MatchesMaskTest, MatchesAsWildcardWithoutRegardToCase) {
    const MaskCase& c = GetParam();
    EXPECT_EQ(MatchesMask(c.path, c.mask), c.matches) << c.path << " ~ " << c.mask;
}

INSTANTIATE_TEST_SUITE_P(Masks, MatchesMaskTest,
                         testing::Values(MaskCase{"/ds_manager/rest/x", "/ds_manager/*", true},
                                         MaskCase{"/DS_MANAGER/rest/x", "/ds_manager/*", true},
                                         MaskCase{"/ds_manager/", "/ds_manager/*", true},
                                         MaskCase{"/ds_manager", "/ds_manager/*", false},
                                         MaskCase{"/ds_managerX/y", "/ds_manager/*", false},
                                         MaskCase{"/anything/at/all", "/*", true},
                                         MaskCase{"/", "/*", true},
                                         MaskCase{"", "/*", false},
                                         MaskCase{"/a", "/?", true},
                                         MaskCase{"/ab", "/?", false},
                                         MaskCase{"/a/b/c", "/*/c", true},
                                         MaskCase{"/a/b/cd", "/*/c", false},
                                         MaskCase{"/", "/", true},
                                         MaskCase{"/x", "/", false}));

TEST(MatchesMaskTest, ManyStarsOnALongPathStayFast) {
    // The path holds no 'b', so the match must fail, but a matcher that retried every placement of
    // the nine stars would practically never finish. No time is measured; a slow matcher shows as
    // a test that hangs.
    const std::string path(20000, 'a');
    EXPECT_FALSE(MatchesMask(path, "*a*a*a*a*a*a*a*a*b"));
}

TEST(WebRequestTest, FieldsAndQueryParametersIgnoreCase) {
    TWebRequest request;
    // Two fields whose names differ only in case: the lookup returns the first.
    request.Headers = {{"Pragma", "dssession=1"}, {"pragma", "second"}};
    request.Query = "a=1&SessionID=ab%2Bc+d&flag&empty=";
    EXPECT_EQ(request.GetFieldByName("PRAGMA"), "dssession=1");
    EXPECT_EQ(request.GetFieldByName("Missing"), "");
    // An encoded plus stays a plus while a bare one becomes a space, so "ab%2Bc+d" gives "ab+c d".
    // Decoding the percent signs first and replacing pluses afterwards would lose that difference.
    EXPECT_EQ(request.QueryField("sessionid"), std::optional<std::string>("ab+c d"));
    EXPECT_EQ(request.QueryField("flag"), std::optional<std::string>(""));
    EXPECT_EQ(request.QueryField("empty"), std::optional<std::string>(""));
    // Only an absent parameter gives nullopt; one without a value, such as flag, still counts as
    // present. GetFieldByName makes no such distinction for headers.
    EXPECT_EQ(request.QueryField("none"), std::nullopt);
}

TEST(WebResponseTest, SetCustomHeaderReplacesSameName) {
    TWebResponse response;
    response.SetCustomHeader("Pragma", "a");
    response.SetCustomHeader("pragma", "b");
    response.SetCustomHeader("X-Other", "c");
    // The second call overwrites the first entry in place, so three calls leave two headers and
    // "b" sits at index 0.
    ASSERT_EQ(response.CustomHeaders.size(), 2u);
    EXPECT_EQ(response.CustomHeaders[0].second, "b");
}

// A dispatcher that takes its mask and records what it got.
class RecordingDispatcher : public IWebDispatch {
public:
    RecordingDispatcher(std::string mask, bool handles) : mask_(std::move(mask)), handles_(handles) {}
    std::string WebDispatchPathInfo() const override { return mask_; }
    // Counts the call even when it declines, so a test can tell "asked and declined" from "not
    // asked". A declining dispatcher leaves the response untouched.
    bool DispatchRequest(TWebRequest&, TWebResponse& response) override {
        ++calls;
        if (handles_) response.Content = "dispatcher";
        return handles_;
    }
    int calls = 0;

private:
    std::string mask_;
    bool handles_;
};

// A module with a default action on "/", a plain action on "/plain" and one dispatcher.
class TestModule : public TWebModule {
public:
    // The mask has no leading slash, yet paths such as "/ctx/rest/x" are expected to match it, so
    // the module has to allow for the slash.
    explicit TestModule(std::string mask = "ctx/*", bool dispatcherHandles = true)
        : dispatcher(std::move(mask), dispatcherHandles) {
        TWebActionItem fallback;
        fallback.Name = "DefaultAction";
        fallback.Default = true;
        fallback.PathInfo = "/";
        // Captures this, so a module must stay where it was built: the action in a copy would
        // still read the first object's flag.
        fallback.OnAction = [this](TWebActionItem&, TWebRequest&, TWebResponse& response, bool&) {
            // The markup in the message lets a test check that the error page escapes it.
            if (defaultThrows) throw std::runtime_error("broken <script>");
            response.Content = "default";
        };
        // The default action is added first on purpose of order: "/plain" and the dispatcher's
        // paths must still win over it.
        Actions.push_back(fallback);
        TWebActionItem plain;
        plain.Name = "Plain";
        plain.PathInfo = "/plain";
        plain.OnAction = [](TWebActionItem&, TWebRequest&, TWebResponse& response, bool&) { response.Content = "plain"; };
        Actions.push_back(plain);
        // Registered by address; the dispatcher is a member, so it is there for as long as
        // requests can be dispatched.
        RegisterDispatcher(&dispatcher);
    }
    RecordingDispatcher dispatcher;
    // Read when the action runs, so it can be set after construction.
    bool defaultThrows = false;
};

struct DispatchCase {
    const char* path;
    const char* method;
    const char* content;
};

class DispatchOrderTest : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchOrderTest, ActionsThenDispatchersThenDefault) {
    const DispatchCase& c = GetParam();
    TestModule module;
    TWebRequest request;
    request.Method = c.method;
    request.RawPathInfo = c.path;
    TWebResponse response;
    module.DispatchRequest(request, response);
    EXPECT_EQ(response.Content, c.content) << c.method << " " << c.path;
    // Falling through to the default is an ordinary answer, not a 404.
    EXPECT_EQ(response.StatusCode, 200);
}

// Neither action restricts the method, so DELETE on "/" and POST on "/plain" are served. "/ctx"
// and "/ctxother/x" go to the default because the mask demands a slash right after "ctx".
INSTANTIATE_TEST_SUITE_P(Paths, DispatchOrderTest,
                         testing::Values(DispatchCase{"/", "GET", "default"}, DispatchCase{"", "GET", "default"},
                                         DispatchCase{"/", "DELETE", "default"}, DispatchCase{"/plain", "POST", "plain"},
                                         DispatchCase{"/ctx/rest/x", "GET", "dispatcher"},
                                         DispatchCase{"/CTX/rest/x", "PUT", "dispatcher"},
                                         DispatchCase{"/ctx", "GET", "default"},
                                         DispatchCase{"/ctxother/x", "GET", "default"},
                                         DispatchCase{"/index.html", "GET", "default"},
                                         DispatchCase{"/a/b/c", "OPTIONS", "default"}));

TEST(DispatchTest, DispatcherThatDeclinesLeavesTheRequestToTheDefault) {
    TestModule module("ctx/*", false);
    TWebRequest request;
    request.RawPathInfo = "/ctx/x";
    TWebResponse response;
    module.DispatchRequest(request, response);
    // Asked exactly once; declining does not lead to a second try.
    EXPECT_EQ(module.dispatcher.calls, 1);
    EXPECT_EQ(response.Content, "default");
}

TEST(DispatchTest, AlreadySentResponseIsLeftAlone) {
    TestModule module;
    TWebRequest request;
    request.RawPathInfo = "/";
    TWebResponse response;
    response.Content = "sent before";
    // Marks the response as sent. Without a check for that in the dispatch, the default action
    // would replace the content with "default".
    response.SendResponse();
    module.DispatchRequest(request, response);
    EXPECT_EQ(response.Content, "sent before");
}

TEST(DispatchTest, FailureBecomesTheModulesOwnPageWithStatus500) {
    TestModule module;
    module.defaultThrows = true;
    TWebRequest request;
    // This path matches neither "/plain" nor the dispatcher's mask, so it ends at the default
    // action, which throws. Its markup must come out escaped, like that of the message.
    request.RawPathInfo = "/x<b>";
    TWebResponse response;
    // The exception stays inside: the module turns it into a page and sends that itself, so the
    // caller sees no throw.
    module.DispatchRequest(request, response);
    EXPECT_EQ(response.StatusCode, 500);
    EXPECT_EQ(response.ContentType, "text/html; charset=utf-8");
    EXPECT_TRUE(response.Sent());
    EXPECT_NE(response.Content.find("<h1>Internal Application Error</h1>"), std::string::npos);
    EXPECT_NE(response.Content.find("<p>broken &lt;script&gt;</p>"), std::string::npos);
    EXPECT_NE(response.Content.find("<hr width=\"100%\">"), std::string::npos);
    EXPECT_NE(response.Content.find("<i>/x&lt;b&gt;</i>"), std::string::npos);
}

// --- the pool ------------------------------------------------------------------------------

class GateModule : public TWebModule {
public:
    // The action keeps a reference to the gate, so the gate must outlive every module, idle ones
    // in the pool included.
    explicit GateModule(Gate& gate) {
        TWebActionItem action;
        action.Default = true;
        action.PathInfo = "/";
        action.OnAction = [&gate](TWebActionItem&, TWebRequest&, TWebResponse& response, bool&) {
            gate.Pass();
            response.Content = "ok";
        };
        Actions.push_back(action);
    }
};

TEST(WebRequestHandlerTest, ThirtyThirdConcurrentRequestFailsAndInstancesAreReused) {
    Gate gate;
    TWebRequestHandler handler;
    handler.WebModuleClass = [&gate] { return std::make_unique<GateModule>(gate); };

    std::vector<std::future<std::string>> running;
    for (int i = 0; i < 32; ++i) {
        // The async policy is required: a deferred task would not start before get(), and the gate
        // would wait in vain for 32 arrivals.
        running.push_back(std::async(std::launch::async, [&handler] {
            TWebRequest request;
            request.RawPathInfo = "/";
            TWebResponse response;
            handler.HandleRequest(request, response);
            EXPECT_TRUE(response.Sent());
            return response.Content;
        }));
    }
    // All 32 must be held at the gate before the next request is tried, or it could find a free
    // slot.
    gate.WaitForWaiting(32);
    EXPECT_EQ(handler.ActiveCount(), 32u);

    TWebRequest request;
    TWebResponse response;
    // With no limit set by this test, the 33rd request is refused at once on the calling thread.
    // Were it admitted, it would block at the closed gate.
    EXPECT_THROW(handler.HandleRequest(request, response), EWebTooManyConnections);

    gate.Open();
    // Each get() waits for its request to end, so the counts below are settled.
    for (auto& f : running) EXPECT_EQ(f.get(), "ok");
    EXPECT_EQ(handler.ActiveCount(), 0u);
    EXPECT_EQ(handler.InactiveCount(), 32u);
    EXPECT_EQ(handler.CreatedCount(), 32u);

    // Idle instances are taken before new ones are made.
    for (int i = 0; i < 5; ++i) {
        // The gate stays open, so these requests pass straight through, one after another.
        TWebRequest again;
        TWebResponse reply;
        handler.HandleRequest(again, reply);
    }
    EXPECT_EQ(handler.CreatedCount(), 32u);

    handler.FreeModules();
    EXPECT_EQ(handler.InactiveCount(), 0u);
}

TEST(WebRequestHandlerTest, FailingModuleCreationGivesTheSlotBack) {
    TWebRequestHandler handler;
    // With a single slot, one that leaked in the failed attempt would make the second request fail
    // with EWebTooManyConnections.
    handler.MaxConnections = 1;
    // Captured by reference, so clearing it later changes what the same factory does.
    bool fail = true;
    handler.WebModuleClass = [&]() -> std::unique_ptr<TWebModule> {
        if (fail) throw std::runtime_error("cannot create");
        return std::make_unique<TestModule>();
    };
    TWebRequest request;
    request.RawPathInfo = "/";
    TWebResponse response;
    EXPECT_THROW(handler.HandleRequest(request, response), std::runtime_error);
    EXPECT_EQ(handler.ActiveCount(), 0u);
    fail = false;
    // Reuses the response of the failed attempt, which works only because that attempt left it
    // unsent.
    handler.HandleRequest(request, response);
    EXPECT_EQ(response.Content, "default");
    // A creation that throws is not counted.
    EXPECT_EQ(handler.CreatedCount(), 1u);
}

TEST(WebRequestHandlerTest, WithoutCachingEveryInstanceIsFreedAfterItsRequest) {
    TWebRequestHandler handler;
    handler.CacheConnections = false;
    handler.WebModuleClass = [] { return std::make_unique<TestModule>(); };
    for (int i = 0; i < 3; ++i) {
        TWebRequest request;
        TWebResponse response;
        handler.HandleRequest(request, response);
    }
    EXPECT_EQ(handler.InactiveCount(), 0u);
    // The requests run one after another, so a caching handler would have needed just one
    // instance.
    EXPECT_EQ(handler.CreatedCount(), 3u);
}

} // namespace
