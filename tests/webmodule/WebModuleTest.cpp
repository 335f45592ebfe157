// TWebModule1 in-process: construction from PathInfo, the credential check, error logging and
// the default page, with plain request and response objects.
#include "LoggerProConfig.h"
#include "Utils.LicManSettings.h"
#include "WebModuleUnit1.h"
#include "Text.h"
#include "WebConsole.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <zlib.h>

namespace {

namespace Settings = Utils::LicManSettings;
using WebModuleUnit1::TWebModule1;

struct TLine {
    LoggerPro::TLogType Level;
    std::string Message;
    std::string Tag;
};

class TRecordingWriter : public LoggerPro::ILogWriter {
public:
    void Log(LoggerPro::TLogType level, std::string_view message, std::string_view tag) override {
        std::lock_guard guard(lock);
        lines.push_back({level, std::string(message), std::string(tag)});
    }
    std::mutex lock;
    std::vector<TLine> lines;
};

// Fails every line, as a writer whose queue stays full does.
class TFailingWriter : public LoggerPro::ILogWriter {
public:
    void Log(LoggerPro::TLogType, std::string_view, std::string_view) override {
        throw LoggerPro::ELogQueueFull("queue full");
    }
};

// Settings values and the log writer of one test, restored afterwards.
class WebModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = {Settings::ServerUser, Settings::ServerPassword, Settings::PathInfo, Settings::DataBaseName};
        savedConsole_ = Settings::Console;
        Settings::Console = 1;
        Settings::ServerUser = "admin";
        Settings::ServerPassword = "Pa55:word";
        Settings::PathInfo = "ds_manager/";
        std::string folder = (std::filesystem::temp_directory_path() / "quarn-webmodule-XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        folder_ = folder;
        Settings::DataBaseName = (folder_ / "missing.sdb").string(); // created empty: no tables
        previous_ = LoggerProConfig::ReplaceLogWriter(recorder);
    }
    void TearDown() override {
        LoggerProConfig::ReplaceLogWriter(previous_);
        std::filesystem::remove_all(folder_);
        Settings::ServerUser = saved_[0];
        Settings::ServerPassword = saved_[1];
        Settings::PathInfo = saved_[2];
        Settings::DataBaseName = saved_[3];
        Settings::Console = savedConsole_;
    }

    static Web::TWebResponse Get(TWebModule1& module, std::string path, Web::THeaderList headers = {},
                                 std::string method = "GET") {
        Web::TWebRequest request;
        request.Method = std::move(method);
        request.RawPathInfo = std::move(path);
        request.Headers = std::move(headers);
        Web::TWebResponse response;
        module.DispatchRequest(request, response);
        return response;
    }

    std::shared_ptr<TRecordingWriter> recorder = std::make_shared<TRecordingWriter>();

private:
    std::vector<std::string> saved_;
    std::int32_t savedConsole_ = 1;
    std::filesystem::path folder_;
    std::shared_ptr<LoggerPro::ILogWriter> previous_;
};

TEST_F(WebModuleTest, CreateTakesContextAndMaskFromPathInfoUnchecked) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"ds_manager/", "ds_manager", "ds_manager/*"},
        {"", "", "*"},
        {"ds_manager", "ds_manager", "ds_manager*"},
        {"/x/y/", "/x/y", "/x/y/*"},
    };
    for (const auto& [pathInfo, context, mask] : cases) {
        Settings::PathInfo = pathInfo;
        TWebModule1 module;
        EXPECT_EQ(module.DSHTTPWebDispatcher1.DSContext(), context) << pathInfo;
        EXPECT_EQ(module.DSHTTPWebDispatcher1.WebDispatch.PathInfo, mask) << pathInfo;
        EXPECT_TRUE(module.DSServer1.Started());
        EXPECT_EQ(module.DSServerClass1.LifeCycle, Datasnap::TDSLifeCycle::Invocation);
        EXPECT_EQ(module.DSServerClass1.GetClass()->Name, "TServerMethods1");
    }
}

TEST_F(WebModuleTest, UserAuthenticateIsExactAndRefusesAnEmptyConfiguredUserOrPassword) {
    struct Case {
        std::string serverUser, serverPassword, user, password;
        bool valid;
    };
    const std::vector<Case> cases{
        {"admin", "Pa55:word", "admin", "Pa55:word", true},
        {"admin", "Pa55:word", "Admin", "Pa55:word", false},
        {"admin", "Pa55:word", "admin", "pa55:word", false},
        {"admin", "Pa55:word", "admin ", "Pa55:word", false},
        {"admin", "Pa55:word", "admin", "Pa55:word ", false},
        {"admin", "Pa55:word", "", "", false},
        // No configured user or password: no login at all, not even with empty strings.
        {"admin", "", "admin", "", false},
        {"admin", "", "admin", "x", false},
        {"", "", "", "", false},
        {"", "x", "", "x", false},
    };
    for (const Case& c : cases) {
        Settings::ServerUser = c.serverUser;
        Settings::ServerPassword = c.serverPassword;
        TWebModule1 module;
        std::vector<std::string> roles;
        bool valid = !c.valid;
        module.DSAuthenticationManager1UserAuthenticate(module.DSAuthenticationManager1, "datasnap", "rest", c.user,
                                                        c.password, valid, roles);
        EXPECT_EQ(valid, c.valid) << c.serverUser << "/" << c.user << "/" << c.password;
        // The one user of the settings is an administrator.
        EXPECT_EQ(roles, c.valid ? std::vector<std::string>{"administrator"} : std::vector<std::string>{});
    }
}

TEST_F(WebModuleTest, LoginPolicyNoticeOnlyWithoutUserOrPassword) {
    EXPECT_EQ(WebModuleUnit1::LoginPolicyNotice(), "");
    Settings::ServerPassword = "";
    EXPECT_EQ(WebModuleUnit1::LoginPolicyNotice().rfind("ServerPassword is empty", 0), 0u);
    Settings::ServerUser = "";
    EXPECT_EQ(WebModuleUnit1::LoginPolicyNotice().rfind("ServerUser is empty", 0), 0u);
    EXPECT_NE(WebModuleUnit1::LoginPolicyNotice().find("every login is refused"), std::string::npos);
}

TEST_F(WebModuleTest, ServerErrorIsLoggedOnceWithTagAndTheCallerGetsTheErrorForm) {
    TWebModule1 module;
    Web::TWebResponse response = Get(module, "/ds_manager/rest/TServerMethods1/GetLicenses",
                                     {{"Authorization", "Basic YWRtaW46UGE1NTp3b3Jk"}}); // admin:Pa55:word
    EXPECT_EQ(response.StatusCode, 500);
    EXPECT_EQ(response.Content, R"({"error":"no such table: License"})");

    std::vector<TLine> errors;
    for (const TLine& line : recorder->lines)
        if (line.Message.rfind("DSServer1Error: ", 0) == 0) errors.push_back(line);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Message, "DSServer1Error: no such table: License");
    EXPECT_EQ(errors[0].Tag, "TWebModule1");
    EXPECT_EQ(errors[0].Level, LoggerPro::TLogType::Error);
}

TEST_F(WebModuleTest, FailingLogWriterDoesNotChangeTheReply) {
    TWebModule1 module;
    const Web::THeaderList auth{{"Authorization", "Basic YWRtaW46UGE1NTp3b3Jk"}};
    Web::TWebResponse logged = Get(module, "/ds_manager/rest/TServerMethods1/GetLicenses", auth);
    LoggerProConfig::ReplaceLogWriter(std::make_shared<TFailingWriter>());
    Web::TWebResponse failing = Get(module, "/ds_manager/rest/TServerMethods1/GetLicenses", auth);
    EXPECT_EQ(failing.StatusCode, logged.StatusCode);
    EXPECT_EQ(failing.Content, logged.Content);
    EXPECT_EQ(failing.ContentType, logged.ContentType);

    const std::runtime_error direct("direct");
    Datasnap::TDSErrorEventObject event{direct};
    EXPECT_NO_THROW(module.DSServer1Error(event));
}

TEST_F(WebModuleTest, DefaultPageForRootAndForeignPaths) {
    TWebModule1 module;
    for (const char* path : {"/", "", "/index.html", "/ds_manager", "/ds_managerx/rest/x"}) {
        Web::TWebResponse response = Get(module, path);
        EXPECT_EQ(response.StatusCode, 200) << path;
        EXPECT_EQ(response.Content,
                  "<html><heading/><body>Quarnsuite REST SERVER License Manager PLATFORM</body></html>")
            << path;
        EXPECT_EQ(response.ContentType, "") << path; // the server sends text/html; charset=utf-8
    }
    EXPECT_TRUE(recorder->lines.empty());
}

// The browser console: its files under "/<context>console/" with the page's security headers;
// paths beside it and the whole console switched off answer as every other path under the
// context.
std::string Header(const Web::TWebResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.CustomHeaders)
        if (Text::SameText(key, name)) return value;
    return {};
}

TEST_F(WebModuleTest, ConsoleServesItsFilesWithSecurityHeaders) {
    struct Case {
        std::string pathInfo, path, contentType;
        std::string_view bodyStarts;
    };
    const std::vector<Case> cases{
        {"ds_manager/", "/ds_manager/console/", "text/html; charset=utf-8", "<!doctype html>"},
        {"ds_manager/", "/DS_Manager/Console/index.html", "text/html; charset=utf-8", "<!doctype html>"},
        // A module is carried without its comment lines (left empty, so line numbers hold).
        {"ds_manager/", "/ds_manager/console/app.js", "text/javascript; charset=utf-8", "import {"},
        {"ds_manager/", "/ds_manager/console/format.js", "text/javascript; charset=utf-8", "export const"},
        {"ds_manager/", "/ds_manager/console/console.css", "text/css; charset=utf-8", ":root"},
        {"", "/console/", "text/html; charset=utf-8", "<!doctype html>"},
    };
    for (const Case& c : cases) {
        Settings::PathInfo = c.pathInfo;
        TWebModule1 module;
        const Web::TWebResponse response = Get(module, c.path);
        EXPECT_EQ(response.StatusCode, 200) << c.path;
        EXPECT_EQ(response.ContentType, c.contentType) << c.path;
        const std::string_view body(response.Content);
        EXPECT_TRUE(body.substr(std::min(body.find_first_not_of("\n"), body.size())).starts_with(c.bodyStarts)) << c.path;
        const std::string policy = Header(response, "Content-Security-Policy");
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("http"), std::string::npos) << "no other host: " << policy;
        EXPECT_EQ(Header(response, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(Header(response, "Cache-Control"), "no-cache");
        EXPECT_FALSE(Header(response, "ETag").empty());
    }
}

TEST_F(WebModuleTest, ConsoleRevalidatesRedirectsAndRefuses) {
    TWebModule1 module;
    const Web::TWebResponse first = Get(module, "/ds_manager/console/app.js");
    const std::string etag = Header(first, "ETag");
    const Web::TWebResponse again = Get(module, "/ds_manager/console/app.js", {{"If-None-Match", "W/\"x\", " + etag}});
    EXPECT_EQ(again.StatusCode, 304);
    EXPECT_EQ(again.Content, "");
    EXPECT_EQ(Get(module, "/ds_manager/console/app.js", {{"If-None-Match", "\"other\""}}).StatusCode, 200);

    const Web::TWebResponse bare = Get(module, "/ds_manager/console");
    EXPECT_EQ(bare.StatusCode, 301);
    EXPECT_EQ(Header(bare, "Location"), "/ds_manager/console/");

    for (const char* path : {"/ds_manager/console/nothing.js", "/ds_manager/console/../WebModuleUnit1.cpp",
                             "/ds_manager/console/%61pp.js", "/ds_manager/console/app.js/",
                             "/ds_manager/console/package.json"}) {
        const Web::TWebResponse missing = Get(module, path);
        EXPECT_EQ(missing.StatusCode, 404) << path;
        EXPECT_EQ(Header(missing, "X-Content-Type-Options"), "nosniff") << path;
    }
    const Web::TWebResponse post = Get(module, "/ds_manager/console/", {}, "POST");
    EXPECT_EQ(post.StatusCode, 405);
    EXPECT_EQ(Header(post, "Allow"), "GET, HEAD");
}

// The gzip form of a file, to a browser that takes it: the same bytes once inflated, an entity
// tag of its own, and the plain form to every other request.
std::string Gunzipped(std::string_view packed) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

TEST_F(WebModuleTest, ConsoleSendsTheGzipFormToBrowsersThatTakeIt) {
    TWebModule1 module;
    for (const char* path : {"/ds_manager/console/", "/ds_manager/console/app.js", "/ds_manager/console/console.css"}) {
        const Web::TWebResponse plain = Get(module, path);
        const Web::TWebResponse packed = Get(module, path, {{"Accept-Encoding", "gzip, deflate, br"}});
        EXPECT_EQ(Header(plain, "Content-Encoding"), "") << path;
        EXPECT_EQ(Header(packed, "Content-Encoding"), "gzip") << path;
        EXPECT_EQ(Header(plain, "Vary"), "Accept-Encoding") << path;
        EXPECT_EQ(Header(packed, "Vary"), "Accept-Encoding") << path;
        EXPECT_LT(packed.Content.size(), plain.Content.size()) << path;
        EXPECT_EQ(Gunzipped(packed.Content), plain.Content) << path;
        EXPECT_EQ(packed.ContentType, plain.ContentType) << path;
        const std::string etag = Header(packed, "ETag");
        EXPECT_NE(etag, Header(plain, "ETag")) << path;
        EXPECT_EQ(Get(module, path, {{"Accept-Encoding", "gzip"}, {"If-None-Match", etag}}).StatusCode, 304) << path;
        EXPECT_EQ(Get(module, path, {{"If-None-Match", etag}}).StatusCode, 200) << path << ": the other form";
    }

    const std::vector<std::pair<std::string_view, bool>> cases{
        {"gzip", true},         {"GZIP", true},           {"x-gzip", true},          {"deflate, gzip;q=0.5", true},
        {"*", true},            {"br;q=1, *;q=0.1", true}, {"gzip;q=0", false},      {"gzip; q=0.000", false},
        {"*, gzip;q=0", false}, {"gzip;q=0, *", false},   {"*;q=0", false},          {"identity", false},
        {"", false},            {"deflate, br", false},   {"gzipped", false},        {"gzip;q=0.001", true},
    };
    for (const auto& [header, accepted] : cases) EXPECT_EQ(WebConsole::AcceptsGzip(header), accepted) << header;
}

TEST_F(WebModuleTest, PathsBesideTheConsoleAndTheConsoleSwitchedOffAnswerAsBefore) {
    // What a module without the console answers, path by path.
    const std::vector<std::string> paths{"/ds_manager/console/", "/ds_manager/console/app.js", "/ds_manager/console",
                                         "/ds_manager/consoles", "/ds_manager/consolex/app.js", "/console/"};
    Settings::Console = 0;
    std::vector<Web::TWebResponse> before;
    {
        TWebModule1 module;
        EXPECT_TRUE(std::none_of(module.Actions.begin(), module.Actions.end(),
                                 [](const Web::TWebActionItem& item) { return item.Name == "ConsoleAction"; }));
        for (const std::string& path : paths) before.push_back(Get(module, path));
    }
    EXPECT_EQ(before[0].StatusCode, 501);
    Settings::Console = 1;
    TWebModule1 module;
    for (std::size_t i = 3; i < paths.size(); ++i) {
        const Web::TWebResponse now = Get(module, paths[i]);
        EXPECT_EQ(now.StatusCode, before[i].StatusCode) << paths[i];
        EXPECT_EQ(now.Content, before[i].Content) << paths[i];
        EXPECT_EQ(now.CustomHeaders, before[i].CustomHeaders) << paths[i];
    }
}

} // namespace
