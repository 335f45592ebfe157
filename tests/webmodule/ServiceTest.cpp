// The real service on a loopback port: routing, authentication, sessions, every operation
// decoded back to its rows, a change set, errors and their log line, cache, tunnel, and the
// pool limit.
#include "DSTunnel.h"
#include "FireDAC.JSON.h"
#include "FireDAC.h"
#include "ServiceProcess.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <thread>

namespace ServiceTest {
namespace {

using namespace std::chrono_literals;

const std::string kPage = "<html><heading/><body>Quarnsuite REST SERVER License Manager PLATFORM</body></html>";
const std::string kRest = "/ds_manager/rest/TServerMethods1/";

THeaders Auth(std::string_view user = "admin", std::string_view password = "Pa55:word") {
    return {{"Authorization", BasicAuth(user, password)}};
}

// The rows a query gives when run on the database file directly.
FireDAC::TFDMemTable ReadDirect(const fs::path& db, const std::string& sql, const std::string& guid = {}) {
    FireDAC::TFDConnection connection;
    connection.Params.SetValue("Database", db.string());
    FireDAC::TFDQuery query;
    query.Connection = &connection;
    query.SQL = sql;
    if (!guid.empty()) query.Params.Add("LicenseGUID", FireDAC::TFieldType::ftString, 38).SetAsString(guid);
    query.Open();
    FireDAC::TFDMemTable table = query.Data();
    query.Close();
    connection.Close();
    return table;
}

// The one data set of a reply's data-set list, which must carry that member name.
FireDAC::TFDMemTable OnlyDataSet(const boost::json::value& list, const std::string& member) {
    FireDAC::TFDMemTableList tables = FireDAC::DataSetsFromJSON(list);
    EXPECT_EQ(tables.size(), 1u);
    if (tables.empty()) return {};
    EXPECT_EQ(tables[0].first, member);
    return tables[0].second;
}

std::string UrlBraces(std::string guid) {
    return "%7B" + guid.substr(1, guid.size() - 2) + "%7D";
}

// ---- one demo service for the tests that read (and one that writes what it reads back) ------

class DemoService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TTempDir;
        db_ = dir_->Path() / "demo.sdb";
        TSettings settings = DemoDatabaseSettings(db_, 25, 3);
        service_ = new TService(settings);
    }
    static void TearDownTestSuite() {
        delete service_;
        delete dir_;
    }

    static TReply Call(std::string_view method, std::string_view target, const THeaders& headers = Auth(),
                       std::string_view body = {}) {
        return Http(service_->Port(), method, target, headers, body);
    }
    static std::string FirstGuid() {
        FireDAC::TFDMemTable t = ReadDirect(db_, "SELECT LicenseGUID FROM License ORDER BY rowid LIMIT 1");
        return std::get<std::string>(t.Rows.at(0).at(0));
    }

    static inline TTempDir* dir_ = nullptr;
    static inline fs::path db_;
    static inline TService* service_ = nullptr;
};

TEST_F(DemoService, DefaultPageAndRouting) {
    struct Case {
        std::string method, target;
        int status;
    };
    for (const Case& c : std::vector<Case>{{"GET", "/", 200},
                                           {"POST", "/", 200},
                                           {"GET", "/index.html", 200},
                                           {"GET", "/a/b/c?x=1", 200},
                                           {"GET", "/ds_manager", 200},
                                           {"GET", "/ds_managerx/rest/TServerMethods1/GetSettings", 200},
                                           {"GET", "/ds_manager/", 501},
                                           {"GET", "/ds_manager/nothing", 501}}) {
        TReply reply = Call(c.method, c.target, {});
        EXPECT_EQ(reply.Status, c.status) << c.method << " " << c.target;
        if (c.status == 200) {
            EXPECT_EQ(reply.Body, kPage) << c.target;
            EXPECT_EQ(reply.Header("content-type"), "text/html; charset=utf-8");
        } else {
            EXPECT_NE(reply.Body.find("rest, cache, tunnel"), std::string::npos) << reply.Body;
        }
    }
    TReply capitals = Call("GET", "/DS_MANAGER/rest/TServerMethods1/GetSettings");
    EXPECT_EQ(capitals.Status, 200) << capitals.Body;
    // Other methods: 501 under the context, the default page outside it (never an echo).
    for (const char* method : {"PATCH", "OPTIONS", "TRACE"})
        EXPECT_EQ(Call(method, kRest + "GetSettings").Status, 501) << method;
    for (const auto& [method, target] : {std::pair{"TRACE", "/"}, {"OPTIONS", "*"}, {"OPTIONS", "/index.html"}}) {
        const TReply reply = Call(method, target);
        EXPECT_EQ(reply.Status, 200) << method << " " << target;
        EXPECT_EQ(reply.Body, kPage) << method << " " << target;
    }
}

TEST_F(DemoService, CredentialsAreCheckedExactly) {
    TReply none = Call("GET", kRest + "GetSettings", {});
    EXPECT_EQ(none.Status, 401);
    EXPECT_EQ(none.Header("www-authenticate"), "Basic realm=\"REST\"");
    EXPECT_EQ(none.Header("pragma"), "");
    for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
             {"admin", "wrong"}, {"Admin", "Pa55:word"}, {"ADMIN", "Pa55:word"}, {"admin", "pa55:word"},
             {"admin", "Pa55:word "}}) {
        TReply reply = Call("GET", kRest + "GetSettings", Auth(user, password));
        EXPECT_EQ(reply.Status, 403) << user << ":" << password;
        EXPECT_EQ(reply.Header("pragma"), "");
    }
    TReply good = Call("GET", kRest + "GetSettings");
    EXPECT_EQ(good.Status, 200);
    EXPECT_EQ(good.Header("content-type"), "application/json");
    EXPECT_EQ(good.Header("pragma"), "dssession=" + good.Session() + ",dssessionexpires=1200000");
}

TEST_F(DemoService, SessionsAreReusedAndClosed) {
    const std::string id = Call("GET", kRest + "GetProducts").Session();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Call("GET", kRest + "GetProducts", {{"Pragma", "dssession=" + id}}).Status, 200);
    EXPECT_EQ(Call("GET", kRest + "GetProducts?SESSIONID=" + id, {}).Status, 200);
    EXPECT_EQ(Call("GET", kRest + "GetProducts?sid=" + id, {}).Session(), id);

    TReply closed = Call("GET", "/ds_manager/rest/CloseSession/", {{"Pragma", "dssession=" + id}});
    EXPECT_EQ(closed.Status, 200);
    EXPECT_EQ(closed.Json, boost::json::parse(R"({"result":[true]})"));
    TReply expired = Call("GET", kRest + "GetProducts?SESSIONID=" + id, {});
    EXPECT_EQ(expired.Status, 403);
    EXPECT_EQ(expired.Reason, "Session has expired");
    EXPECT_TRUE(expired.Json.as_object().contains("SessionExpired"));
}

TEST_F(DemoService, EveryReadOperationDecodesToTheTableRows) {
    const std::string guid = FirstGuid();
    struct Case {
        std::string path, member, sql, guid;
    };
    for (const Case& c : std::vector<Case>{
             {"GetLicenses", "FDQueryLicenses", "SELECT * FROM License", ""},
             {"GetLicenseStats/" + UrlBraces(guid), "LicenseStat",
              "SELECT * FROM LicenseStat WHERE (LicenseGUID = :LicenseGUID)", guid},
             {"GetLicenseStats/%7Bno-such-licence%7D", "LicenseStat",
              "SELECT * FROM LicenseStat WHERE (LicenseGUID = :LicenseGUID)", "{no-such-licence}"},
             {"GetSettings", "Settings", "SELECT * FROM Settings", ""},
             {"GetProducts", "Products", "SELECT * FROM Product", ""},
             {"GetCompanies", "Company", "SELECT * FROM Company", ""},
             {"GetLicenseView", "LicenseView", "SELECT * FROM LicenseView", ""}}) {
        TReply reply = Call("GET", kRest + c.path);
        ASSERT_EQ(reply.Status, 200) << c.path << reply.Body;
        const FireDAC::TFDMemTable got = OnlyDataSet(reply.Json.at("result").at(0), c.member);
        const FireDAC::TFDMemTable want = ReadDirect(db_, c.sql, c.guid);
        EXPECT_EQ(got.Meta.Columns.size(), want.Meta.Columns.size()) << c.path;
        EXPECT_EQ(got.Rows, want.Rows) << c.path;
        if (c.path == "GetLicenses") {
            EXPECT_EQ(got.Rows.size(), 25u);
        }
    }
}

TEST_F(DemoService, ReadsSeeEveryChangeMadeByAnotherProgram) {
    // Reads of an unchanged file are served from kept results; a change by the sqlite3 tool
    // between two reads, or right before a read, must show in that read.
    const std::string guid = FirstGuid();
    auto licences = [] {
        TReply reply = Call("GET", kRest + "GetLicenses");
        EXPECT_EQ(reply.Status, 200) << reply.Body;
        return OnlyDataSet(reply.Json.at("result").at(0), "FDQueryLicenses");
    };
    const FireDAC::TFDMemTable first = licences();
    EXPECT_EQ(licences().Rows, first.Rows);
    for (int i = 0; i < 5; ++i) {
        const std::string seats = std::to_string(1000 + i);
        const std::string command = "sqlite3 '" + db_.string() + "' \"UPDATE License SET Seats = " + seats +
                                    " WHERE LicenseGUID = '" + guid + "';\"";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const FireDAC::TFDMemTable now = licences();
        EXPECT_EQ(now.Rows, ReadDirect(db_, "SELECT * FROM License").Rows) << i;
        EXPECT_NE(now.Rows, first.Rows) << i;
    }
}

TEST_F(DemoService, ChangeSetOverPostWithQuotedNameIsApplied) {
    auto metaOf = [](const std::string& path, const std::string& member) {
        return OnlyDataSet(Call("GET", kRest + path).Json.at("result").at(0), member).Meta;
    };
    FireDAC::TFDJSONDeltas deltas;
    deltas.Add("License", FireDAC::TFDDelta(metaOf("GetLicenses", "FDQueryLicenses")));
    deltas.Add("LicenseStat", FireDAC::TFDDelta(metaOf("GetLicenseStats/x", "LicenseStat")));
    FireDAC::TFDDelta settings(metaOf("GetSettings", "Settings"));
    ASSERT_EQ(settings.Meta.Columns.size(), 3u);
    settings.AppendInsert({std::int64_t{9001}, std::string("WebModuleTest"), std::string("über POST")});
    deltas.Add("Settings", std::move(settings));
    deltas.Add("Products", FireDAC::TFDDelta(metaOf("GetProducts", "Products")));
    deltas.Add("Company", FireDAC::TFDDelta(metaOf("GetCompanies", "Company")));

    TReply applied = Call("POST", kRest + "%22ApplyChangesLicenseStats%22", Auth(),
                          boost::json::serialize(FireDAC::DeltasToJSON(deltas)));
    ASSERT_EQ(applied.Status, 200) << applied.Body;
    EXPECT_EQ(applied.Json, boost::json::parse(R"({"result":[]})"));

    const FireDAC::TFDMemTable after = OnlyDataSet(Call("GET", kRest + "GetSettings").Json.at("result").at(0), "Settings");
    const FireDAC::TFDRow want{std::int64_t{9001}, std::string("WebModuleTest"), std::string("über POST")};
    EXPECT_EQ(std::count(after.Rows.begin(), after.Rows.end(), want), 1);

    // Unquoted, POST calls "update" + the name, which does not exist.
    TReply prefixed = Call("POST", kRest + "ApplyChangesLicenseStats", Auth(), "{}");
    EXPECT_EQ(prefixed.Status, 500);
    EXPECT_NE(prefixed.Body.find("updateApplyChangesLicenseStats"), std::string::npos);
}

TEST_F(DemoService, ChangeSetRefusalsAndNameMatchingAsDocumented) {
    auto metaOf = [](const std::string& path, const std::string& member) {
        return OnlyDataSet(Call("GET", kRest + path).Json.at("result").at(0), member).Meta;
    };
    const FireDAC::TFDTableMeta settingsMeta = metaOf("GetSettings", "Settings");
    auto settingsRows = [] { return ReadDirect(db_, "SELECT * FROM Settings ORDER BY 1").Rows; };
    // A change set inserting one setting (name) under the delta name settingsName.
    auto changeSet = [&](const std::string& settingsName, const std::string& name) {
        FireDAC::TFDJSONDeltas deltas;
        for (const char* delta : {"License", "LicenseStat"}) deltas.Add(delta, FireDAC::TFDDelta(settingsMeta));
        FireDAC::TFDDelta settings(settingsMeta);
        settings.AppendInsert({FireDAC::TFDValue{}, name, std::string("v")});
        deltas.Add(settingsName, std::move(settings));
        for (const char* delta : {"Products", "Company"}) deltas.Add(delta, FireDAC::TFDDelta(settingsMeta));
        return FireDAC::DeltasToJSON(deltas);
    };
    auto post = [&](const boost::json::object& body) {
        return Call("POST", kRest + "%22ApplyChangesLicenseStats%22", Auth(), boost::json::serialize(body));
    };
    const auto before = settingsRows();

    // A damaged member, or a data set where a delta belongs, is refused before anything is
    // written, even when it is a member the operation does not apply.
    struct Case {
        const char* name;
        const char* member;
        boost::json::value value;
        std::string error;
    };
    const Case cases[] = {
        {"damaged", "Company", "eJwLdnEN", "Delta \"Company\": Damaged transfer text: the zlib stream is truncated"},
        {"not a text", "Company", 1, "Delta \"Company\": the value is not a text"},
        {"data set for a delta", "Company", Call("GET", kRest + "GetCompanies").Json.at("result").at(0).at("Company"),
         "Delta \"Company\": Damaged delta storage at byte 5: expected a delta, found a data set"},
        {"damaged extra member", "LicenseView", "!!", "Delta \"LicenseView\": Damaged transfer text: character 0x21 at "
                                                      "offset 0 is not Base64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::json::object body = changeSet("Settings", "Refused");
        body[c.member] = c.value;
        const TReply refused = post(body);
        EXPECT_EQ(refused.Status, 500);
        EXPECT_EQ(refused.Json, boost::json::value({{"error", c.error}})) << refused.Body;
    }
    EXPECT_TRUE(ReadDirect(db_, "SELECT * FROM Settings ORDER BY 1").Rows == before);

    // Of two names that differ only in letter case, the first in the change set is applied.
    boost::json::object twice = changeSet("settings", "First");
    twice["Settings"] = changeSet("Settings", "Second").at("Settings");
    const TReply applied = post(twice);
    ASSERT_EQ(applied.Status, 200) << applied.Body;
    EXPECT_EQ(ReadDirect(db_, "SELECT Name FROM Settings WHERE Name IN ('First', 'Second')").Rows,
              (std::vector<FireDAC::TFDRow>{{std::string("First")}}));
}

TEST_F(DemoService, ArgumentCountAndAbsoluteFormTargetsAsDocumented) {
    const TReply missing = Call("GET", kRest + "GetLicenseStats");
    EXPECT_EQ(missing.Status, 400);
    EXPECT_EQ(missing.Json, boost::json::parse(
                                R"({"error":"Method \"TServerMethods1.GetLicenseStats\" expects 1 argument(s), got 0"})"));
    const TReply extra = Call("GET", kRest + "GetSettings/x");
    EXPECT_EQ(extra.Status, 400);
    EXPECT_EQ(extra.Json, boost::json::parse(
                              R"({"error":"Method \"TServerMethods1.GetSettings\" expects 0 argument(s), got 1"})"));

    const TReply wrongKind = Call("POST", kRest + "%22ApplyChangesLicenseStats%22", Auth(), "[1]");
    EXPECT_EQ(wrongKind.Status, 400);
    EXPECT_EQ(wrongKind.Json, boost::json::parse(R"x({"error":"Parameter \"ADeltaList\" of \"ApplyChangesLicenseStats\" )x"
                                                 R"x(expects a change set (JSON object)"})x"));

    const TReply absolute =
        Call("GET", "http://127.0.0.1:" + std::to_string(service_->Port()) + kRest + "GetSettings");
    ASSERT_EQ(absolute.Status, 200) << absolute.Body;
    EXPECT_EQ(OnlyDataSet(absolute.Json.at("result").at(0), "Settings").Rows,
              ReadDirect(db_, "SELECT * FROM Settings").Rows);
}

TEST_F(DemoService, CacheKeepsTheDataSetInTheSession) {
    THeaders headers = Auth();
    headers.emplace_back("Accept", "application/rest");
    TReply call = Call("GET", kRest + "GetCompanies", headers);
    ASSERT_EQ(call.Status, 200) << call.Body;
    const std::string c = std::to_string(call.Json.at("cacheId").as_int64());
    EXPECT_EQ(call.Json.at("result"), boost::json::parse("[\"" + c + "/0/0\"]"));

    const std::string sid = "?SID=" + call.Session();
    TReply item = Call("GET", "/ds_manager/cache/" + c + "/0/0" + sid, {});
    ASSERT_EQ(item.Status, 200) << item.Body;
    EXPECT_EQ(OnlyDataSet(item.Json.at("result"), "Company").Rows,
              ReadDirect(db_, "SELECT * FROM Company").Rows);
    EXPECT_EQ(Call("DELETE", "/ds_manager/cache/" + c + sid, {}).Status, 200);
    EXPECT_EQ(Call("GET", "/ds_manager/cache/" + c + "/0/0" + sid, {}).Status, 404);
}

std::string Frame(const boost::json::value& v) { return Datasnap::Tunnel::EncodeMessage(boost::json::serialize(v)); }

TEST_F(DemoService, TunnelCarriesCallsAfterItsConnectMessage) {
    const std::string guid = FirstGuid();
    const std::string bytes =
        Frame({{"connect", {{"DSAuthenticationUser", "admin"}, {"DSAuthenticationPassword", "Pa55:word"}}}}) +
        Frame({{"id", 7}, {"class", "TServerMethods1"}, {"method", "GetLicenseStats"}, {"params", {guid}}});
    TReply opened = Call("POST", "/ds_manager/tunnel?dss=0&c=" + std::to_string(bytes.size()), {}, bytes);
    ASSERT_EQ(opened.Status, 200) << opened.Body;
    const std::string id(opened.Json.at("response").at(0).as_string());

    TReply read = Call("GET", "/ds_manager/tunnel?dss=" + id + "&c=100000000", {});
    ASSERT_EQ(read.Status, 200);
    std::string stream = read.Body;
    std::vector<std::string> replies = Datasnap::Tunnel::TakeMessages(stream);
    ASSERT_EQ(replies.size(), 2u);
    const boost::json::value result = boost::json::parse(replies[1]);
    EXPECT_EQ(result.at("id"), 7);
    EXPECT_EQ(OnlyDataSet(result.at("result").at(0), "LicenseStat").Rows,
              ReadDirect(db_, "SELECT * FROM LicenseStat WHERE (LicenseGUID = :LicenseGUID)", guid).Rows);
    EXPECT_EQ(Call("GET", "/ds_manager/tunnel?dss=-" + id + "&c=0", {}).Status, 200);

    const std::string wrong =
        Frame({{"connect", {{"DSAuthenticationUser", "admin"}, {"DSAuthenticationPassword", "nope"}}}});
    EXPECT_EQ(Call("PUT", "/ds_manager/tunnel?dss=0&c=" + std::to_string(wrong.size()), {}, wrong).Status, 401);
}

TEST_F(DemoService, AdministrativeClassListsTheOperations) {
    TReply reply = Call("GET", "/ds_manager/rest/DSAdmin/GetServerMethods");
    ASSERT_EQ(reply.Status, 200) << reply.Body;
    std::vector<std::string> methods;
    for (const auto& m : reply.Json.at("result").at(0).as_array())
        if (m.at("ClassName") == "TServerMethods1") methods.emplace_back(m.at("MethodName").as_string());
    EXPECT_EQ(methods, (std::vector<std::string>{"GetLicenses", "GetLicenseStats", "GetSettings", "GetProducts",
                                                 "GetCompanies", "GetLicenseView", "ApplyChangesLicenseStats",
                                                 "ApplyChangesChecked", "GetChangeHistory", "GetTableColumns",
                                                 "GetSyncState", "GetLicensesFirst"}));
}

// ---- services of their own -----------------------------------------------------------------

struct PathInfoCase {
    std::string name, pathInfo;
    std::vector<std::pair<std::string, int>> targets; // target, status (200 = default page)
};
// Keeps test listings readable: a case prints as its PathInfo, not as raw bytes.
void PrintTo(const PathInfoCase& c, std::ostream* os) { *os << "PathInfo \"" << c.pathInfo << '"'; }

class PathInfoTest : public ::testing::TestWithParam<PathInfoCase> {};

TEST_P(PathInfoTest, MaskAndContextFollowPathInfo) {
    const PathInfoCase& c = GetParam();
    TTempDir dir;
    MakeEmptyDatabase(dir.Path() / "demo.sdb");
    TSettings settings;
    settings.PathInfo = c.pathInfo;
    settings.DataBaseName = (dir.Path() / "demo.sdb").string();
    TService service(settings);
    for (const auto& [target, status] : c.targets) {
        TReply reply = Http(service.Port(), "GET", target, Auth());
        EXPECT_EQ(reply.Status, status) << target << reply.Body;
        if (status == 200 && target.find("/rest/") == std::string::npos) {
            EXPECT_EQ(reply.Body, kPage) << target;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Service, PathInfoTest,
    ::testing::Values(
        PathInfoCase{"empty", "",
                     {{"/", 200}, {"/rest/TServerMethods1/GetSettings", 200}, {"/favicon.ico", 501}}},
        PathInfoCase{"two_segments", "a/b/",
                     {{"/a/b/rest/TServerMethods1/GetSettings", 404}, {"/a/b", 200}, {"/", 200}}},
        PathInfoCase{"leading_slash", "/ds_manager/", {{"/ds_manager/rest/TServerMethods1/GetSettings", 404}}}),
    [](const auto& info) { return info.param.name; });

TEST(FailingMethodTest, ErrorFormAndExactlyOneLogLine) {
    TTempDir dir;
    TSettings settings;
    settings.DataBaseName = (dir.Path() / "missing.sdb").string(); // created empty: no tables
    TService service(settings);
    TReply reply = Http(service.Port(), "GET", kRest + "GetLicenses", Auth());
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Json, boost::json::parse(R"({"error":"no such table: License"})"));
    EXPECT_EQ(reply.Header("content-type"), "application/json");
    service.Stop();
    const std::string log = service.Log("TWebModule1");
    EXPECT_EQ(Count(log, "DSServer1Error: "), 1u) << log;
    EXPECT_EQ(Count(log, "DSServer1Error: no such table: License"), 1u) << log;
}

// An empty ServerUser or ServerPassword (a settings template copied unfilled) lets nobody in,
// not even with the empty strings, and the start-up says so once, naming the setting.
TEST(EmptySecretTest, NoLoginAtAllAndSaidOnceAtStartUp) {
    struct Case {
        std::string user, password, named;
    };
    for (const Case& c : std::vector<Case>{{"", "", "ServerUser"}, {"admin", "", "ServerPassword"}}) {
        TTempDir dir;
        TSettings settings = EmptyDatabaseSettings(dir.Path() / "demo.sdb");
        settings.ServerUser = c.user;
        settings.ServerPassword = c.password;
        TService service(settings);
        EXPECT_EQ(Http(service.Port(), "GET", kRest + "GetSettings").Status, 401) << c.named;
        EXPECT_EQ(Http(service.Port(), "GET", kRest + "GetSettings", Auth("", "")).Status, 401) << c.named;
        EXPECT_EQ(Http(service.Port(), "GET", kRest + "GetSettings", Auth("admin", "")).Status, 403) << c.named;
        EXPECT_EQ(Http(service.Port(), "GET", "/ds_manager/backup", Auth("admin", "")).Status, 403) << c.named;
        service.Stop();
        EXPECT_EQ(Count(service.Stderr(), "every login is refused"), 1u) << service.Stderr();
        EXPECT_EQ(Count(service.Stderr(), c.named + " is empty"), 1u) << service.Stderr();
    }
}

} // namespace
} // namespace ServiceTest
