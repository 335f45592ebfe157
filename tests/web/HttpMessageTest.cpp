// The conversions between HTTP messages and web requests and responses, without sockets.
#include "HttpMessage.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace Web;
namespace http = boost::beast::http;

std::optional<std::string> Field(const http::response<http::string_body>& reply, std::string_view name) {
    const auto it = reply.find(name);
    if (it == reply.end()) return std::nullopt;
    return std::string(it->value());
}

TEST(HttpMessageTest, RequestSplitsTheTargetAndKeepsFieldsInOrder) {
    const struct {
        const char* target;
        const char* path;
        const char* query;
    } cases[] = {
        {"/", "/", ""},
        {"/a/b%20c?x=1&y=2", "/a/b%20c", "x=1&y=2"},
        {"/a?", "/a", ""},
        {"/a?b?c", "/a", "b?c"},
    };
    for (const auto& c : cases) {
        http::request<http::string_body> message{http::verb::patch, c.target, 11};
        message.insert("X-One", "1");
        message.insert("x-two", "2");
        message.insert("X-Three", "3");
        message.body() = "abc";
        const TWebRequest request = ToWebRequest(std::move(message));
        EXPECT_EQ(request.Method, "PATCH");
        EXPECT_EQ(request.RawPathInfo, c.path) << c.target;
        EXPECT_EQ(request.Query, c.query) << c.target;
        ASSERT_EQ(request.Headers.size(), 3u);
        EXPECT_EQ(request.Headers[1], (std::pair<std::string, std::string>{"x-two", "2"}));
        EXPECT_EQ(request.Headers[2].second, "3");
        EXPECT_EQ(request.Content, "abc");
    }
}

TEST(HttpMessageTest, ResponseStatusOutsideThreeDigitsBecomes500) {
    const std::pair<int, unsigned> cases[] = {{200, 200}, {100, 100}, {999, 999}, {99, 500},
                                              {1000, 500}, {0, 500}, {-200, 500}};
    for (const auto& [given, sent] : cases) {
        TWebResponse response;
        response.StatusCode = given;
        EXPECT_EQ(ToHttpResponse(std::move(response), 11, false).result_int(), sent) << given;
    }
}

TEST(HttpMessageTest, ResponseHeadersCannotBeSplitOrOverrideTheFraming) {
    const struct {
        const char* name;
        const char* value;
        const char* field;                 // the field name to look for
        std::optional<std::string> sent;   // its value, or none when dropped
    } cases[] = {
        {"X-Note", "plain", "X-Note", "plain"},
        {"X-Note", "a\r\nInjected: 1", "X-Note", "aInjected: 1"},
        {"X-Tab", "a\tb\x7F\x01", "X-Tab", "a\tb"},
        {"X-Bad\r\nName", "v", "X-BadName", "v"},
        {"Content-Length", "1", "X-None", std::nullopt},
        {"connection", "keep-alive", "X-None", std::nullopt},
        {"a:b", "v", "a", std::nullopt},
        {"\r\n", "v", "X-None", std::nullopt},
    };
    for (const auto& c : cases) {
        TWebResponse response;
        response.Content = "hello";
        response.SetCustomHeader(c.name, c.value);
        const auto reply = ToHttpResponse(std::move(response), 11, false);
        EXPECT_EQ(Field(reply, c.field), c.sent) << c.name;
        EXPECT_EQ(Field(reply, "Content-Length"), "5") << c.name;
        EXPECT_EQ(Field(reply, "Connection"), "close") << c.name;
        EXPECT_EQ(Field(reply, "Injected"), std::nullopt);
    }
}

TEST(HttpMessageTest, ResponseReasonAndContentTypeLoseControlCharacters) {
    TWebResponse response;
    response.StatusCode = 201;
    response.ReasonString = "Made\r\nX: 1";
    response.ContentType = "application/json\n";
    const auto reply = ToHttpResponse(std::move(response), 11, false);
    EXPECT_EQ(reply.reason(), "MadeX: 1");
    EXPECT_EQ(Field(reply, "Content-Type"), "application/json");

    const auto plain = ToHttpResponse(TWebResponse(), 11, false);
    EXPECT_EQ(Field(plain, "Content-Type"), kDefaultContentType);
}

TEST(HttpMessageTest, HeadGetsTheLengthWithoutTheBodyAndHttp10GetsHttp10) {
    const struct {
        unsigned version;
        bool head;
        unsigned sentVersion;
        const char* body;
    } cases[] = {{11, false, 11, "twelve bytes"}, {11, true, 11, ""}, {10, false, 10, "twelve bytes"},
                 {10, true, 10, ""}, {20, false, 11, "twelve bytes"}};
    for (const auto& c : cases) {
        TWebResponse response;
        response.Content = "twelve bytes";
        const auto reply = ToHttpResponse(std::move(response), c.version, c.head);
        EXPECT_EQ(reply.version(), c.sentVersion);
        EXPECT_EQ(Field(reply, "Content-Length"), "12");
        EXPECT_EQ(reply.body(), c.body);
    }
}

} // namespace
