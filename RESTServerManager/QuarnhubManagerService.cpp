// QuarnhubManagerService: program entry. Brings the units up in order, runs the service
// application (register, remove, or run the service), and takes the units down in reverse.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "AccessLog.h"
#include "CheckCommand.h"
#include "DSLoginThrottle.h"
#include "Heap.h"
#include "HttpServer.h"
#include "LoggerPro.FileAppender.h"
#include "LoggerProConfig.h"
#include "AccountCommand.h"
#include "PasswordCommand.h"
#include "Service.QuarnRestSrvcManager.h"
#include "SettingsKeyCommand.h"
#include "SvcMgr.h"
#include "System.h"
#include "Utils.LicManSettings.h"
#include "Web.h"
#include "WebModuleUnit1.h"

#ifndef QUARN_VERSION
#define QUARN_VERSION "0.0.0"
#endif

namespace {

// The help text after the options: the switches and the control of the service, and the
// environment, each in the words of the platform the program runs on.
std::string Footer() {
    std::string text = SvcMgr::SwitchesHelp("QuarnRestSrvcManager");
    text += "\n"
            "Environment:\n"
            "  QUARN_SETTINGS_KEY      settings key for ServerPassword (else " +
            System::ServiceCredentialName("settings-key") + ")\n";
    if (System::SharedDocumentsVariable != nullptr) {
        const std::string name = System::SharedDocumentsVariable;
        text += "  " + name + std::string(name.size() < 24 ? 24 - name.size() : 1, ' ') +
                "shared documents folder (default " + System::SharedDocumentsDefault + "), holding MQ2V\n";
    }
    text += "  LOGS_DIRECTORY          folder of the log files (default: the program's folder)\n"
            "  QUARN_RESULT_CACHE_MB   memory for read results kept while the database is unchanged, in MiB\n"
            "                          (default 32, 0 = off)\n";
    text += SvcMgr::InstallerEnvironmentHelp();
    return text;
}

// Our options that take a value in the next word.
constexpr std::string_view kOptionsWithValue[] = {"--add-user", "--role", "--settings"};

// Our own options are the words beginning with "--" (with the value of one that takes it);
// every other word, the service switches among them, belongs to the service application.
std::vector<std::string> LongOptions(const std::vector<std::string>& args) {
    std::vector<std::string> options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) != 0) continue;
        options.push_back(args[i]);
        if (std::ranges::find(kOptionsWithValue, args[i]) != std::end(kOptionsWithValue) && i + 1 < args.size())
            options.push_back(args[++i]);
    }
    return options;
}

void ReportStartup() {
    using namespace Utils::LicManSettings;
    const std::string source = "QuarnRestSrvcManager";
    std::error_code ec;
    const std::string& settings = SettingsFileName();
    SvcMgr::WriteInfo(source, "Settings file: " + settings +
                                  (std::filesystem::exists(settings, ec) ? "" : " (not found: defaults used)"));
    SvcMgr::WriteInfo(source, "Database: " + DataBaseName);
    if (const std::string problem = System::DatabaseWriteProblem(DataBaseName); !problem.empty())
        SvcMgr::WriteEventLog(source, "The database cannot be written: " + problem);
    if (const std::string notice = WebModuleUnit1::LoginPolicyNotice(); !notice.empty())
        SvcMgr::WriteEventLog(source, notice);
    if (auto key = SettingsKey(); key && SettingsKeyCommand::IsEarlierInstallationsKey(*key))
        SvcMgr::WriteEventLog(source, "The settings key is the one every earlier installation shares, known to anyone "
                                      "with the program: run QuarnhubManagerService --rekey-settings to move "
                                      "ServerPassword to a new random key");
    try {
        const std::filesystem::path logs =
            LoggerPro::DefaultLogsFolder(std::getenv("LOGS_DIRECTORY"), LoggerPro::ProgramFilePath());
        SvcMgr::WriteInfo(source, "Log folder: " + logs.string());
    } catch (const std::exception&) {
        // Only informative; the log writer reports its own failures.
    }
}

// Under systemd, log lines at Error and above also go to the journal (stderr with their
// priority), so `systemctl status` and journalctl show why calls fail; the log files keep
// every line as before.
class TJournalAppender : public LoggerPro::ILogAppender {
public:
    void WriteLog(const LoggerPro::TLogItem& item) override {
        if (item.LogType >= LoggerPro::TLogType::Error)
            SvcMgr::WriteEventLog(item.LogTag, LoggerProConfig::Summary(item.LogMessage));
    }
};

std::vector<std::shared_ptr<LoggerPro::ILogAppender>> ExtraAppenders() {
    if (!SvcMgr::UnderSystemd()) return {};
    return {std::make_shared<TJournalAppender>()};
}

// The HTTP server's options: once a burst of calls is over (no connection for a second), the
// free pages that the heap kept are given back to the system. A steady load never leaves the
// server idle that long, so the heap stays warm.
Web::THttpServerOptions ServerOptions() {
    Web::THttpServerOptions options;
    options.OnIdle = [] { System::ReleaseFreeMemory(); };
    if (Utils::LicManSettings::AccessLog) options.OnAnswered = AccessLog::Record;
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);

    CLI::App cli("Quarnhub Manager: licence administration service", "QuarnhubManagerService");
    cli.set_help_flag("--help", "Print this help and exit");
    cli.set_version_flag("--version", std::string(QUARN_VERSION));
    bool encryptPassword = false;
    cli.add_flag("--encrypt-password", encryptPassword,
                 "Read a password on standard input and print its stored form for the settings file's "
                 "ServerPassword (needs the settings key)");
    bool storeSettingsKey = false;
    cli.add_flag("--store-settings-key", storeSettingsKey,
                 "Store the settings key where the installed service reads it (as /INSTALL does): "
                 "QUARN_SETTINGS_KEY when set, else keep the stored key, else a new random one");
    std::string settingsFile;
    cli.add_option("--settings", settingsFile,
                   "Read this settings file instead of looking one up (next to the program, then " +
                       (System::SettingsFolder().empty() ? std::string() : System::SettingsFolder() + ", then ") +
                       "the maker's folder): another instance of the service")
        ->type_name("FILE");
    bool check = false;
    cli.add_flag("--check", check,
                 "Load the settings, the settings key, the HTTPS certificate pair and the database, print each "
                 "problem and exit with 0 (none) or 1, without serving");
    bool rekeySettings = false;
    cli.add_flag("--rekey-settings", rekeySettings,
                 "Re-encrypt the settings file's ServerPassword under a new random settings key and store the key "
                 "(as --store-settings-key does)");
    std::string addUser;
    cli.add_option("--add-user", addUser,
                   "Add a personal account of that name (asks its password twice, or reads it on standard input)");
    std::string role = "reader";
    cli.add_option("--role", role,
                   "The role of the account --add-user adds: reader (default), editor or administrator");
    cli.footer(Footer());
    try {
        std::vector<std::string> options = LongOptions(args);
        std::reverse(options.begin(), options.end()); // CLI11 takes them last to first
        cli.parse(options);
    } catch (const CLI::ParseError& error) {
        const int rc = cli.exit(error);
        return rc == 0 ? 0 : 1;
    }
    System::RestrictNewFileModes();
    Utils::LicManSettings::UseSettingsFile(settingsFile);
    if (check) return CheckCommand::RunCheck(std::cout, std::cerr);
    if (encryptPassword) return PasswordCommand::RunEncryptPassword(std::cin, std::cout, std::cerr);
    if (storeSettingsKey) return SettingsKeyCommand::RunStoreSettingsKey(std::cout, std::cerr);

    // The service application comes first among the units: it blocks the control signals
    // before any other thread (the log writer's among them) exists, so only its signal thread
    // takes them. (The commands above keep the default signals, so Ctrl-C ends them.)
    SvcMgr::TServiceApplication& application = SvcMgr::Application();

    // Unit initialisation, in every mode: settings, then the log writer.
    bool settingsUp = false;
    try {
        Utils::LicManSettings::Initialization();
        settingsUp = true;
        LoggerProConfig::Initialization(ExtraAppenders());
    } catch (const std::exception& error) {
        SvcMgr::WriteEventLog(SvcMgr::ProgramFileName(), std::string("Start-up failed: ") + error.what());
        if (settingsUp) Utils::LicManSettings::Finalization();
        return 1;
    }

    // The commands that need the loaded settings, then the units' finalisation.
    if (rekeySettings || !addUser.empty()) {
        const int done = rekeySettings ? SettingsKeyCommand::RunRekeySettings(std::cout, std::cerr)
                                       : AccountCommand::RunAddUser(addUser, role, std::cin, std::cout, std::cerr);
        LoggerProConfig::Finalization();
        Utils::LicManSettings::Finalization();
        return done;
    }

    System::TuneHeap();
    int rc = 0;
    try {
        application.Initialize();
        Web::WebRequestHandler().WebModuleClass = WebModuleUnit1::WebModuleClass;
        Datasnap::LoginThrottle().OnFailedLogin = WebModuleUnit1::FailedLoginReport;
        Datasnap::LoginThrottle().OnThrottled = WebModuleUnit1::ThrottledLoginReport;
        Datasnap::LoginThrottle().OnAccountLocked = WebModuleUnit1::AccountLockedReport;
        application.CreateForm<Service::QuarnRestSrvcManager::TQuarnRestSrvcManager>(ServerOptions());
        if (SvcMgr::RunModeOf(SvcMgr::ParseSwitches(args)) == SvcMgr::TRunMode::RunService) {
            ReportStartup();
            if (Utils::LicManSettings::AccessLog) AccessLog::Open();
        }
        rc = application.Run(args, std::cout, std::cerr);
    } catch (const std::exception& error) {
        SvcMgr::WriteEventLog(SvcMgr::ProgramFileName(), error.what());
        rc = 1;
    }

    // Process end, in reverse: the service object (closing the server), the idle web module
    // instances, the log writer (lines queued so far are written), the settings.
    try {
        application.FreeServices();
        AccessLog::Close();
        Web::WebRequestHandler().FreeModules();
        LoggerProConfig::Finalization();
        Utils::LicManSettings::Finalization();
    } catch (const std::exception& error) {
        SvcMgr::WriteEventLog(SvcMgr::ProgramFileName(), std::string("Shutdown failed: ") + error.what());
        rc = 1;
    }
    return rc;
}
