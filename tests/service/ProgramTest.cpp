// The real program: started as a child process in the foreground with its own copy, settings
// file and folders in a temporary folder, stopped by its process id.
#include "ChildProcess.h"
#include "HttpTestClient.h"
#include "TempFolder.h"

#include "Quarn.Crypto.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDefaultPage = "<html><heading/><body>Quarnsuite REST SERVER License Manager PLATFORM</body></html>";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A copy of the program in a temporary folder, so its settings file next to it is the test's
// own (the build folder may hold the demo's).
class Program {
public:
    Program() {
        program_ = temp_.Path() / "QuarnhubManagerService";
        fs::copy_file(fs::path(QUARN_BUILD_DIR) / "QuarnhubManagerService", program_);
        fs::permissions(program_, fs::perms::owner_all);
        environment_ = {"PATH=/usr/bin:/bin", "QUARN_SETTINGS_KEY=Hollow7Tide9Mirror4Basalt",
                        "QUARN_COMMON_DOCUMENTS=" + (temp_.Path() / "docs").string(),
                        "LOGS_DIRECTORY=" + (temp_.Path() / "logs").string()};
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void Settings(const std::string& general) { std::ofstream(SettingsFile()) << "[General]\n" << general; }
    fs::path SettingsFile() const { return temp_.Path() / "QuarnhubManagerService.settings"; }
    const fs::path& Path() const { return program_; }
    const fs::path& Folder() const { return temp_.Path(); }
    void SetEnv(const std::string& assignment) { environment_.push_back(assignment); }
    // What the next runs read on standard input (else /dev/null).
    void Input(const std::string& text) { std::ofstream(InFile(), std::ios::binary) << text; }
    void UnsetEnv(const std::string& name) {
        std::erase_if(environment_, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    }

    void Start(std::vector<std::string> args = {}) {
        std::vector<std::string> words{program_.string()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (auto& e : environment_) envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string in = fs::exists(InFile()) ? InFile().string() : std::string("/dev/null");
        pid_ = TestSupport::StartChild(program_.string(), argv.data(), envp.data(), in, OutFile().string(),
                                       ErrFile().string());
    }

    // Exit code, or nullopt when the process did not end within the time.
    std::optional<int> Wait(std::chrono::milliseconds timeout = 20s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    int Run(std::vector<std::string> args) {
        Start(std::move(args));
        return Wait().value_or(-1);
    }

    void Signal(int signal) { ASSERT_EQ(::kill(pid_, signal), 0); }

    // Waits for a line on stderr matching the pattern; returns the first capture group (or "").
    std::optional<std::string> WaitForLine(const std::string& pattern, std::chrono::milliseconds timeout = 20s) {
        const std::regex re(pattern);
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            std::smatch match;
            const std::string err = Err();
            if (std::regex_search(err, match, re)) return match.size() > 1 ? match[1].str() : "";
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::string Out() const { return ReadFile(OutFile()); }
    std::string Err() const { return ReadFile(ErrFile()); }

private:
    fs::path InFile() const { return temp_.Path() / "stdin.txt"; }
    fs::path OutFile() const { return temp_.Path() / "stdout.txt"; }
    fs::path ErrFile() const { return temp_.Path() / "stderr.txt"; }

    TempFolder temp_;
    fs::path program_;
    std::vector<std::string> environment_;
    pid_t pid_ = -1;
};

TEST(ProgramTest, ServesTheDefaultPageOnTheConfiguredPortAndStopsOnSigterm) {
    Program p;
    const std::uint16_t port = HttpTest::FreePort();
    p.Settings("Port=" + std::to_string(65536 + port) + "\nPathInfo=ds_manager/\n"); // low 16 bits
    p.Start();
    ASSERT_TRUE(p.WaitForLine("Running; listening on 0\\.0\\.0\\.0:" + std::to_string(port))) << p.Err();
    EXPECT_NE(p.Err().find("Settings file: " + p.SettingsFile().string()), std::string::npos) << p.Err();
    // The tests' settings key is the one of earlier installations: said at start.
    EXPECT_NE(p.Err().find("--rekey-settings"), std::string::npos) << p.Err();

    struct Case {
        const char* method;
        const char* path;
    };
    for (const Case c : {Case{"GET", "/"}, Case{"POST", "/"}, Case{"DELETE", "/"}, Case{"GET", "/index.html"},
                         Case{"PUT", "/a/b/c"}, Case{"GET", "/ds_managerX/rest"}, Case{"GET", "/ds_manager"}}) {
        const HttpTest::Reply reply = HttpTest::Get(port, c.path, c.method);
        EXPECT_EQ(reply.Status, 200) << c.method << " " << c.path;
        EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8") << c.method << " " << c.path;
        EXPECT_EQ(reply.Body, kDefaultPage) << c.method << " " << c.path;
    }

    // Paused, it still answers; continued, it reports Running again.
    p.Signal(SIGUSR1);
    ASSERT_TRUE(p.WaitForLine("Paused")) << p.Err();
    EXPECT_EQ(HttpTest::Get(port, "/").Body, kDefaultPage);
    p.Signal(SIGUSR2);
    ASSERT_TRUE(p.WaitForLine("Continue pending[^\\n]*\\n[^\\n]*Running")) << p.Err();

    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_NE(p.Err().find("QuarnRestSrvcManager: Stopped"), std::string::npos) << p.Err();
}

TEST(ProgramTest, WithoutPortItListensOnSystemChosenPortsAndCtrlCStopsIt) {
    Program p;
    p.Settings("LogLevel=3\n");
    p.Start();
    const std::optional<std::string> port = p.WaitForLine("Running; listening on 0\\.0\\.0\\.0:([0-9]+)");
    ASSERT_TRUE(port) << p.Err();
    ASSERT_NE(*port, "0");
    EXPECT_EQ(HttpTest::Get(static_cast<std::uint16_t>(std::stoi(*port)), "/").Body, kDefaultPage);
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0);
}

// A supervisor or script must see the failure: exit code 1, not the 0 of a stop.
TEST(ProgramTest, PortInUseEndsTheProcessWithExitCode1AfterTheEventLogEntry) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor busy(ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    Program p;
    p.Settings("Port=" + std::to_string(busy.local_endpoint().port()) + "\n");
    p.Start();
    EXPECT_EQ(p.Wait(), 1) << p.Err();
    const std::string err = p.Err();
    EXPECT_NE(err.find("QuarnRestSrvcManager: error: Service failed on start: Cannot listen on 0.0.0.0:"), std::string::npos)
        << err;
    EXPECT_NE(err.find("QuarnRestSrvcManager: Stopped"), std::string::npos) << err;
}

TEST(ProgramTest, StartupFailureOfTheSettingsEndsWithExitCode1) {
    Program p;
    p.Settings("ServerPassword=c29tZXRoaW5nIGVuY3J5cHRlZA==\n");
    p.UnsetEnv("QUARN_SETTINGS_KEY");
    EXPECT_EQ(p.Run({}), 1);
    EXPECT_NE(p.Err().find("Start-up failed: "), std::string::npos) << p.Err();
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() { ::close(fd_); }
    // The next message, or "" when none came in time.
    std::string Next() {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    fs::path path_;
    int fd_ = -1;
};

TEST(ProgramTest, UnderSystemdStatesGoToTheNotifySocketAndErrorsGetTheirPriority) {
    Program p;
    const std::uint16_t port = HttpTest::FreePort();
    p.Settings("Port=" + std::to_string(port) + "\n");
    NotifySocket notify(p.Folder() / "notify");
    p.SetEnv("NOTIFY_SOCKET=" + (p.Folder() / "notify").string());
    p.Start();

    EXPECT_EQ(notify.Next(), "STATUS=Start pending");
    const std::string ready = notify.Next();
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=Running; listening on 0.0.0.0:" + std::to_string(port), 0), 0u) << ready;
    EXPECT_EQ(HttpTest::Get(port, "/").Status, 200);
    p.Signal(SIGTERM);
    EXPECT_EQ(notify.Next().rfind("STOPPING=1\nSTATUS=Stop pending", 0), 0u);
    EXPECT_EQ(notify.Next(), "STATUS=Stopped");
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_NE(p.Err().find("<6>QuarnRestSrvcManager: Running"), std::string::npos) << p.Err();

    // A second instance on the same port fails to start: an error entry for the journal and
    // exit code 1, so Restart=on-failure acts.
    Program second;
    second.Settings("Port=" + std::to_string(port) + "\n");
    second.SetEnv("NOTIFY_SOCKET=" + (p.Folder() / "notify").string());
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor busy(ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), port));
    EXPECT_EQ(second.Run({}), 1);
    EXPECT_NE(second.Err().find("<3>QuarnRestSrvcManager: Service failed on start: "), std::string::npos) << second.Err();

    // Log lines at Error reach the journal too, under their module's tag (here: a certificate
    // that is missing), not only the log files.
    Program third;
    third.Settings("Port=0\nHttpsPort=" + std::to_string(HttpTest::FreePort()) +
                   "\nCertificateFile=missing.crt\nPrivateKeyFile=missing.key\n");
    third.SetEnv("NOTIFY_SOCKET=" + (p.Folder() / "notify").string());
    EXPECT_EQ(third.Run({}), 1);
    EXPECT_NE(third.Err().find("<3>TQuarnRestSrvcManager: HTTPS cannot start: "), std::string::npos) << third.Err();
}

// With WatchdogSec= systemd passes WATCHDOG_USEC (and WATCHDOG_PID); the running service feeds
// the watchdog at a third of the interval while its accept loops and log writer are alive.
TEST(ProgramTest, UnderASystemdWatchdogItSendsWatchdogWhileRunning) {
    Program p;
    p.Settings("Port=0\n");
    NotifySocket notify(p.Folder() / "notify");
    p.SetEnv("NOTIFY_SOCKET=" + (p.Folder() / "notify").string());
    p.SetEnv("WATCHDOG_USEC=300000");
    p.Start();
    int watchdogs = 0;
    for (int i = 0; i < 20 && watchdogs < 3; ++i) {
        const std::string message = notify.Next();
        ASSERT_NE(message, "") << p.Err();
        if (message == "WATCHDOG=1") ++watchdogs;
    }
    EXPECT_EQ(watchdogs, 3);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
}

struct OptionCase {
    std::vector<std::string> args;
    int exitCode;
    const char* stdoutHolds;
    const char* stderrHolds;
};

class ProgramOptionTest : public testing::TestWithParam<OptionCase> {};

// Settings that cannot load: the options must not need them.
TEST_P(ProgramOptionTest, AnsweredBeforeTheSettingsAreLoaded) {
    const OptionCase& c = GetParam();
    Program p;
    p.Settings("ServerPassword=c29tZXRoaW5nIGVuY3J5cHRlZA==\n");
    p.UnsetEnv("QUARN_SETTINGS_KEY");
    EXPECT_EQ(p.Run(c.args), c.exitCode) << p.Err();
    EXPECT_NE(p.Out().find(c.stdoutHolds), std::string::npos) << p.Out();
    EXPECT_NE(p.Err().find(c.stderrHolds), std::string::npos) << p.Err();
}

INSTANTIATE_TEST_SUITE_P(Options, ProgramOptionTest,
                         testing::Values(OptionCase{{"--help"}, 0, "/INSTALL", ""},
                                         OptionCase{{"/silent", "--version"}, 0, ".", ""},
                                         OptionCase{{"--no-such-option"}, 1, "", "--no-such-option"},
                                         OptionCase{{"--encrypt-password"}, 1, "", "QUARN_SETTINGS_KEY"}));

// --check: loads what a start loads, says what is wrong, serves nothing, creates nothing.
TEST(ProgramTest, CheckLoadsSettingsCertificateAndDatabaseAndSaysEachProblem) {
    Program p;
    const fs::path good = p.Folder() / "good.sdb";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(good.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE License (LicenseGUID TEXT); CREATE TABLE LicenseStat (LicenseGUID TEXT);"
                               "CREATE TABLE Settings (x); CREATE TABLE Product (x); CREATE TABLE Company (x);"
                               "CREATE VIEW LicenseView AS SELECT * FROM License",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const fs::path missing = p.Folder() / "misspelt.sdb";
    const fs::path second = p.Folder() / "second.settings";
    std::ofstream(second) << "[General]\nDataBaseName=" << good.string() << "\n";
    struct Case {
        std::string settings;
        std::vector<std::string> args;
        int exitCode;
        std::string said; // on stdout (exit code 0) or stderr
    };
    for (const Case& c : {
             Case{"DataBaseName=" + good.string() + "\n", {"--check"}, 0, "database: " + good.string() + ": ok"},
             Case{"DataBaseName=" + missing.string() + "\n", {"--check"}, 1, "problem: database: the database " +
                                                                                 missing.string() + " cannot be read"},
             Case{"DataBaseName=" + good.string() + "\nHttpsPort=1\nCertificateFile=none.crt\nPrivateKeyFile=none.key\n",
                  {"--check"},
                  1,
                  "problem: certificate: "},
             Case{"DataBaseName=" + missing.string() + "\n", {"--settings", second.string(), "--check"}, 0,
                  "settings: " + second.string()},
             Case{"", {"--check", "--settings", (p.Folder() / "none.settings").string()}, 1, "does not exist"},
             Case{"ServerPassword=c29tZXRoaW5nIGVuY3J5cHRlZA==\n", {"--check"}, 1, "problem: settings: "},
         }) {
        p.Settings(c.settings);
        if (c.settings.find("ServerPassword") != std::string::npos) p.UnsetEnv("QUARN_SETTINGS_KEY");
        EXPECT_EQ(p.Run(c.args), c.exitCode) << c.settings << p.Out() << p.Err();
        EXPECT_NE((c.exitCode == 0 ? p.Out() : p.Err()).find(c.said), std::string::npos) << p.Out() << p.Err();
        EXPECT_NE(p.Out().find(c.exitCode == 0 ? "configuration ok" : "problem"), std::string::npos) << p.Out();
        EXPECT_FALSE(fs::exists(missing)) << "--check created the database file";
    }
}

TEST(ProgramTest, AddUserCreatesAnAccountInTheHistoryFileWithoutTheSharedPassword) {
    Program p;
    p.Settings("DataBaseName=" + (p.Folder() / "licences.sdb").string() + "\n");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int rc;
        std::string out, err;
    };
    p.Input("pw\n");
    ASSERT_EQ(p.Run({"--add-user", "early"}), 1);
    EXPECT_NE(p.Err().find("licences.sdb does not exist"), std::string::npos) << p.Err();
    std::ofstream(p.Folder() / "licences.sdb").close(); // an empty database
    const Case cases[] = {
        {{"--add-user", "anne", "--role", "editor"}, "s3cret\n", 0, "Account \"anne\" added with the role editor", ""},
        {{"--add-user", "anne", "--role", "reader"}, "other\n", 1, "", "exists already"},
        {{"--add-user", "bob", "--role", "owner"}, "pw\n", 1, "", "Unknown role \"owner\""},
        {{"--add-user", "token"}, "pw\n", 1, "", "is not allowed"},
        {{"--add-user", "carl"}, "\n", 1, "", "The password is empty."},
        {{"--add-user", "carl"}, "pw\n", 0, "with the role reader", ""},
    };
    for (const Case& c : cases) {
        p.Input(c.input);
        EXPECT_EQ(p.Run(c.args), c.rc) << c.args[1] << ": " << p.Err();
        EXPECT_NE(p.Out().find(c.out), std::string::npos) << c.args[1] << ": " << p.Out();
        EXPECT_NE(p.Err().find(c.err), std::string::npos) << c.args[1] << ": " << p.Err();
        if (c.input.size() > 1)
            EXPECT_EQ((p.Out() + p.Err()).find(c.input.substr(0, c.input.size() - 1)), std::string::npos)
                << "the password is never printed";
    }
    EXPECT_TRUE(fs::exists(p.Folder() / "licences.history.sdb"));
}

TEST(ProgramTest, RekeySettingsMovesServerPasswordToANewStoredKey) {
    Program p;
    p.Input("s3cret\n");
    ASSERT_EQ(p.Run({"--encrypt-password"}), 0) << p.Err();
    const std::string stored = p.Out().substr(0, p.Out().size() - 1);
    p.Settings("Port=0\r\nServerUser=admin\r\nServerPassword=" + stored + "\r\nLogLevel=3\r\n");
    const fs::path credstore = p.Folder() / "credstore";
    p.SetEnv("QUARN_CREDSTORE_DIR=" + credstore.string());

    ASSERT_EQ(p.Run({"--rekey-settings"}), 0) << p.Err();
    EXPECT_NE(p.Out().find("re-encrypted under a new random settings key"), std::string::npos) << p.Out();
    const std::string key = ReadFile(credstore / "QuarnRestSrvcManager.settings-key");
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(p.Out().find(key), std::string::npos);
    const std::string settings = ReadFile(p.SettingsFile());
    const std::string prefix = "Port=0\r\nServerUser=admin\r\nServerPassword=";
    ASSERT_EQ(settings.rfind("[General]\n" + prefix, 0), 0u) << settings;
    const std::string now = settings.substr(10 + prefix.size(), settings.find("\r\nLogLevel") - 10 - prefix.size());
    EXPECT_NE(now, stored);
    EXPECT_EQ(Quarn::Crypto::Decrypt(key, now), "s3cret");
    EXPECT_TRUE(settings.ends_with("\r\nLogLevel=3\r\n")) << settings;
    EXPECT_FALSE(fs::exists(p.SettingsFile().string() + ".rekey"));
}

TEST(ProgramTest, InstallAndUninstallThroughTheSwitches) {
    Program p;
    const fs::path units = p.Folder() / "units";
    const fs::path log = p.Folder() / "systemctl.log";
    const fs::path systemctl = p.Folder() / "systemctl";
    std::ofstream(systemctl) << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\n";
    fs::permissions(systemctl, fs::perms::owner_all);
    p.SetEnv("QUARN_SYSTEMD_UNIT_DIR=" + units.string());
    p.SetEnv("QUARN_CREDSTORE_DIR=" + (p.Folder() / "credstore").string());
    p.SetEnv("QUARN_SYSTEMCTL=" + systemctl.string());
    p.SetEnv("QUARN_USERADD=/bin/true"); // never a real user from a test

    ASSERT_EQ(p.Run({"service", "-InStAlL"}), 0) << p.Err();
    EXPECT_NE(p.Out().find("installed"), std::string::npos) << p.Out();
    const std::string unit = ReadFile(units / "QuarnRestSrvcManager.service");
    EXPECT_NE(unit.find("\nExecStart=" + p.Path().string() + "\n"), std::string::npos) << unit;
    EXPECT_EQ(ReadFile(p.Folder() / "credstore" / "QuarnRestSrvcManager.settings-key"), "Hollow7Tide9Mirror4Basalt");

    ASSERT_EQ(p.Run({"/UNINSTALL", "/SILENT"}), 0) << p.Err();
    EXPECT_EQ(p.Out(), "");
    EXPECT_FALSE(fs::exists(units / "QuarnRestSrvcManager.service"));
    EXPECT_NE(ReadFile(log).find("--quiet disable QuarnRestSrvcManager.service"), std::string::npos);

    ASSERT_EQ(p.Run({"/UNINSTALL"}), 1);
    EXPECT_NE(p.Err().find("not installed"), std::string::npos) << p.Err();
}

// What the packages' install steps run: a random key the first time, the stored key kept on
// later runs, an operator's key from QUARN_SETTINGS_KEY replacing it; a credential folder that
// cannot be made fails with exit code 1. Settings that cannot load do not matter.
TEST(ProgramTest, StoreSettingsKeyCreatesKeepsAndReplacesTheRootOnlyCredential) {
    Program p;
    p.Settings("ServerPassword=c29tZXRoaW5nIGVuY3J5cHRlZA==\n");
    p.UnsetEnv("QUARN_SETTINGS_KEY");
    const fs::path store = p.Folder() / "credstore";
    const fs::path credential = store / "QuarnRestSrvcManager.settings-key";
    p.SetEnv("QUARN_CREDSTORE_DIR=" + store.string());
    auto mode = [](const fs::path& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    };

    ASSERT_EQ(p.Run({"--store-settings-key"}), 0) << p.Err();
    EXPECT_NE(p.Out().find("New random settings key stored"), std::string::npos) << p.Out();
    const std::string first = ReadFile(credential);
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
    EXPECT_EQ(p.Out().find(first), std::string::npos);
    EXPECT_EQ(mode(credential), 0600u);
    EXPECT_EQ(mode(store), 0700u);

    ASSERT_EQ(p.Run({"--store-settings-key"}), 0) << p.Err();
    EXPECT_NE(p.Out().find("Settings key kept"), std::string::npos) << p.Out();
    EXPECT_EQ(ReadFile(credential), first);

    p.SetEnv("QUARN_SETTINGS_KEY=Hollow7Tide9Mirror4Basalt");
    ASSERT_EQ(p.Run({"--store-settings-key"}), 0) << p.Err();
    EXPECT_NE(p.Out().find("stored from QUARN_SETTINGS_KEY"), std::string::npos) << p.Out();
    EXPECT_EQ(ReadFile(credential), "Hollow7Tide9Mirror4Basalt");
    EXPECT_EQ(mode(credential), 0600u);

    std::ofstream(p.Folder() / "not-a-folder") << "x";
    p.UnsetEnv("QUARN_CREDSTORE_DIR");
    p.SetEnv("QUARN_CREDSTORE_DIR=" + (p.Folder() / "not-a-folder" / "credstore").string());
    EXPECT_EQ(p.Run({"--store-settings-key"}), 1);
    EXPECT_NE(p.Err().find("Cannot store the settings key"), std::string::npos) << p.Err();
}

} // namespace
