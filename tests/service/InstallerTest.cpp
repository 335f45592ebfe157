// Command-line switches and the systemd unit written by INSTALL, with a fake systemctl.
#include "ServiceInstaller.h"
#include "Service.QuarnRestSrvcManager.h"
#include "SvcMgr.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace SvcMgr;
namespace fs = std::filesystem;

struct SwitchCase {
    std::vector<std::string> args;
    TRunMode mode;
    bool silent;
};

class SwitchTest : public testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchTest, SlashOrDashWordWithoutRegardToCaseAtAnyPosition) {
    const SwitchCase& c = GetParam();
    const TCommandLineSwitches switches = ParseSwitches(c.args);
    EXPECT_EQ(RunModeOf(switches), c.mode);
    EXPECT_EQ(switches.Silent, c.silent);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, SwitchTest,
    testing::Values(SwitchCase{{}, TRunMode::RunService, false},
                    SwitchCase{{"/INSTALL"}, TRunMode::Install, false},
                    SwitchCase{{"-install"}, TRunMode::Install, false},
                    SwitchCase{{"/InStAlL"}, TRunMode::Install, false},
                    SwitchCase{{"x", "y", "-INSTALL"}, TRunMode::Install, false},
                    SwitchCase{{"INSTALL"}, TRunMode::RunService, false},
                    SwitchCase{{"--install"}, TRunMode::RunService, false},
                    SwitchCase{{"/installx"}, TRunMode::RunService, false},
                    SwitchCase{{"\\INSTALL"}, TRunMode::RunService, false},
                    SwitchCase{{"/UNINSTALL"}, TRunMode::Uninstall, false},
                    SwitchCase{{"-uninstall", "/silent"}, TRunMode::Uninstall, true},
                    SwitchCase{{"/uninstall", "/install"}, TRunMode::Install, false},
                    SwitchCase{{"/SILENT", "-Install"}, TRunMode::Install, true},
                    SwitchCase{{"/SILENT"}, TRunMode::RunService, true}));

struct QuoteCase {
    const char* path;
    const char* quoted;
};

class ExecStartQuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(ExecStartQuoteTest, QuotedWhenItHoldsABlank) {
    EXPECT_EQ(ExecStartQuote(GetParam().path), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(Paths, ExecStartQuoteTest,
                         testing::Values(QuoteCase{"/usr/sbin/QuarnhubManagerService", "/usr/sbin/QuarnhubManagerService"},
                                         QuoteCase{"/opt/Quarn hub/QuarnhubManagerService",
                                                   "\"/opt/Quarn hub/QuarnhubManagerService\""},
                                         QuoteCase{"/opt/100%/x", "/opt/100%%/x"},
                                         QuoteCase{"/opt/$HOME/x", "/opt/$$HOME/x"},
                                         QuoteCase{"/opt/a \"b\"\\c", "\"/opt/a \\\"b\\\"\\\\c\""}));

// A service object of the program, an install environment in a temporary folder and a fake
// systemctl that appends its arguments to a file.
class InstallTest : public testing::Test {
protected:
    void SetUp() override {
        environment.UnitDir = temp.Path() / "units";
        environment.CredStoreDir = temp.Path() / "credstore";
        environment.Systemctl = (temp.Path() / "systemctl").string();
        environment.Useradd = (temp.Path() / "useradd").string();
        std::ofstream(environment.Useradd) << "#!/bin/sh\necho \"$@\" >> '" << (temp.Path() / "useradd.log").string()
                                           << "'\n";
        fs::permissions(environment.Useradd, fs::perms::owner_all);
        environment.ProgramPath = "/opt/Quarn hub/QuarnhubManagerService";
        WriteSystemctl(0);
        ::setenv("QUARN_SETTINGS_KEY", "Hollow7Tide9Mirror4Basalt", 1);
        ::unsetenv("CREDENTIALS_DIRECTORY");
    }
    void TearDown() override { ::unsetenv("QUARN_SETTINGS_KEY"); }

    void WriteSystemctl(int exitCode) {
        const fs::path script = environment.Systemctl;
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << (temp.Path() / "systemctl.log").string() << "'\nexit "
                              << exitCode << "\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    std::string SystemctlLog() const { return ReadFile(temp.Path() / "systemctl.log"); }

    static std::string ReadFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static unsigned Mode(const fs::path& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    TempFolder temp;
    TInstallEnvironment environment;
    Service::QuarnRestSrvcManager::TQuarnRestSrvcManager service;
    std::ostringstream out, err;
};

// The package ships the unit /INSTALL writes for its own paths, so the two never drift.
TEST_F(InstallTest, ThePackagesUnitIsTheOneInstallWrites) {
    environment.ProgramPath = "/usr/sbin/QuarnhubManagerService";
    environment.CredStoreDir = "/etc/credstore";
    EXPECT_EQ(ReadFile(fs::path(QUARN_SOURCE_DIR) / "debian" / "QuarnRestSrvcManager.service"),
              UnitFileText(service, environment));
}

TEST_F(InstallTest, WritesTheUnitAndTheRootOnlyCredentialThenEnables) {
    ASSERT_EQ(InstallService(service, environment, false, out, err), 0) << err.str();

    const fs::path credential = temp.Path() / "credstore" / "QuarnRestSrvcManager.settings-key";
    EXPECT_EQ(ReadFile(temp.Path() / "units" / "QuarnRestSrvcManager.service"),
              "[Unit]\n"
              "Description=Quarnhub Manager\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/Quarn hub/QuarnhubManagerService\"\n"
              "ExecReload=/bin/kill -HUP $MAINPID\n"
              "WatchdogSec=30\n"
              "Restart=on-failure\n"
              "RestartSec=5\n"
              "User=quarnhub\n"
              "Group=quarnhub\n"
              "UMask=0027\n"
              "LogsDirectory=MQ2V\n"
              "LogsDirectoryMode=0750\n"
              "StateDirectory=MQ2V\n"
              "StateDirectoryMode=0750\n"
              "LimitNOFILE=65536\n"
              "ReadWritePaths=-/var/backups/quarnhub\n"
              "NoNewPrivileges=yes\n"
              "ProtectSystem=strict\n"
              "ProtectHome=yes\n"
              "PrivateTmp=yes\n"
              "PrivateDevices=yes\n"
              "PrivateUsers=yes\n"
              "PrivateMounts=yes\n"
              "ProtectHostname=yes\n"
              "ProtectClock=yes\n"
              "ProtectKernelTunables=yes\n"
              "ProtectKernelModules=yes\n"
              "ProtectKernelLogs=yes\n"
              "ProtectControlGroups=yes\n"
              "ProtectProc=invisible\n"
              "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
              "RestrictNamespaces=yes\n"
              "RestrictRealtime=yes\n"
              "RestrictSUIDSGID=yes\n"
              "LockPersonality=yes\n"
              "MemoryDenyWriteExecute=yes\n"
              "RemoveIPC=yes\n"
              "CapabilityBoundingSet=\n"
              "AmbientCapabilities=\n"
              "DevicePolicy=closed\n"
              "KeyringMode=private\n"
              "SystemCallArchitectures=native\n"
              "SystemCallFilter=@system-service\n"
              "SystemCallFilter=~@privileged\n"
              "SystemCallErrorNumber=EPERM\n"
              "LoadCredential=settings-key:" +
                  credential.string() +
                  "\n"
                  "\n"
                  "[Install]\n"
                  "WantedBy=multi-user.target\n");
    EXPECT_EQ(ReadFile(credential), "Hollow7Tide9Mirror4Basalt");
    EXPECT_EQ(Mode(credential), 0600u);
    EXPECT_EQ(Mode(temp.Path() / "credstore"), 0700u);
    EXPECT_EQ(SystemctlLog(), "--quiet enable QuarnRestSrvcManager.service\n");
    EXPECT_NE(out.str().find("QuarnRestSrvcManager (Quarnhub Manager) installed"), std::string::npos);
    // The service's system user is made where the system has none (this test machine).
    if (::getpwnam("quarnhub") == nullptr) {
        EXPECT_EQ(ReadFile(temp.Path() / "useradd.log"),
                  "--system --user-group --home-dir /var/lib/MQ2V --no-create-home --shell /usr/sbin/nologin "
                  "--comment Quarnhub Manager quarnhub\n");
    }
    EXPECT_EQ(err.str(), "");
}

TEST_F(InstallTest, ReloadsSystemdBeforeEnablingWhenItRuns) {
    environment.ReloadSystemd = true;
    ASSERT_EQ(InstallService(service, environment, true, out, err), 0) << err.str();
    EXPECT_EQ(SystemctlLog(), "daemon-reload\n--quiet enable QuarnRestSrvcManager.service\n");
    EXPECT_EQ(out.str(), "") << "SILENT shows no success message";
}

TEST_F(InstallTest, WithoutASettingsKeyNothingIsWritten) {
    ::unsetenv("QUARN_SETTINGS_KEY");
    EXPECT_EQ(InstallService(service, environment, true, out, err), 1);
    EXPECT_NE(err.str().find("QUARN_SETTINGS_KEY"), std::string::npos) << err.str();
    EXPECT_FALSE(fs::exists(temp.Path() / "units"));
    EXPECT_FALSE(fs::exists(temp.Path() / "credstore"));
    EXPECT_EQ(SystemctlLog(), "");
}

TEST_F(InstallTest, FailingSystemctlIsReportedEvenWhenSilent) {
    WriteSystemctl(3);
    EXPECT_EQ(InstallService(service, environment, true, out, err), 1);
    EXPECT_NE(err.str().find("exit code 3"), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
}

TEST_F(InstallTest, UninstallDisablesAndRemovesUnitAndCredential) {
    ASSERT_EQ(InstallService(service, environment, true, out, err), 0) << err.str();
    ASSERT_EQ(UninstallService(service, environment, false, out, err), 0) << err.str();
    EXPECT_FALSE(fs::exists(temp.Path() / "units" / "QuarnRestSrvcManager.service"));
    EXPECT_FALSE(fs::exists(temp.Path() / "credstore" / "QuarnRestSrvcManager.settings-key"));
    EXPECT_EQ(SystemctlLog(),
              "--quiet enable QuarnRestSrvcManager.service\n--quiet disable QuarnRestSrvcManager.service\n");
    EXPECT_NE(out.str().find("QuarnRestSrvcManager (Quarnhub Manager) removed"), std::string::npos);

    // Removing it again fails: it is not installed.
    std::ostringstream again;
    EXPECT_EQ(UninstallService(service, environment, true, out, again), 1);
    EXPECT_NE(again.str().find("not installed"), std::string::npos) << again.str();
}

TEST_F(InstallTest, UnitFileRefusesAPathSystemdCannotHold) {
    environment.ProgramPath = "/opt/bad\npath";
    EXPECT_EQ(InstallService(service, environment, true, out, err), 1);
    EXPECT_FALSE(fs::exists(temp.Path() / "units" / "QuarnRestSrvcManager.service"));
}

} // namespace
