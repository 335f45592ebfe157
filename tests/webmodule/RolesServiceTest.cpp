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
        Accounts::TAccountStore store(ManagerProtocol::HistoryFileName(db_.string()));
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

} // namespace
} // namespace ServiceTest
