#include "Utils.LicManSettings.h"

#include "CryptoLib.h"
#include "IniFile.h"
#include "Quarn.Crypto.h"
#include "System.h"
#include "TextEncoding.h"

#include <filesystem>
#include <system_error>

namespace Utils::LicManSettings {

std::int32_t Port = 0;
std::string ServerUser;
std::string ServerPassword;
std::string PathInfo;
std::string DataBaseName;
std::int32_t LogLevel = 3;
std::int32_t HistoryRetentionDays = 365;
std::int32_t HistoryMaxEntries = 1000000;
std::int32_t HttpsPort = 0;
std::string CertificateFile;
std::string PrivateKeyFile;
bool PlainHttp = true;
bool AccessLog = false;
std::int32_t Console = 1;
std::int32_t AdminPort = 0;
std::string AdminAddress;
std::string BackupFolder;
std::int32_t BackupIntervalMinutes = 1440;
std::int32_t BackupKeep = 7;

namespace {

namespace fs = std::filesystem;

constexpr const char* kSection = "General";
constexpr const char* kMakerFolder = "MQ2V";
constexpr const char* kDataFolder = "Data";
constexpr const char* kDefaultDatabaseName = "DBQuarnbase.sdb";
constexpr const char* kSettingsExtension = ".settings";

std::string LoadedFile;
std::string ChosenFile; // --settings FILE; empty: looked up

using System::JoinPath;

std::string ProgramPath() {
    try {
        return System::ProgramPath();
    } catch (const std::system_error& e) {
        throw ESettingsError(std::string("Cannot determine the program path: ") + e.what());
    }
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

struct TResolved {
    std::string SettingsFile;
    std::string DefaultDataBase;
};

// Steps shared by Load and Save: resolve the settings file and create the data folder.
TResolved ResolveSettingsFile(const std::string& programPath) {
    const std::string nextToProgram = fs::path(programPath).replace_extension(kSettingsExtension).string();
    const std::string name = fs::path(nextToProgram).filename().string();
    const std::string documents = System::SharedDocumentsFolder();
    const std::string makerFolder = JoinPath(documents, kMakerFolder);

    std::error_code ignored; // a data folder that cannot be created does not stop start-up
    fs::create_directories(JoinPath(makerFolder, kDataFolder), ignored);

    // The first that exists: next to the program, in the system's settings folder, in the
    // maker's folder (the name the last one, when none exists); or the file chosen.
    std::string settingsFile = JoinPath(makerFolder, name);
    if (!ChosenFile.empty()) {
        if (!FileExists(ChosenFile)) throw ESettingsError("The settings file " + ChosenFile + " does not exist");
        settingsFile = ChosenFile;
    } else if (FileExists(nextToProgram)) {
        settingsFile = nextToProgram;
    } else if (const std::string folder = System::SettingsFolder();
               !folder.empty() && FileExists(JoinPath(folder, name))) {
        settingsFile = JoinPath(folder, name);
    }
    LoadedFile = settingsFile;
    return {settingsFile, JoinPath(JoinPath(JoinPath(documents, kMakerFolder), kDataFolder), kDefaultDatabaseName)};
}

std::string DecryptServerPassword(const std::string& stored, const std::string& settingsFile) {
    if (stored.empty()) return {};
    std::optional<std::string> key = SettingsKey();
    if (!key) {
        throw ESettingsError("ServerPassword is set in " + settingsFile +
                             " but no settings key is available: provide " +
                             System::ServiceCredentialName("settings-key") + " or QUARN_SETTINGS_KEY");
    }
    struct KeyWipe {
        std::string& key;
        ~KeyWipe() { CryptoLib::Cleanse(key.data(), key.size()); }
    } wipe{*key};
    try {
        return Quarn::Crypto::Decrypt(*key, stored);
    } catch (const TextEncoding::EEncodingError& e) {
        throw TextEncoding::EEncodingError("ServerPassword in " + settingsFile +
                                           " cannot be decrypted with the settings key: " + e.what());
    }
}

// A file named in the settings: a relative name belongs to the settings file's folder.
std::string SettingsRelative(const std::string& name, const std::string& settingsFile) {
    if (name.empty() || fs::path(name).is_absolute()) return name;
    return (fs::path(settingsFile).parent_path() / name).string();
}

} // namespace

std::optional<std::string> SettingsKey() {
    if (auto credential = System::ServiceCredential("QuarnRestSrvcManager", "settings-key");
        credential && !credential->empty()) {
        return credential;
    }
    if (const char* value = std::getenv("QUARN_SETTINGS_KEY"); value != nullptr && *value != '\0') {
        return std::string(value);
    }
    return std::nullopt;
}

const std::string& SettingsFileName() { return LoadedFile; }

void UseSettingsFile(std::string file) { ChosenFile = std::move(file); }

void TLicManSettings::Load() { LoadFor(ProgramPath()); }

void TLicManSettings::Save() { SaveFor(ProgramPath()); }

void TLicManSettings::LoadFor(const std::string& programPath) {
    const TResolved resolved = ResolveSettingsFile(programPath);
    const Ini::TIniFile ini(resolved.SettingsFile);

    const std::int32_t port = ini.ReadInteger(kSection, "Port", 0);
    std::string serverUser = ini.ReadString(kSection, "ServerUser", "");
    std::string serverPassword =
        DecryptServerPassword(ini.ReadString(kSection, "ServerPassword", ""), resolved.SettingsFile);
    std::string pathInfo = ini.ReadString(kSection, "PathInfo", "");
    std::string dataBaseName = ini.ReadString(kSection, "DataBaseName", "");
    if (dataBaseName.empty()) dataBaseName = resolved.DefaultDataBase;
    const std::int32_t logLevel = ini.ReadInteger(kSection, "LogLevel", 3);
    std::int32_t historyDays = ini.ReadInteger(kSection, "HistoryRetentionDays", 365);
    if (historyDays < 0) historyDays = 365;
    std::int32_t historyEntries = ini.ReadInteger(kSection, "HistoryMaxEntries", 1000000);
    if (historyEntries < 0) historyEntries = 1000000;
    const std::int32_t httpsPort = ini.ReadInteger(kSection, "HttpsPort", 0);
    std::string certificateFile =
        SettingsRelative(ini.ReadString(kSection, "CertificateFile", ""), resolved.SettingsFile);
    std::string privateKeyFile =
        SettingsRelative(ini.ReadString(kSection, "PrivateKeyFile", ""), resolved.SettingsFile);
    const bool plainHttp = ini.ReadInteger(kSection, "PlainHttp", 1) != 0;
    const std::int32_t console = ini.ReadInteger(kSection, "Console", 1);
    const std::int32_t adminPort = ini.ReadInteger(kSection, "AdminPort", 0);
    std::string adminAddress = ini.ReadString(kSection, "AdminAddress", "");
    std::string backupFolder = ini.ReadString(kSection, "BackupFolder", "");
    std::int32_t backupInterval = ini.ReadInteger(kSection, "BackupIntervalMinutes", 1440);
    if (backupInterval <= 0) backupInterval = 1440;
    std::int32_t backupKeep = ini.ReadInteger(kSection, "BackupKeep", 7);
    if (backupKeep <= 0) backupKeep = 7;
    const bool accessLog = ini.ReadInteger(kSection, "AccessLog", 0) == 1;

    // Every value is set only once all of them have been read.
    Port = port;
    ServerUser = std::move(serverUser);
    CryptoLib::Cleanse(ServerPassword.data(), ServerPassword.size());
    ServerPassword = std::move(serverPassword);
    PathInfo = std::move(pathInfo);
    DataBaseName = std::move(dataBaseName);
    LogLevel = logLevel;
    HistoryRetentionDays = historyDays;
    HistoryMaxEntries = historyEntries;
    HttpsPort = httpsPort;
    CertificateFile = std::move(certificateFile);
    PrivateKeyFile = std::move(privateKeyFile);
    PlainHttp = plainHttp;
    Console = console;
    AdminPort = adminPort;
    AdminAddress = std::move(adminAddress);
    BackupFolder = std::move(backupFolder);
    BackupIntervalMinutes = backupInterval;
    BackupKeep = backupKeep;
    AccessLog = accessLog;
}

void TLicManSettings::SaveFor(const std::string& programPath) {
    ResolveSettingsFile(programPath);
    throw std::logic_error("This should never happen");
}

void Initialization() { TLicManSettings::Load(); }

void Finalization() {
    ServerUser.clear();
    CryptoLib::Cleanse(ServerPassword.data(), ServerPassword.size());
    ServerPassword.clear();
    PathInfo.clear();
    DataBaseName.clear();
    CertificateFile.clear();
    PrivateKeyFile.clear();
}

} // namespace Utils::LicManSettings
