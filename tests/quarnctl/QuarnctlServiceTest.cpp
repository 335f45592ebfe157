// The quarnctl program against the real service on a loopback port with a demo database:
// every get matches what SQLite reads from the file, a change set is applied and read back, a
// row error, a refused login, a stopped service and a key that matches no row end with their
// exit codes, and a refused change set sends nothing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <atomic>
#include <regex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include "ChangeHistory.h"
#include "FireDAC.JSON.h"
#include "FireDAC.h"
#include "JsonReader.h"
#include "ServiceProcess.h"

extern char** environ;

namespace {

using namespace ServiceTest;
using namespace std::chrono_literals;

const std::string kPassword = "Pa55:word";
const fs::path kQuarnctl = fs::path(QUARN_BUILD_DIR) / "quarnctl";

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct TRun {
    int Code = -1;
    std::string Out;
    std::string Err;
};

// Runs quarnctl in a session of its own (so without a controlling terminal: it can never
// prompt), with QUARN_PASSWORD set to password unless that is nullopt, and input on stdin.
TRun Quarnctl(std::vector<std::string> args, std::optional<std::string> password = kPassword,
              std::string_view input = {}) {
    TTempDir io;
    {
        std::ofstream(io.Path() / "in", std::ios::binary) << input;
    }
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("QUARN_PASSWORD=", 0) != 0) entries.emplace_back(*e);
    if (password) entries.push_back("QUARN_PASSWORD=" + *password);
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    args.insert(args.begin(), kQuarnctl.string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string in = (io.Path() / "in").string(), out = (io.Path() / "out").string(),
                      err = (io.Path() / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw std::runtime_error("cannot start " + kQuarnctl.string());

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "quarnctl did not end";
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    TRun run;
    run.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.Out = ReadFile(out);
    run.Err = ReadFile(err);
    return run;
}

// ---- what SQLite itself reads, in quarnctl's JSON form --------------------------------------

class TDatabase {
public:
    explicit TDatabase(const fs::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + file.string());
    }
    ~TDatabase() { sqlite3_close(db_); }
    TDatabase(const TDatabase&) = delete;
    TDatabase& operator=(const TDatabase&) = delete;

    // Rows as an array of objects: null, integer, real, string, {"$blob": base64}.
    boost::json::array Rows(const std::string& sql, const std::vector<std::string>& texts = {}) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        for (std::size_t i = 0; i < texts.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
        boost::json::array rows;
        while (sqlite3_step(st) == SQLITE_ROW) {
            boost::json::object row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                boost::json::value& v = row[sqlite3_column_name(st, c)];
                switch (sqlite3_column_type(st, c)) {
                case SQLITE_NULL: v = nullptr; break;
                case SQLITE_INTEGER: v = sqlite3_column_int64(st, c); break;
                case SQLITE_FLOAT: v = sqlite3_column_double(st, c); break;
                case SQLITE_TEXT:
                    v = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                         static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
                    break;
                default: {
                    const int n = sqlite3_column_bytes(st, c);
                    std::string encoded(4 * ((static_cast<std::size_t>(n) + 2) / 3) + 1, '\0');
                    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                                       static_cast<const unsigned char*>(sqlite3_column_blob(st, c)), n);
                    encoded.resize(static_cast<std::size_t>(length));
                    v = boost::json::object{{"$blob", encoded}};
                }
                }
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return rows;
    }

    std::string Text(const std::string& sql, const std::vector<std::string>& texts = {}) {
        const boost::json::array rows = Rows(sql, texts);
        if (rows.empty()) return "<no row>";
        return boost::json::serialize(rows.at(0).as_object().begin()->value());
    }

private:
    sqlite3* db_ = nullptr;
};

boost::json::value ParsedOutput(const TRun& run) {
    boost::system::error_code ec;
    std::size_t offset = 0;
    boost::json::value value = Quarnctl::ReadJson(run.Out, ec, offset);
    EXPECT_FALSE(ec) << run.Out.substr(0, 300);
    return value;
}

// ---- one demo service shared by the tests that read and apply ----------------------------------

class QuarnctlService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TTempDir;
        db_ = dir_->Path() / "demo.sdb";
        TSettings settings = DemoDatabaseSettings(db_, 40, 3);
        settings.ServerPassword = kPassword;
        service_ = new TService(settings);
    }
    static void TearDownTestSuite() {
        delete service_;
        delete dir_;
    }

    static std::vector<std::string> Args(std::vector<std::string> command) {
        command.insert(command.begin(), {"--url", Url(*service_), "--timeout", "20"});
        return command;
    }
    static std::string Url(const TService& service) {
        return "http://127.0.0.1:" + std::to_string(service.Port()) + "/ds_manager/";
    }
    static std::string FirstGuid() {
        TDatabase db(db_);
        return db.Rows("SELECT LicenseGUID FROM License ORDER BY rowid LIMIT 1").at(0).at("LicenseGUID").as_string().c_str();
    }

    static inline TTempDir* dir_ = nullptr;
    static inline fs::path db_;
    static inline TService* service_ = nullptr;
};

TEST_F(QuarnctlService, GetMatchesWhatSqliteReadsFromTheFile) {
    const std::string guid = FirstGuid();
    struct Case {
        std::vector<std::string> Command;
        std::string Sql;
        std::vector<std::string> Texts;
    };
    const Case cases[] = {
        {{"get", "licenses"}, "SELECT * FROM License", {}},
        {{"get", "settings"}, "SELECT * FROM Settings", {}},
        {{"get", "products"}, "SELECT * FROM Product", {}},
        {{"get", "companies"}, "SELECT * FROM Company", {}},
        {{"get", "view"}, "SELECT * FROM LicenseView", {}},
        {{"get", "stats", guid}, "SELECT * FROM LicenseStat WHERE LicenseGUID = ?", {guid}},
        {{"get", "stats", "{no such licence}"}, "SELECT * FROM LicenseStat WHERE LicenseGUID = ?", {"{no such licence}"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> command = c.Command;
        command.insert(command.begin(), {"--format", "json"});
        const TRun run = Quarnctl(Args(command));
        ASSERT_EQ(run.Code, 0) << c.Sql << ": " << run.Err;
        TDatabase db(db_);
        const boost::json::array expected = db.Rows(c.Sql, c.Texts);
        EXPECT_EQ(ParsedOutput(run), boost::json::value(expected)) << c.Sql;
        if (c.Sql == "SELECT * FROM License") {
            EXPECT_GT(expected.size(), 10u);
        }
    }
}

TEST_F(QuarnctlService, PrintsTsvWhenStdoutIsNoTerminal) {
    const TRun run = Quarnctl(Args({"get", "settings"}));
    ASSERT_EQ(run.Code, 0) << run.Err;
    TDatabase db(db_);
    const std::size_t rows = db.Rows("SELECT * FROM Settings").size();
    EXPECT_EQ(run.Out.rfind("SettingID\tName\tValue\n", 0), 0u) << run.Out;
    EXPECT_EQ(static_cast<std::size_t>(std::count(run.Out.begin(), run.Out.end(), '\n')), rows + 1);
    EXPECT_EQ(run.Err, "");
}

TEST_F(QuarnctlService, SchemaListsTheColumnsOfEveryDataSet) {
    const TRun run = Quarnctl(Args({"schema", "--format", "tsv"}));
    ASSERT_EQ(run.Code, 0) << run.Err;
    EXPECT_NE(run.Out.find("\nlicenses\tLicense\tLicenseGUID\tTEXT\tyes\tyes\n"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("\nproducts\tProduct\tPrice\tREAL\tno\tyes\n"), std::string::npos) << run.Out;
    // One line per column of each table and of the view, under the header.
    std::size_t columns = 0;
    TDatabase db(db_);
    for (const char* table : {"License", "LicenseStat", "Settings", "Product", "Company", "LicenseView"})
        columns += db.Rows(std::string("SELECT count(*) AS n FROM pragma_table_info('") + table + "')")
                       .at(0).at("n").as_int64();
    EXPECT_EQ(static_cast<std::size_t>(std::count(run.Out.begin(), run.Out.end(), '\n')), columns + 1);
}

TEST_F(QuarnctlService, AppliesAnInsertAnUpdateAndADeleteAndReadsThemBack) {
    const std::string guid = FirstGuid();
    TDatabase before(db_);
    const boost::json::array stats = before.Rows("SELECT StatID FROM LicenseStat WHERE LicenseGUID = ? ORDER BY StatID", {guid});
    ASSERT_GE(stats.size(), 2u);
    const std::int64_t goneStat = stats.at(0).at("StatID").as_int64();
    const std::int64_t changedStat = stats.at(1).at("StatID").as_int64();
    const std::string newGuid = "{0A0B0C0D-1111-2222-3333-444455556666}";

    const std::string changeSet = R"({
      "License": {"insert": [{"LicenseGUID": ")" + newGuid + R"(", "CompanyID": 1, "ProductID": 1,
                              "LicenseKey": "NEW-KEY-1", "Seats": 3, "IssuedOn": "2024-01-02",
                              "Active": 1, "Notes": "Zürich\tnew", "Signature": {"$blob": "AAH/"}}]},
      "LicenseStat": {"update": [{"key": {"LicenseGUID": ")" + guid + R"(", "StatID": )" + std::to_string(changedStat) + R"(},
                                  "set": {"UsageHours": 1.7161392603081718e+277, "ClientVersion": null}}],
                      "delete": [{"key": {"LicenseGUID": ")" + guid + R"(", "StatID": )" + std::to_string(goneStat) + R"(}}]},
      "settings": {"update": [{"key": {"Name": "TrialDays"}, "set": {"Value": "45"}}]}})";
    const TRun run = Quarnctl(Args({"apply", "-"}), kPassword, changeSet);
    ASSERT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(run.Out, "License: insert {\"LicenseGUID\":\"" + newGuid +
                           "\",\"CompanyID\":1,\"ProductID\":1,\"LicenseKey\":\"NEW-KEY-1\",\"Seats\":3,"
                           "\"IssuedOn\":\"2024-01-02\",\"Active\":1,\"Notes\":\"Zürich\\tnew\","
                           "\"Signature\":{\"$blob\":\"AAH/\"}}\n"
                           "LicenseStat: delete {\"StatID\":" + std::to_string(goneStat) + "}\n"
                           "LicenseStat: update {\"StatID\":" + std::to_string(changedStat) +
                           "} set UsageHours, ClientVersion\n"
                           "Settings: update {\"SettingID\":2} set Value\n"
                           "applied 4 changes\n");

    TDatabase after(db_);
    EXPECT_EQ(boost::json::serialize(after.Rows("SELECT * FROM License WHERE LicenseGUID = ?", {newGuid})),
              "[{\"LicenseGUID\":\"" + newGuid + "\",\"CompanyID\":1,\"ProductID\":1,\"LicenseKey\":\"NEW-KEY-1\","
              "\"Seats\":3,\"IssuedOn\":\"2024-01-02\",\"ExpiresOn\":null,\"Active\":1,\"Notes\":\"Zürich\\tnew\","
              "\"Signature\":{\"$blob\":\"AAH/\"}}]");
    EXPECT_EQ(after.Text("SELECT count(*) FROM LicenseStat WHERE StatID = " + std::to_string(goneStat)), "0");
    const boost::json::array changed = after.Rows("SELECT UsageHours, ClientVersion FROM LicenseStat WHERE StatID = " +
                                                  std::to_string(changedStat));
    EXPECT_EQ(changed.at(0).at("UsageHours").as_double(), 1.7161392603081718e+277); // bit for bit
    EXPECT_TRUE(changed.at(0).at("ClientVersion").is_null());
    EXPECT_EQ(after.Text("SELECT Value FROM Settings WHERE Name = 'TrialDays'"), "\"45\"");

    // quarnctl reads the same back.
    const TRun back = Quarnctl(Args({"--format", "json", "get", "licenses"}));
    ASSERT_EQ(back.Code, 0) << back.Err;
    EXPECT_EQ(ParsedOutput(back), boost::json::value(after.Rows("SELECT * FROM License")));
}

TEST_F(QuarnctlService, ARowErrorIsPrintedAndEndsWithOne) {
    TDatabase db(db_);
    const std::string taken = db.Rows("SELECT Name FROM Product LIMIT 1").at(0).at("Name").as_string().c_str();
    const fs::path file = dir_->Path() / "duplicate.json";
    std::ofstream(file) << R"({"Products": {"insert": [{"Name": ")" << taken << R"(", "Version": "1.0", "Price": 1}]}})";
    const TRun run = Quarnctl(Args({"apply", file.string()}));
    EXPECT_EQ(run.Code, 1) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err.rfind("quarnctl: the service refused the change set:\n"
                            "  EFDDBEngineException UNIQUE constraint failed: Product.Name\n",
                            0),
              0u)
        << run.Err;
}

TEST_F(QuarnctlService, ARefusedLoginEndsWithThree) {
    for (const auto& [user, password] : {std::pair<std::string, std::string>{"admin", "Wrong-Secret-77"},
                                         {"Admin", kPassword}}) {
        const TRun run = Quarnctl(Args({"--user", user, "ping"}), password);
        EXPECT_EQ(run.Code, 3) << user << ": " << run.Err;
        EXPECT_EQ(run.Err, "quarnctl: login refused for user \"" + user + "\": wrong user name or password\n");
        EXPECT_EQ(run.Out.find(password), std::string::npos);
    }
}

TEST_F(QuarnctlService, PasswordComesFromAFileOrTheEnvironmentOnly) {
    const fs::path file = dir_->Path() / "password";
    std::ofstream(file) << kPassword << "\n";
    const TRun fromFile = Quarnctl(Args({"--password-file", file.string(), "ping"}), std::nullopt);
    EXPECT_EQ(fromFile.Code, 0) << fromFile.Err;
    EXPECT_EQ(fromFile.Out, "127.0.0.1:" + std::to_string(service_->Port()) + ": the service answers, platform Linux\n");

    // Without a terminal to ask on, a run without a password is a usage error.
    const TRun none = Quarnctl(Args({"ping"}), std::nullopt);
    EXPECT_EQ(none.Code, 2);
    EXPECT_NE(none.Err.find("no password"), std::string::npos) << none.Err;

    const TRun onCommandLine = Quarnctl(Args({"--password", kPassword, "ping"}));
    EXPECT_EQ(onCommandLine.Code, 2);
}

// ---- a service of its own: stored text in another encoding, and column DEFAULTs ------------

// Runs SQL on the file directly (no service running on it).
void Exec(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(message + " in: " + sql);
}

// A demo database whose Company table gives CreatedOn a DEFAULT, with a service on it.
class QuarnctlOwnService : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = dir_.Path() / "demo.sdb";
        MakeDemoDatabase(db_, 5, 1);
        Exec(db_, "CREATE TABLE C2 (CompanyID INTEGER PRIMARY KEY, Name TEXT NOT NULL, Street TEXT, "
                  "PostalCode TEXT, City TEXT, Country TEXT, Email TEXT, Phone TEXT, "
                  "CreatedOn TEXT NOT NULL DEFAULT '2001-02-03');"
                  "PRAGMA legacy_alter_table = ON; INSERT INTO C2 SELECT * FROM Company; DROP TABLE Company;"
                  "ALTER TABLE C2 RENAME TO Company;");
    }
    void Start() {
        TSettings settings;
        settings.DataBaseName = db_.string();
        settings.ServerPassword = kPassword;
        service_ = std::make_unique<TService>(settings);
    }
    TRun Run(std::vector<std::string> command, std::string_view input = {}) {
        command.insert(command.begin(), {"--url", "http://127.0.0.1:" + std::to_string(service_->Port()) + "/ds_manager/"});
        return Quarnctl(command, kPassword, input);
    }

    TTempDir dir_;
    fs::path db_;
    std::unique_ptr<TService> service_;
};

TEST_F(QuarnctlOwnService, TextInAnotherEncodingSurvivesGetAndApply) {
    // Another program wrote a Windows-1252 "München".
    Exec(db_, "UPDATE Company SET City = CAST(x'4DFC6E6368656E' AS TEXT) WHERE CompanyID = 2");
    Start();

    // Every format shows the bytes, and no other text looks the same.
    const TRun json = Run({"--format", "json", "get", "companies"});
    ASSERT_EQ(json.Code, 0) << json.Err;
    const boost::json::value rows = ParsedOutput(json);
    ASSERT_TRUE(rows.is_array());
    const boost::json::value* second = nullptr;
    for (const auto& row : rows.as_array())
        if (row.at("CompanyID") == 2) second = &row;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(boost::json::serialize(second->at("City")), R"({"$text":"TfxuY2hlbg=="})");
    for (const auto& [format, shown] : {std::pair<std::string, std::string>{"tsv", "\tM\\xfcnchen\t"},
                                        {"table", "  M\\xfcnchen  "},
                                        {"csv", ",CAST(x'4dfc6e6368656e' AS TEXT),"}}) {
        const TRun r = Run({"--format", format, "get", "companies"});
        ASSERT_EQ(r.Code, 0) << format << ": " << r.Err;
        EXPECT_NE(r.Out.find(shown), std::string::npos) << format << ": " << r.Out;
    }

    // Get, then apply: an update of another column of that row, the City written back as it
    // was read, and the same value in a new row.
    const std::string city = boost::json::serialize(second->at("City"));
    const TRun applied = Run({"apply", "-"}, R"({"Company": {
        "update": [{"key": {"CompanyID": 2}, "set": {"Phone": "+49 89 123"}}],
        "insert": [{"Name": "Neu GmbH", "City": )" + city + R"(, "CreatedOn": "2024-05-06"}]}})");
    ASSERT_EQ(applied.Code, 0) << applied.Err;
    const TRun again = Run({"apply", "-"}, R"({"Company": {"update": [{"key": {"CompanyID": 2}, "set": {"City": )" + city + "}}]}}");
    ASSERT_EQ(again.Code, 0) << again.Err;

    TDatabase after(db_);
    EXPECT_EQ(boost::json::serialize(after.Rows("SELECT hex(City) AS h, typeof(City) AS t, Phone FROM Company WHERE CompanyID = 2")),
              R"([{"h":"4DFC6E6368656E","t":"text","Phone":"+49 89 123"}])");
    EXPECT_EQ(boost::json::serialize(after.Rows("SELECT hex(City) AS h FROM Company WHERE Name = 'Neu GmbH'")),
              R"([{"h":"4DFC6E6368656E"}])");

    // The history holds the text by its bytes as {"$text":...}: valid JSON, one text of it in
    // JSON output, the same object in a table.
    const TRun history = Run({"--format", "json", "history", "--table", "companies", "--key", "2"});
    ASSERT_EQ(history.Code, 0) << history.Err;
    const boost::json::value entries = ParsedOutput(history);
    ASSERT_EQ(entries.as_array().size(), 2u) << history.Out;
    const boost::json::value old = boost::json::parse(entries.as_array()[1].at("OldValues").as_string());
    EXPECT_EQ(boost::json::serialize(old), R"({"City":{"$text":"TfxuY2hlbg=="}})");
    const TRun table = Run({"--format", "table", "history", "--table", "companies", "--key", "2"});
    EXPECT_NE(table.Out.find(R"({"City":{"$text":"TfxuY2hlbg=="}})"), std::string::npos) << table.Out;
}

TEST_F(QuarnctlOwnService, AnInsertSendsOnlyItsColumnsSoDefaultsApply) {
    Start();
    const TRun applied = Run({"apply", "-"}, R"({"Company": {"insert": [{"Name": "Neu GmbH", "City": "Bern"},
                                                                         {"Name": "Zwei AG", "Phone": null}]}})");
    ASSERT_EQ(applied.Code, 0) << applied.Err;
    TDatabase after(db_);
    EXPECT_EQ(boost::json::serialize(after.Rows("SELECT Name, City, Phone, CreatedOn FROM Company "
                                                "WHERE Name IN ('Neu GmbH', 'Zwei AG') ORDER BY CompanyID")),
              R"([{"Name":"Neu GmbH","City":"Bern","Phone":null,"CreatedOn":"2001-02-03"},)"
              R"({"Name":"Zwei AG","City":null,"Phone":null,"CreatedOn":"2001-02-03"}])");
}

// ---- a service of its own: what reached it, and what happens once it is gone ----------------

TEST(QuarnctlRefusal, AKeyMatchingNoRowSendsNothingAndAStoppedServiceEndsWithFour) {
    TTempDir dir;
    const fs::path db = dir.Path() / "demo.sdb";
    TSettings settings = DemoDatabaseSettings(db, 5, 1);
    settings.ServerPassword = kPassword;
    settings.LogLevel = 0; // the operation's Debug lines show each change set that arrived
    TService service(settings);
    const std::string url = "http://127.0.0.1:" + std::to_string(service.Port()) + "/ds_manager/";
    const std::string before = ReadFile(db);

    const TRun refused = Quarnctl({"--url", url, "apply", "-"}, kPassword,
                                  R"({"Settings": {"update": [{"key": {"Name": "NoSuchSetting"}, "set": {"Value": "1"}}]}})");
    EXPECT_EQ(refused.Code, 2);
    EXPECT_EQ(refused.Err, "quarnctl: Settings.update[0]: no current row of Settings has the key "
                           "{\"Name\":\"NoSuchSetting\"}; nothing was sent\n");
    EXPECT_EQ(ReadFile(db), before);

    const TRun applied = Quarnctl({"--url", url, "apply", "-"}, kPassword,
                                  R"({"Settings": {"update": [{"key": {"Name": "TrialDays"}, "set": {"Value": "1"}}]}})");
    EXPECT_EQ(applied.Code, 0) << applied.Err;

    service.Stop();
    EXPECT_EQ(Count(service.Log("TServerMethods1"), "ApplyChangesChecked Start"), 1u); // the second run's only

    const TRun gone = Quarnctl({"--url", url, "--timeout", "5", "ping"});
    EXPECT_EQ(gone.Code, 4);
    EXPECT_NE(gone.Err.find("is unreachable"), std::string::npos) << gone.Err;
}

// ---- change history, conflicts and change-set ids over HTTP ---------------------------------

TEST_F(QuarnctlService, UsersAndTokensAreManagedFromTheCommandLine) {
    const fs::path newPassword = dir_->Path() / "new-password";
    const auto setNewPassword = [&](const std::string& password) { std::ofstream(newPassword) << password << "\n"; };
    const auto as = [&](const std::string& user, const std::string& password, std::vector<std::string> command) {
        command.insert(command.begin(), {"--user", user});
        return Quarnctl(Args(command), password);
    };
    setNewPassword("anna-pw");
    const TRun added = Quarnctl(Args({"user", "add", "anna", "--role", "editor", "--new-password-file", newPassword.string()}));
    ASSERT_EQ(added.Code, 0) << added.Err;
    EXPECT_EQ(added.Out, "account anna added with the role editor\n");
    const TRun list = Quarnctl(Args({"--format", "tsv", "user", "list"}));
    ASSERT_EQ(list.Code, 0) << list.Err;
    EXPECT_NE(list.Out.find("\nanna\teditor\tyes\t"), std::string::npos) << list.Out;

    const TRun created = as("anna", "anna-pw", {"token", "create", "nightly", "--role", "reader", "--days", "7"});
    ASSERT_EQ(created.Code, 0) << created.Err;
    const std::string token = created.Out.substr(0, created.Out.find('\n'));
    EXPECT_EQ(token.rfind("qh_", 0), 0u) << created.Out;
    EXPECT_NE(created.Err.find("shown this once"), std::string::npos) << created.Err;
    EXPECT_EQ(as("token", token, {"get", "settings"}).Code, 0);
    const TRun writes = Quarnctl(Args({"--user", "token", "apply", "-"}), token,
                                 R"({"Settings": {"insert": [{"Name": "TokenProbe", "Value": "1"}]}})");
    EXPECT_EQ(writes.Code, 1) << writes.Err;
    EXPECT_NE(writes.Err.find("needs the role editor or administrator"), std::string::npos) << writes.Err;
    const TRun tokens = as("anna", "anna-pw", {"--format", "tsv", "token", "list"});
    EXPECT_NE(tokens.Out.find("nightly\tanna\treader\t"), std::string::npos) << tokens.Out;
    EXPECT_EQ(tokens.Out.find(token), std::string::npos);
    EXPECT_EQ(as("anna", "anna-pw", {"user", "list"}).Code, 1) << "an editor lists no accounts";

    setNewPassword("anna-pw2");
    const TRun passwd = as("anna", "anna-pw", {"user", "passwd", "--new-password-file", newPassword.string()});
    ASSERT_EQ(passwd.Code, 0) << passwd.Err;
    EXPECT_EQ(as("anna", "anna-pw", {"ping"}).Code, 3);
    EXPECT_EQ(as("anna", "anna-pw2", {"ping"}).Code, 0);
    ASSERT_EQ(as("anna", "anna-pw2", {"token", "revoke", "nightly"}).Code, 0);
    EXPECT_EQ(as("token", token, {"get", "settings"}).Code, 3) << "a revoked token logs in no more";
    ASSERT_EQ(Quarnctl(Args({"user", "disable", "anna"})).Code, 0);
    EXPECT_EQ(as("anna", "anna-pw2", {"ping"}).Code, 3);
    ASSERT_EQ(Quarnctl(Args({"user", "remove", "anna"})).Code, 0);
}

TEST_F(QuarnctlService, HistoryShowsWhoChangedWhatInEveryFormat) {
    ASSERT_EQ(Quarnctl(Args({"apply", "-"}), kPassword, R"({"Settings": {"insert": [{"Name": "HistoryProbe", "Value": "1"}]}})").Code, 0);
    const TRun update = Quarnctl(Args({"apply", "-"}), kPassword,
                                 R"({"Settings": {"update": [{"key": {"Name": "HistoryProbe"}, "set": {"Value": "two"}}]}})");
    ASSERT_EQ(update.Code, 0) << update.Err;
    TDatabase db(db_);
    const std::string id = db.Text("SELECT SettingID FROM Settings WHERE Name = 'HistoryProbe'");

    const TRun json = Quarnctl(Args({"history", "--table", "settings", "--key", id, "--format", "json"}));
    ASSERT_EQ(json.Code, 0) << json.Err;
    const boost::json::array entries = ParsedOutput(json).as_array();
    ASSERT_EQ(entries.size(), 2u) << json.Out;
    const boost::json::object& changed = entries[1].as_object();
    EXPECT_EQ(changed.at("UserName"), "admin");
    EXPECT_EQ(changed.at("ClientAddress"), "127.0.0.1");
    EXPECT_EQ(changed.at("TableName"), "Settings");
    EXPECT_EQ(changed.at("RowKey"), boost::json::string("{\"SettingID\":" + id + "}"));
    EXPECT_EQ(changed.at("Operation"), "update");
    EXPECT_EQ(changed.at("OldValues"), R"({"Value":"1"})");
    EXPECT_EQ(changed.at("NewValues"), R"({"Value":"two"})");
    EXPECT_TRUE(std::regex_match(std::string(changed.at("ChangeSetId").as_string()),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(entries[0].at("Operation"), "insert");
    const std::int64_t seq = changed.at("Seq").as_int64();

    // The other formats show the same entries; --since starts at an entry.
    const TRun tsv = Quarnctl(Args({"history", "--since", std::to_string(seq), "--format", "tsv"}));
    ASSERT_EQ(tsv.Code, 0) << tsv.Err << tsv.Out;
    EXPECT_EQ(tsv.Out.rfind("Seq\tTime\tUserName\tClientAddress\tChangeSetId\tTableName\tRowKey\tOperation\tOldValues\tNewValues\n", 0), 0u) << tsv.Out;
    EXPECT_NE(tsv.Out.find("\tupdate\t{\"Value\":\"1\"}\t{\"Value\":\"two\"}\n"), std::string::npos) << tsv.Out;
    const TRun csv = Quarnctl(Args({"history", "--since", std::to_string(seq), "--key", "{\"SettingID\":" + id + "}", "--format", "csv"}));
    ASSERT_EQ(csv.Code, 0) << csv.Err;
    EXPECT_EQ(std::count(csv.Out.begin(), csv.Out.end(), '\n'), 2) << csv.Out;
    EXPECT_NE(csv.Out.find(",\"update\",\"{\"\"Value\"\":\"\"1\"\"}\","), std::string::npos) << csv.Out;
    const TRun table = Quarnctl(Args({"history", "--since", std::to_string(seq), "--table", "Settings", "--format", "table"}));
    ASSERT_EQ(table.Code, 0) << table.Err;
    EXPECT_NE(table.Out.find("(1 row"), std::string::npos) << table.Out;

    // The history never holds the password.
    const std::string file = ChangeHistory::HistoryFileName(db_.string());
    EXPECT_EQ(ReadFile(file).find(kPassword), std::string::npos);
    EXPECT_EQ(ReadFile(db_).find(kPassword), std::string::npos);
}

// A value of more than 1 MiB, which the history keeps deflated, comes back byte for byte.
TEST_F(QuarnctlService, HistoryGivesALargeValueExactly) {
    std::string value;
    for (int i = 0; value.size() < (std::size_t{3} << 19); ++i) value += "row " + std::to_string(i * 7919 % 100003) + ";";
    boost::json::object insert{{"Name", "LargeProbe"}, {"Value", value}};
    boost::json::object changes{{"Settings", boost::json::object{{"insert", boost::json::array{insert}}}}};
    const TRun apply = Quarnctl(Args({"apply", "-"}), kPassword, boost::json::serialize(changes));
    ASSERT_EQ(apply.Code, 0) << apply.Err;
    const std::string id = TDatabase(db_).Text("SELECT SettingID FROM Settings WHERE Name = 'LargeProbe'");
    const TRun json = Quarnctl(Args({"history", "--table", "settings", "--key", id, "--format", "json"}));
    ASSERT_EQ(json.Code, 0) << json.Err;
    const boost::json::array entries = ParsedOutput(json).as_array();
    ASSERT_EQ(entries.size(), 1u);
    const boost::json::value written = boost::json::parse(std::string(entries[0].at("NewValues").as_string()));
    EXPECT_TRUE(written.at("Value") == boost::json::string(value));
    EXPECT_LT(fs::file_size(ChangeHistory::HistoryFileName(db_.string())), value.size()); // kept deflated
}

// A client over HTTP: one login, the tables as FireDAC data sets, checked change sets.
class TClient {
public:
    explicit TClient(std::uint16_t port) : port_(port) {}

    FireDAC::TFDMemTable Read(const std::string& operation, const std::string& arg = {}) {
        const TReply reply = Call("GET", "/ds_manager/rest/TServerMethods1/" + operation + (arg.empty() ? "" : "/" + arg));
        EXPECT_EQ(reply.Status, 200) << reply.Body;
        return FireDAC::DataSetsFromJSON(reply.Json.at("result").at(0)).at(0).second;
    }
    // The error text, "" on success; the reply's kind of error in LastErrorKind.
    std::string ApplyChecked(const std::string& id, const FireDAC::TFDJSONDeltas& deltas) {
        const TReply reply = Call("POST", "/ds_manager/rest/TServerMethods1/%22ApplyChangesChecked%22/" + id,
                                  boost::json::serialize(FireDAC::DeltasToJSON(deltas)));
        LastErrorKind = reply.Header("quarn-error-kind");
        if (reply.Status == 200) return {};
        return reply.Json.is_object() ? std::string(reply.Json.at("error").as_string()) : reply.Body;
    }
    // Five deltas over the metadata of `meta`, the one named `name` holding `delta`'s changes.
    static FireDAC::TFDJSONDeltas ChangeSet(const std::string& name, FireDAC::TFDDelta delta) {
        FireDAC::TFDJSONDeltas deltas;
        for (const char* n : {"License", "LicenseStat", "Settings", "Products", "Company"})
            deltas.Add(n, n == name ? delta : FireDAC::TFDDelta(delta.Meta));
        return deltas;
    }

    std::string LastErrorKind;

private:
    TReply Call(const std::string& method, const std::string& target, const std::string& body = {}) {
        THeaders headers;
        if (session_.empty()) headers.emplace_back("Authorization", BasicAuth("admin", kPassword));
        else headers.emplace_back("Pragma", "dssession=" + session_);
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        headers.emplace_back("Quarn-Error-Kind", "1");
        TReply reply = Http(port_, method, target, headers, body);
        if (session_.empty()) session_ = reply.Session();
        return reply;
    }
    std::uint16_t port_;
    std::string session_;
};

TEST_F(QuarnctlService, ConcurrentWritersOfOneRowGetOneSuccessAndConflictsAndAnotherColumnSucceeds) {
    constexpr int kPriceWriters = 5;
    const FireDAC::TFDMemTable products = TClient(service_->Port()).Read("GetProducts");
    const FireDAC::TFDRow original = products.Rows.at(0);
    const int price = products.Meta.IndexOf("Price"), edition = products.Meta.IndexOf("Edition");
    std::vector<std::string> results(kPriceWriters + 1);
    std::vector<std::string> kinds(kPriceWriters + 1);
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int i = 0; i <= kPriceWriters; ++i) {
        writers.emplace_back([&, i] {
            TClient client(service_->Port());
            client.Read("GetSettings"); // logged in before the race starts
            FireDAC::TFDRow row = original;
            if (i < kPriceWriters) row[price] = 1000.0 + i;
            else row[edition] = std::string("Edited concurrently");
            FireDAC::TFDDelta delta(products.Meta);
            delta.AppendModify(original, row);
            ++ready;
            while (ready < kPriceWriters + 1) std::this_thread::yield();
            results[i] = client.ApplyChecked("race-" + std::to_string(i), TClient::ChangeSet("Products", delta));
            kinds[i] = client.LastErrorKind;
        });
    }
    for (std::thread& t : writers) t.join();

    EXPECT_EQ(results[kPriceWriters], "") << "another column of the same row";
    int succeeded = -1, conflicts = 0;
    for (int i = 0; i < kPriceWriters; ++i) {
        if (results[i].empty()) {
            EXPECT_EQ(succeeded, -1) << "two writers of the same column succeeded";
            succeeded = i;
        } else {
            ++conflicts;
            EXPECT_EQ(kinds[i], "Conflict");
            EXPECT_THAT(results[i], ::testing::HasSubstr("EFDException Conflict in table \"Product\", key {\"ProductID\":"));
            EXPECT_THAT(results[i], ::testing::HasSubstr("column \"Price\": original " + FireDAC::ValueJSON(original[price])));
            EXPECT_THAT(results[i], ::testing::HasSubstr(", intended " + FireDAC::ValueJSON(1000.0 + i)));
        }
    }
    ASSERT_NE(succeeded, -1);
    EXPECT_EQ(conflicts, kPriceWriters - 1);
    for (int i = 0; i < kPriceWriters; ++i) {
        if (i != succeeded) {
            EXPECT_THAT(results[i], ::testing::HasSubstr(", current " + FireDAC::ValueJSON(1000.0 + succeeded)));
        }
    }
    TDatabase db(db_);
    EXPECT_EQ(db.Text("SELECT Price FROM Product WHERE ProductID = " + FireDAC::ValueJSON(original[0])),
              boost::json::serialize(boost::json::value(1000.0 + succeeded)));
}

// Scripts that read a counter with get, add one and write it with apply, each its own quarnctl
// processes, at the same time: with the value they read as "was", a concurrent increment makes
// the apply fail with a conflict, the script reads again, and no increment is lost.
TEST_F(QuarnctlService, ConcurrentReadModifyWriteScriptsWithWasLoseNoUpdate) {
    constexpr int kScripts = 3, kIncrements = 5, kMaxAttempts = 60;
    ASSERT_EQ(Quarnctl(Args({"apply", "-"}), kPassword, R"({"Settings": {"insert": [{"Name": "Counter", "Value": "0"}]}})").Code, 0);
    std::atomic<int> conflicts{0};
    std::vector<std::string> failures(kScripts);
    std::vector<std::thread> scripts;
    for (int s = 0; s < kScripts; ++s) {
        scripts.emplace_back([&, s] {
            for (int done = 0, attempts = 0; done < kIncrements && attempts < kMaxAttempts; ++attempts) {
                const TRun get = Quarnctl(Args({"get", "settings", "--format", "json"}));
                if (get.Code != 0) { failures[s] = "get: " + get.Err; return; }
                std::string value;
                const boost::json::value rows = boost::json::parse(get.Out);
                for (const boost::json::value& row : rows.as_array())
                    if (row.at("Name") == "Counter") value = row.at("Value").as_string().c_str();
                const int n = std::stoi(value);
                const TRun apply = Quarnctl(Args({"apply", "-"}), kPassword,
                                            fmt::format(R"({{"Settings": {{"update": [{{"key": {{"Name": "Counter"}},
                                                "was": {{"Value": "{}"}}, "set": {{"Value": "{}"}}}}]}}}})", n, n + 1));
                if (apply.Code == 0) {
                    ++done;
                } else if (apply.Code == 1 && apply.Err.find("EFDException Conflict") != std::string::npos) {
                    ++conflicts;
                } else {
                    failures[s] = "apply: " + apply.Err;
                    return;
                }
                if (done == kIncrements) return;
            }
            if (failures[s].empty()) failures[s] = "too many attempts";
        });
    }
    for (std::thread& t : scripts) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    TDatabase db(db_);
    EXPECT_EQ(db.Text("SELECT Value FROM Settings WHERE Name = 'Counter'"),
              "\"" + std::to_string(kScripts * kIncrements) + "\"")
        << conflicts << " conflicts were retried";
}

// A checked change set of `count` new LicenseStat rows named "<prefix>-<n>".
FireDAC::TFDJSONDeltas ManyStats(TClient& client, const std::string& guid, const std::string& prefix, int count) {
    const FireDAC::TFDMemTable stats = client.Read("GetLicenseStats", guid);
    FireDAC::TFDDelta delta(stats.Meta);
    for (int i = 0; i < count; ++i)
        delta.AppendInsert({FireDAC::TFDValue{}, guid, prefix + "-" + std::to_string(i), std::string("2024-03-05T10:00:00"),
                            std::int64_t{i}, 0.5, std::string("4.0")});
    return TClient::ChangeSet("LicenseStat", std::move(delta));
}

TEST(CheckedApplyCrash, KilledServiceLeavesRowsAndHistoryAllOrNothingAndTheIdAppliesOnce) {
    constexpr int kRows = 10000;
    TTempDir dir;
    const fs::path db = dir.Path() / "demo.sdb";
    MakeDemoDatabase(db, 5, 1);
    const fs::path history = ChangeHistory::HistoryFileName(db.string());
    TSettings settings;
    settings.DataBaseName = db.string();
    settings.ServerPassword = kPassword;
    std::string guid;
    {
        TDatabase read(db);
        guid = read.Rows("SELECT LicenseGUID FROM License LIMIT 1").at(0).at("LicenseGUID").as_string().c_str();
    }
    // Rows, history entries and kept ids of one change set, read as a restarted service would
    // (opening the files rolls back what a killed one left half done).
    auto counts = [&](const std::string& id) {
        std::array<std::int64_t, 3> n{};
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        auto count = [](sqlite3* handle, const std::string& sql, const std::string& arg) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::int64_t{-1};
            sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
            const std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
            sqlite3_finalize(st);
            return v;
        };
        n[0] = count(h, "SELECT count(*) FROM LicenseStat WHERE MachineName LIKE ?1 || '-%'", id);
        sqlite3_close(h);
        sqlite3_open(history.c_str(), &h);
        // Killed before the history's tables were first created: no entries.
        n[1] = std::max<std::int64_t>(0, count(h,
                                               "SELECT coalesce(sum(b.LastSeq - b.FirstSeq + 1), 0) FROM ChangeBatch b"
                                               " JOIN ChangeCall c ON c.CallSeq = b.CallSeq WHERE c.ChangeSetId = ?1",
                                               id));
        n[2] = std::max<std::int64_t>(0, count(h, "SELECT count(*) FROM ChangeSet WHERE ChangeSetId = ?1", id));
        sqlite3_close(h);
        return n;
    };
    const fs::path journal = db.string() + "-journal";
    for (const int delayMs : {0, 40, 150}) {
        SCOPED_TRACE("killed " + std::to_string(delayMs) + " ms after the first write");
        const std::string id = "crash" + std::to_string(delayMs);
        {
            auto service = std::make_unique<TService>(settings);
            TClient client(service->Port());
            const FireDAC::TFDJSONDeltas deltas = ManyStats(client, guid, id, kRows);
            std::thread sender([&] {
                try {
                    client.ApplyChecked(id, deltas);
                } catch (const std::exception&) {
                    // the service was killed before its reply
                }
            });
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!fs::exists(journal) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            service.reset(); // SIGKILL
            sender.join();
        }
        const auto n = counts(id);
        EXPECT_TRUE((n == std::array<std::int64_t, 3>{0, 0, 0}) || (n == std::array<std::int64_t, 3>{kRows, kRows, 1}))
            << n[0] << " rows, " << n[1] << " entries, " << n[2] << " ids";

        // A restarted service applies the same id once: again if the kill undid it, not at all if not.
        TService service(settings);
        TClient client(service.Port());
        const FireDAC::TFDJSONDeltas deltas = ManyStats(client, guid, id, kRows);
        EXPECT_EQ(client.ApplyChecked(id, deltas), "");
        EXPECT_EQ(client.ApplyChecked(id, deltas), "");
        EXPECT_EQ(counts(id), (std::array<std::int64_t, 3>{kRows, kRows, 1}));
        service.Stop();
    }
}

} // namespace
