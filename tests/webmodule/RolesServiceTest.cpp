// Personal accounts, roles and tokens against the real service: who may call what on every
// path (REST reads and writes per table, the tunnel, the backup), the one user of the settings
// as before, and sessions that follow their account.
#include "Accounts.h"
#include "DSTunnel.h"
#include "FireDAC.JSON.h"
#include "FireDAC.h"
#include "ManagerProtocol.h"
#include "ServiceProcess.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace ServiceTest {
namespace {

const std::string kRest = "/ds_manager/rest/TServerMethods1/";

THeaders Basic(std::string_view user, std::string_view password) {
    return {{"Authorization", BasicAuth(user, password)}, {"Quarn-Error-Kind", "1"}};
}

class RolesService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TTempDir;
        db_ = dir_->Path() / "demo.sdb";
        TSettings settings = DemoDatabaseSettings(db_, 5, 1);
        Accounts::TAccountStore store(db_.string());
        store.AddAccount("rita", Accounts::TRole::Reader, "r-pw");
        store.AddAccount("ed", Accounts::TRole::Editor, "e-pw");
        store.AddAccount("ada", Accounts::TRole::Administrator, "a-pw");
        editorToken_ = new std::string(store.CreateToken("ed", "feeder", Accounts::TRole::Editor, 90));
        service_ = new TService(settings);
    }
    static void TearDownTestSuite() {
        delete service_;
        delete editorToken_;
        delete dir_;
    }
    static TReply Call(std::string_view method, std::string_view target, const THeaders& headers,
                       std::string_view body = {}) {
        return Http(service_->Port(), method, target, headers, body);
    }
    // A change set inserting one row into the data set named (every other delta empty).
    static std::string InsertInto(const std::string& deltaName, const THeaders& admin) {
        FireDAC::TFDJSONDeltas deltas;
        for (const ManagerProtocol::TDataSet& d : ManagerProtocol::kDataSets) {
            if (d.DeltaName.empty()) continue;
            const std::string path = std::string(d.Read->Name) + (d.Read->Parameters.size() > 1 ? "/x" : "");
            TReply read = Call("GET", kRest + path, admin);
            FireDAC::TFDDelta delta(FireDAC::DataSetsFromJSON(read.Json.at("result").at(0)).at(0).second.Meta);
            if (d.DeltaName == deltaName && deltaName == "Settings")
                {
                const int n = counter_++;
                delta.AppendInsert({std::int64_t{9100 + n}, "RolesTest" + std::to_string(n), std::string("v")});
            }
            deltas.Add(std::string(d.DeltaName), std::move(delta));
        }
        return boost::json::serialize(FireDAC::DeltasToJSON(deltas));
    }
    static inline TTempDir* dir_ = nullptr;
    static inline fs::path db_;
    static inline TService* service_ = nullptr;
    static inline std::string* editorToken_ = nullptr;
    static inline int counter_ = 0;
};

TEST_F(RolesService, EachRoleMayMakeTheCallsItsWorkNeedsAndNoOthers) {
    const THeaders original = Basic("admin", "Pa55:word");
    struct Login {
        std::string name;
        THeaders headers;
        bool reads, writes, settings, backup;
    };
    const Login logins[] = {
        {"original", original, true, true, true, true},
        {"reader", Basic("rita", "r-pw"), true, false, false, false},
        {"editor", Basic("ed", "e-pw"), true, true, false, false},
        {"administrator", Basic("ada", "a-pw"), true, true, true, true},
        {"editor token over Basic", Basic("token", *editorToken_), true, true, false, false},
        {"editor token as Bearer", {{"Authorization", "Bearer " + *editorToken_}, {"Quarn-Error-Kind", "1"}}, true,
         true, false, false},
    };
    const std::string emptyChangeSet = InsertInto("", original);
    for (const Login& login : logins) {
        SCOPED_TRACE(login.name);
        const std::string settingsChangeSet = InsertInto("Settings", original);
        for (const char* read : {"GetLicenses", "GetCompanies", "GetLicenseView", "GetChangeHistory/0/License"}) {
            TReply reply = Call("GET", kRest + read, login.headers);
            EXPECT_EQ(reply.Status, login.reads ? 200 : 403) << read << ": " << reply.Body;
        }
        TReply write = Call("POST", kRest + "%22ApplyChangesChecked%22/id-" + login.name.substr(0, 3) +
                                        std::to_string(counter_++),
                            login.headers, emptyChangeSet);
        EXPECT_EQ(write.Status, login.writes ? 200 : 403) << write.Body;
        if (!login.writes) {
            EXPECT_EQ(write.Header("quarn-error-kind"), "Forbidden");
            EXPECT_NE(write.Body.find("ApplyChangesChecked needs the role editor or administrator"), std::string::npos)
                << write.Body;
        }
        TReply settings = Call("POST", kRest + "%22ApplyChangesLicenseStats%22", login.headers, settingsChangeSet);
        EXPECT_EQ(settings.Status, login.settings ? 200 : 403) << settings.Body;
        if (login.writes && !login.settings)
            EXPECT_NE(settings.Body.find("Changes to Settings need the role administrator; nothing was applied"),
                      std::string::npos)
                << settings.Body;
        TReply backup = Call("GET", "/ds_manager/backup", login.headers);
        EXPECT_EQ(backup.Status, login.backup ? 200 : 403) << backup.Body.substr(0, 200);
    }
    // Only the administrators' inserts into Settings arrived.
    FireDAC::TFDConnection connection;
    connection.Params.SetValue("Database", db_.string());
    FireDAC::TFDQuery query;
    query.Connection = &connection;
    query.SQL = "SELECT count(*) FROM Settings WHERE Name LIKE 'RolesTest%'";
    query.Open();
    EXPECT_EQ(query.Data().Rows.at(0).at(0), FireDAC::TFDValue(std::int64_t{2}));
}

TEST_F(RolesService, TheTunnelAsksTheSameRights) {
    const std::string connect =
        Datasnap::Tunnel::EncodeMessage(R"({"connect":{"DSAuthenticationUser":"rita","DSAuthenticationPassword":"r-pw"}})");
    TReply opened = Call("POST", "/ds_manager/tunnel?dss=0&c=" + std::to_string(connect.size()), {}, connect);
    ASSERT_EQ(opened.Status, 200) << opened.Body;
    const std::string id = opened.Json.at("response").at(0).as_string().c_str();
    const std::string calls =
        Datasnap::Tunnel::EncodeMessage(R"({"id":1,"class":"TServerMethods1","method":"GetSettings","params":[]})") +
        Datasnap::Tunnel::EncodeMessage(
            R"({"id":2,"class":"TServerMethods1","method":"ApplyChangesLicenseStats","params":[{}]})");
    ASSERT_EQ(Call("POST", "/ds_manager/tunnel?dss=" + id + "&c=" + std::to_string(calls.size()), {}, calls).Status, 200);
    TReply out = Call("GET", "/ds_manager/tunnel?dss=" + id + "&c=1000000", {});
    EXPECT_NE(out.Body.find(R"("id":1,"result")"), std::string::npos) << out.Body.substr(0, 300);
    EXPECT_NE(out.Body.find("ApplyChangesLicenseStats needs the role editor or administrator"), std::string::npos)
        << out.Body.substr(0, 600);
}

TEST_F(RolesService, CallsAreRecordedUnderTheAccountOrTheTokenThatMadeThem) {
    const std::string changeSet = InsertInto("Settings", Basic("admin", "Pa55:word"));
    ASSERT_EQ(Call("POST", kRest + "%22ApplyChangesLicenseStats%22", Basic("ada", "a-pw"), changeSet).Status, 200);
    TReply history = Call("GET", kRest + "GetChangeHistory/0/Settings", Basic("rita", "r-pw"));
    ASSERT_EQ(history.Status, 200);
    const FireDAC::TFDMemTable entries = FireDAC::DataSetsFromJSON(history.Json.at("result").at(0)).at(0).second;
    std::size_t userColumn = 0;
    while (entries.Meta.Columns.at(userColumn).Name != "UserName") ++userColumn;
    EXPECT_EQ(entries.Rows.back().at(userColumn), FireDAC::TFDValue(std::string("ada")));
}

const std::string kAccounts = "/ds_manager/rest/TAccountMethods/";

// A call of an account operation with its arguments in the body, as POST does with a quoted name.
TReply Account(std::uint16_t port, const THeaders& login, std::string_view operation, const boost::json::array& args = {}) {
    return Http(port, "POST", kAccounts + "%22" + std::string(operation) + "%22", login,
                boost::json::serialize(boost::json::object{{"_parameters", args}}));
}

TEST_F(RolesService, AdministratorsManageAccountsAndEveryoneTheirOwnPasswordAndTokens) {
    const std::uint16_t port = service_->Port();
    const THeaders ada = Basic("ada", "a-pw");
    struct Case {
        std::string what;
        THeaders login;
        std::string operation;
        boost::json::array args;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"a reader adds nobody", Basic("rita", "r-pw"), "AddAccount", {"eve", "administrator", "x"}, 403,
         "AddAccount needs the role administrator"},
        {"an administrator adds", ada, "AddAccount", {"sam", "editor", "s-pw"}, 200, "true"},
        {"twice", ada, "AddAccount", {"sam", "editor", "s-pw"}, 400, "exists already"},
        {"unknown role", ada, "AddAccount", {"tom", "owner", "x"}, 400, "Unknown role"},
        {"the new account logs in", Basic("sam", "s-pw"), "WhoAmI", {}, 200, R"("Roles":["editor"])"},
        {"an editor's token above its role", Basic("sam", "s-pw"), "CreateToken", {"t1", "administrator", 30}, 400,
         "above its owner"},
        {"the settings' user has no own password", Basic("admin", "Pa55:word"), "ChangeMyPassword", {"Pa55:word", "n"},
         403, "needs a personal account"},
        {"a wrong current password", Basic("sam", "s-pw"), "ChangeMyPassword", {"wrong", "n"}, 403, "not right"},
        {"an editor lists no accounts", Basic("sam", "s-pw"), "GetAccounts", {}, 403, "needs the role administrator"},
    };
    for (const Case& c : cases) {
        TReply reply = Account(port, c.login, c.operation, c.args);
        EXPECT_EQ(reply.Status, c.status) << c.what << ": " << reply.Body;
        EXPECT_NE(reply.Body.find(c.text), std::string::npos) << c.what << ": " << reply.Body;
    }
    TReply list = Account(port, ada, "GetAccounts");
    ASSERT_EQ(list.Status, 200);
    EXPECT_NE(list.Body.find(R"("Name":"sam","Role":"editor","Enabled":true)"), std::string::npos) << list.Body;
    EXPECT_EQ(list.Body.find("argon2"), std::string::npos) << "no verifier leaves the service";
}

TEST_F(RolesService, TheWebhookEndpointsAreTheAdministratorsOnly) {
    const std::string events = "/ds_manager/rest/TEventMethods/";
    for (const auto& [who, login] : {std::pair{"a reader", Basic("rita", "r-pw")}, {"an editor", Basic("ed", "e-pw")}}) {
        TReply refused = Call("GET", events + "ListWebhooks", login);
        EXPECT_EQ(refused.Status, 403) << who;
        EXPECT_NE(refused.Body.find("ListWebhooks needs the role administrator"), std::string::npos) << refused.Body;
        EXPECT_EQ(Call("GET", events + "AddWebhook/https%3A%2F%2Fhooks.example.com%2F/*", login).Status, 403) << who;
    }
    TReply listed = Call("GET", events + "ListWebhooks", Basic("ada", "a-pw"));
    EXPECT_EQ(listed.Status, 200) << listed.Body;
}

TEST_F(RolesService, ATokensLifeFromCreationToRevocation) {
    const std::uint16_t port = service_->Port();
    const THeaders ed = Basic("ed", "e-pw");
    TReply created = Account(port, ed, "CreateToken", {"script", "reader", 30});
    ASSERT_EQ(created.Status, 200) << created.Body;
    const std::string token(created.Json.at("result").at(0).at("Token").as_string());
    EXPECT_EQ(created.Json.at("result").at(0).at("Role"), "reader");
    const THeaders bearer{{"Authorization", "Bearer " + token}};
    TReply read = Call("GET", kRest + "GetSettings", bearer);
    ASSERT_EQ(read.Status, 200);
    const std::string session = read.Session();
    EXPECT_EQ(Call("POST", kRest + "%22ApplyChangesLicenseStats%22", bearer, "{}").Status, 403) << "a reader's token";
    TReply listed = Account(port, ed, "GetTokens");
    EXPECT_NE(listed.Body.find(R"("Name":"script","Owner":"ed")"), std::string::npos) << listed.Body;
    EXPECT_EQ(listed.Body.find(token), std::string::npos) << "a token is shown once";
    EXPECT_EQ(Account(port, Basic("rita", "r-pw"), "RevokeToken", {"script"}).Status, 403) << "not the owner";
    ASSERT_EQ(Account(port, ed, "RevokeToken", {"script"}).Status, 200);
    EXPECT_EQ(Call("GET", kRest + "GetSettings", bearer).Status, 403) << "refused at once";
    EXPECT_EQ(Call("GET", kRest + "GetSettings", {{"Pragma", "dssession=" + session}}).Status, 403)
        << "its session ended";
}

TEST_F(RolesService, PasswordRoleAndDisablingEndTheAccountsSessions) {
    const std::uint16_t port = service_->Port();
    const THeaders ada = Basic("ada", "a-pw");
    ASSERT_EQ(Account(port, ada, "AddAccount", {"kim", "editor", "k-pw"}).Status, 200);
    const auto session = [&](const std::string& password) {
        TReply reply = Call("GET", kRest + "GetSettings", Basic("kim", password));
        EXPECT_EQ(reply.Status, 200) << reply.Body;
        return THeaders{{"Pragma", "dssession=" + reply.Session()}};
    };
    const auto alive = [&](const THeaders& s) { return Call("GET", kRest + "GetSettings", s).Status == 200; };
    THeaders open = session("k-pw");
    ASSERT_TRUE(alive(open));
    ASSERT_EQ(Account(port, Basic("kim", "k-pw"), "ChangeMyPassword", {"k-pw", "k-pw2"}).Status, 200);
    EXPECT_FALSE(alive(open)) << "own password changed";
    EXPECT_EQ(Call("GET", kRest + "GetSettings", Basic("kim", "k-pw")).Status, 403);
    open = session("k-pw2");
    ASSERT_EQ(Account(port, ada, "SetAccountRole", {"kim", "reader"}).Status, 200);
    EXPECT_FALSE(alive(open)) << "role changed";
    open = session("k-pw2");
    EXPECT_EQ(Call("POST", kRest + "%22ApplyChangesLicenseStats%22", open, "{}").Status, 403) << "now a reader";
    ASSERT_EQ(Account(port, ada, "SetAccountEnabled", {"kim", false}).Status, 200);
    EXPECT_FALSE(alive(open)) << "disabled";
    EXPECT_EQ(Call("GET", kRest + "GetSettings", Basic("kim", "k-pw2")).Status, 403);
    ASSERT_EQ(Account(port, ada, "SetAccountEnabled", {"kim", true}).Status, 200);
    EXPECT_EQ(Call("GET", kRest + "GetSettings", Basic("kim", "k-pw2")).Status, 200);
    // Every other session lives on.
    EXPECT_EQ(Call("GET", kRest + "GetSettings", Basic("ada", "a-pw")).Status, 200);
}

TEST_F(RolesService, AccountAndTokenChangesAreInTheChangeHistoryWithoutTheirSecrets) {
    const std::uint16_t port = service_->Port();
    const THeaders ada = Basic("ada", "a-pw");
    ASSERT_EQ(Account(port, ada, "AddAccount", {"lee", "reader", "l-pw-secret"}).Status, 200);
    ASSERT_EQ(Account(port, ada, "SetAccountRole", {"lee", "editor"}).Status, 200);
    ASSERT_EQ(Account(port, ada, "SetAccountPassword", {"lee", "l-pw-secret2"}).Status, 200);
    TReply token = Account(port, Basic("lee", "l-pw-secret2"), "CreateToken", {"lee-script", "reader", 5});
    ASSERT_EQ(token.Status, 200);
    ASSERT_EQ(Account(port, ada, "RemoveAccount", {"lee"}).Status, 200);

    const auto entries = [&](const std::string& table) {
        TReply history = Call("GET", kRest + "GetChangeHistory/0/" + table, Basic("rita", "r-pw"));
        EXPECT_EQ(history.Status, 200) << history.Body;
        EXPECT_EQ(history.Body.find("l-pw-secret"), std::string::npos);
        EXPECT_EQ(history.Body.find("argon2"), std::string::npos);
        return FireDAC::DataSetsFromJSON(history.Json.at("result").at(0)).at(0).second;
    };
    const auto column = [](const FireDAC::TFDMemTable& t, const char* name) {
        std::size_t i = 0;
        while (t.Meta.Columns.at(i).Name != name) ++i;
        return i;
    };
    const FireDAC::TFDMemTable accounts = entries("Account");
    std::vector<std::string> seen;
    for (const auto& row : accounts.Rows) {
        const std::string key = std::get<std::string>(row.at(column(accounts, "RowKey")));
        if (key != R"({"Name":"lee"})") continue;
        const auto text = [&](const char* name) {
            const auto* v = std::get_if<std::string>(&row.at(column(accounts, name)));
            return v ? *v : std::string("null");
        };
        seen.push_back(text("UserName") + " " + text("Operation") + " " + text("NewValues"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{R"(ada insert {"Name":"lee","Role":"reader","Enabled":1})",
                                              R"(ada update {"Role":"editor"})", "ada delete null"}));
    const FireDAC::TFDMemTable tokens = entries("AccountToken");
    std::size_t tokenEntries = 0;
    for (const auto& row : tokens.Rows)
        tokenEntries += std::get<std::string>(row.at(column(tokens, "RowKey"))) == R"({"Name":"lee-script"})";
    EXPECT_EQ(tokenEntries, 2u) << "created by lee, deleted with the account";
    const std::string secret(token.Json.at("result").at(0).at("Token").as_string());
    TReply all = Call("GET", kRest + "GetChangeHistory/0/AccountToken", Basic("rita", "r-pw"));
    EXPECT_EQ(all.Body.find(secret), std::string::npos);
}

TEST_F(RolesService, EightAccountsApplyingAtOnceAreEachNamedInTheHistory) {
    const std::uint16_t port = service_->Port();
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(Account(port, Basic("ada", "a-pw"), "AddAccount",
                          {"w" + std::to_string(i), "administrator", "pw" + std::to_string(i)})
                      .Status,
                  200);
    std::vector<std::string> changeSets;
    for (int i = 0; i < 8; ++i) changeSets.push_back(InsertInto("Settings", Basic("admin", "Pa55:word")));
    std::vector<std::thread> writers;
    std::atomic<int> applied{0};
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            applied += Call("POST", kRest + "%22ApplyChangesLicenseStats%22",
                            Basic("w" + std::to_string(i), "pw" + std::to_string(i)), changeSets[i])
                           .Status == 200;
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(applied.load(), 8);
    TReply history = Call("GET", kRest + "GetChangeHistory/0/Settings", Basic("rita", "r-pw"));
    const FireDAC::TFDMemTable entries = FireDAC::DataSetsFromJSON(history.Json.at("result").at(0)).at(0).second;
    std::size_t userColumn = 0;
    while (entries.Meta.Columns.at(userColumn).Name != "UserName") ++userColumn;
    std::set<std::string> users;
    for (const auto& row : entries.Rows) users.insert(std::get<std::string>(row.at(userColumn)));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(users.count("w" + std::to_string(i)), 1u) << i;
}

TEST(RolesDocument, TheProtocolsRoleTableIsTheRightsTable) {
    std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/docs/protocol.md");
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string begin = "<!-- roles: generated from the rights table; a test checks them -->\n";
    const std::size_t from = doc.find(begin), to = doc.find("<!-- end of roles -->");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::string want;
    const auto rows = [&](std::string_view className, const auto& rights) {
        for (const ManagerProtocol::TRight& right : rights)
            want += "| `" + std::string(className) + "." + std::string(right.Operation->Name) + "` | " +
                    std::string(right.LeastRole) + " |\n";
    };
    rows(ManagerProtocol::kServerClass, ManagerProtocol::kRights);
    rows(ManagerProtocol::kAccountClass, ManagerProtocol::kAccountRights);
    rows(ManagerProtocol::kEventServerClass, ManagerProtocol::kEventRights);
    want += "| `GET /{context}/backup` | " + std::string(ManagerProtocol::kBackupRole) + " |\n";
    EXPECT_EQ(doc.substr(from + begin.size(), to - from - begin.size()), want)
        << "docs/protocol.md's table of roles must list every operation with its least role";
}

} // namespace
} // namespace ServiceTest
