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

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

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
        MakeDemoDatabase(db_, 40, 3);
        TSettings settings;
        settings.DataBaseName = db_.string();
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
    MakeDemoDatabase(db, 5, 1);
    TSettings settings;
    settings.DataBaseName = db.string();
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
    EXPECT_EQ(Count(service.Log("TServerMethods1"), "ApplyChangesLicenseStats Start"), 1u); // the second run's only

    const TRun gone = Quarnctl({"--url", url, "--timeout", "5", "ping"});
    EXPECT_EQ(gone.Code, 4);
    EXPECT_NE(gone.Err.find("is unreachable"), std::string::npos) << gone.Err;
}

} // namespace
