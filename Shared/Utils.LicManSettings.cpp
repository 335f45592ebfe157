#include "Utils.LicManSettings.h"

#include "CryptoLib.h"
#include "IniFile.h"
#include "Quarn.Crypto.h"
#include "System.h"
#include "TextEncoding.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace Utils::LicManSettings {

// Each value starts at its row's default (ApplyDefaults, below the table).
std::int32_t Port;
std::string ServerUser;
std::string ServerPassword;
std::string PathInfo;
std::string DataBaseName;
std::int32_t LogLevel;
std::int32_t HistoryRetentionDays;
std::int32_t HistoryMaxEntries;
std::int32_t HttpsPort;
std::string CertificateFile;
std::string PrivateKeyFile;
bool PlainHttp;
bool AccessLog;
std::int32_t Console;
std::int32_t AdminPort;
std::string AdminAddress;
std::string BackupFolder;
std::int32_t BackupIntervalMinutes;
std::int32_t BackupKeep;
std::int32_t MaxBodiesInFlightMB;
std::int32_t SessionLifetimeHours;
std::int32_t StrictTransportSecuritySeconds;
std::int32_t MaxConnectionsPerAddress;
std::int32_t RequestHeadSeconds;
std::int32_t KeepAliveSeconds;
std::int32_t KeepAliveRequests;
std::string EventExpiryDays;
std::int32_t EventOutboxMaxEntries;
bool WebhookPlainHttp;

namespace {

using enum TSettingKind;

// The settings table: every key of section "General", in the order they are read.
//
// To add a setting: declare its variable in Utils.LicManSettings.h and define it above (no
// initial value: the row's Default is put in place before main), add its row here, give it its
// cases in tests/settings/SettingsCases.h (the table test fails until it has them), and
// run `make settings-docs`, which writes its lines into the settings templates, README and the
// manual page (the settings_docs test fails until they are written).
const TSetting kSettings[] = {
    {.Name = "Port",
     .Kind = Integer,
     .Variable = &Port,
     .Default = "0",
     .Help = "TCP port of the HTTP listener (all IPv4 and IPv6 addresses); 0: a port the system chooses.",
     .Example = "8080",
     .Set = true},
    {.Name = "ServerUser",
     .Kind = Text,
     .Variable = &ServerUser,
     .Help = "The one user name the service accepts; until both it and ServerPassword are set, every login "
             "is refused (the templates ship with it commented out).",
     .Example = "admin"},
    {.Name = "ServerPassword",
     .Kind = Password,
     .Variable = &ServerPassword,
     .Help = "The password of ServerUser in its stored form, encrypted under the settings key (printed by "
             "QuarnhubManagerService --encrypt-password); empty: every login is refused.",
     .Set = true},
    {.Name = "PathInfo",
     .Kind = Text,
     .Variable = &PathInfo,
     .Help = "Context path of the REST interface: calls go to http://host:Port/<PathInfo>rest/...",
     .Example = "ds_manager/",
     .Set = true},
    {.Name = "DataBaseName",
     .Kind = DataBase,
     .Variable = &DataBaseName,
     .Help = "SQLite licence database file; empty: DBQuarnbase.sdb in the data folder MQ2V/Data of the shared "
             "documents folder.",
     .Set = true},
    {.Name = "LogLevel",
     .Kind = Integer,
     .Variable = &LogLevel,
     .Default = "3",
     .Help = "Lowest level written to the log files: 0 Debug, 1 Info, 2 Warning, 3 Error, 4 Fatal.",
     .Set = true},
    {.Name = "HistoryRetentionDays",
     .Kind = Integer,
     .Variable = &HistoryRetentionDays,
     .Default = "365",
     .Minimum = 0,
     .Help = "Days an entry of the change history (DBQuarnbase.history.sdb beside the database) is kept; 0: "
             "no bound by age.",
     .Set = true},
    {.Name = "HistoryMaxEntries",
     .Kind = Integer,
     .Variable = &HistoryMaxEntries,
     .Default = "1000000",
     .Minimum = 0,
     .Help = "The most entries the change history keeps; 0: no bound by number.",
     .Set = true},
    {.Name = "HttpsPort",
     .Kind = Integer,
     .Variable = &HttpsPort,
     .Default = "0",
     .Help = "TCP port of the HTTPS listener (TLS 1.2 and 1.3); 0: no HTTPS.",
     .Example = "8443"},
    {.Name = "CertificateFile",
     .Kind = FileName,
     .Variable = &CertificateFile,
     .Help = "PEM certificate of the HTTPS listener, with its chain.",
     .Example = "server.crt"},
    {.Name = "PrivateKeyFile",
     .Kind = FileName,
     .Variable = &PrivateKeyFile,
     .Help = "PEM private key of the certificate; on Linux readable by its owner only (chmod 600).",
     .Example = "server.key"},
    {.Name = "PlainHttp",
     .Kind = Flag,
     .Variable = &PlainHttp,
     .Default = "1",
     .Help = "Plain HTTP on Port beside HTTPS; 0 leaves HTTPS alone (needs HttpsPort)."},
    {.Name = "Console",
     .Kind = Integer,
     .Variable = &Console,
     .Default = "1",
     .Help = "The browser console at http://host:Port/<PathInfo>console/; 0 turns it off."},
    {.Name = "AdminPort",
     .Kind = Integer,
     .Variable = &AdminPort,
     .Default = "0",
     .Help = "Port of the admin listener: health (/live, /ready) and Prometheus metrics (/metrics), without "
             "login; 0 or less: none.",
     .Example = "9090"},
    {.Name = "AdminAddress",
     .Kind = Text,
     .Variable = &AdminAddress,
     .Help = "Address the admin listener binds to; empty: loopback (127.0.0.1).",
     .Example = "127.0.0.1"},
    {.Name = "BackupFolder",
     .Kind = Text,
     .Variable = &BackupFolder,
     .Help = "Folder (a full path) of the scheduled backups of the database and its history; empty: none."},
    {.Name = "BackupIntervalMinutes",
     .Kind = Integer,
     .Variable = &BackupIntervalMinutes,
     .Default = "1440",
     .Minimum = 1,
     .Help = "Minutes between two scheduled backups."},
    {.Name = "BackupKeep",
     .Kind = Integer,
     .Variable = &BackupKeep,
     .Default = "7",
     .Minimum = 1,
     .Help = "How many scheduled backups are kept."},
    {.Name = "MaxBodiesInFlightMB",
     .Kind = Integer,
     .Variable = &MaxBodiesInFlightMB,
     .Default = "1024",
     .Minimum = 1,
     .Help = "MiB of request bodies being received or held at once, over every connection; a body beyond it "
             "gets 503."},
    {.Name = "SessionLifetimeHours",
     .Kind = Integer,
     .Variable = &SessionLifetimeHours,
     .Default = "12",
     .Minimum = 1,
     .Help = "Hours a session lives after its login, however often it is used (besides 20 minutes without a "
             "call)."},
    {.Name = "StrictTransportSecuritySeconds",
     .Kind = Integer,
     .Variable = &StrictTransportSecuritySeconds,
     .Default = "0",
     .Minimum = 0,
     .Help = "max-age of the Strict-Transport-Security header on every reply of the HTTPS port; 0: not sent "
             "(plain HTTP on Port may be wanted).",
     .Example = "31536000"},
    {.Name = "MaxConnectionsPerAddress",
     .Kind = Integer,
     .Variable = &MaxConnectionsPerAddress,
     .Default = "64",
     .Minimum = 1,
     .Help = "Connections open at once from one client address (IPv6: one /64); a new one beyond it is closed "
             "at once."},
    {.Name = "RequestHeadSeconds",
     .Kind = Integer,
     .Variable = &RequestHeadSeconds,
     .Default = "10",
     .Minimum = 1,
     .Maximum = 60,
     .Help = "Seconds for a connection's TLS handshake and request head (the body keeps the request's 60 s)."},
    {.Name = "KeepAliveSeconds",
     .Kind = Integer,
     .Variable = &KeepAliveSeconds,
     .Default = "5",
     .Minimum = 1,
     .Maximum = 300,
     .Help = "Seconds a kept connection of the HTTPS port waits for its next request before it is closed (the "
             "plain port closes every connection after its reply)."},
    {.Name = "KeepAliveRequests",
     .Kind = Integer,
     .Variable = &KeepAliveRequests,
     .Default = "100",
     .Minimum = 1,
     .Help = "Requests one connection of the HTTPS port may carry before it is closed; 1: a new connection "
             "for every request."},
    {.Name = "AccessLog",
     .Kind = Flag,
     .Variable = &AccessLog,
     .Default = "0",
     .Help = "1: one line per request on the public ports (time, address, user, method, path without the query, "
             "status, body bytes, milliseconds) in the log folder's <program>.00.access.log; 0: none."},
    {.Name = "EventExpiryDays",
     .Kind = Text,
     .Variable = &EventExpiryDays,
     .Help = "Days before a licence's expiry date at which the event license.expiring-soon is sent, separated by "
             "commas; empty, or a text without a positive number: 30,7.",
     .Example = "30,7"},
    {.Name = "EventOutboxMaxEntries",
     .Kind = Integer,
     .Variable = &EventOutboxMaxEntries,
     .Default = "100000",
     .Minimum = 1,
     .Help = "The most events the outbox (in the change history's file) keeps once delivered; the oldest "
             "delivered go first."},
    {.Name = "WebhookPlainHttp",
     .Kind = Flag,
     .Variable = &WebhookPlainHttp,
     .Default = "0",
     .Help = "Webhook endpoints may be http:// URLs of any host; 0: https://, or http:// to loopback only."},
};

using TValue = std::variant<std::int32_t, bool, std::string>;

std::int32_t IntegerOf(const TSetting& setting, std::string_view text) {
    const auto value = Ini::ParseProfileInteger(text);
    if (value && *value >= setting.Minimum && *value <= setting.Maximum) return *value;
    return Ini::ParseProfileInteger(setting.Default).value_or(0);
}

bool FlagOf(const TSetting& setting, std::string_view text) {
    const auto value = Ini::ParseProfileInteger(text);
    return value ? *value != 0 : Ini::ParseProfileInteger(setting.Default).value_or(0) != 0;
}

TValue DefaultOf(const TSetting& setting) {
    switch (setting.Kind) {
    case Integer: return IntegerOf(setting, setting.Default);
    case Flag: return FlagOf(setting, setting.Default);
    default: return std::string(setting.Default);
    }
}

void Assign(const TSetting& setting, TValue value) {
    std::visit(
        [&](auto* variable) {
            using T = std::remove_pointer_t<decltype(variable)>;
            if constexpr (std::is_same_v<T, std::string>) {
                if (setting.Kind == Password) CryptoLib::Cleanse(variable->data(), variable->size());
            }
            *variable = std::get<T>(std::move(value));
        },
        setting.Variable);
}

// Before main, every value holds its default.
[[maybe_unused]] const bool kDefaultsApplied = [] {
    for (const TSetting& setting : kSettings) Assign(setting, DefaultOf(setting));
    return true;
}();

} // namespace

std::span<const TSetting> Settings() { return kSettings; }

bool AppliesHere(const TSetting& setting) {
    switch (setting.Platforms) {
    case TSettingPlatforms::Linux: return std::string_view(System::PlatformName) == "linux";
    case TSettingPlatforms::Windows: return std::string_view(System::PlatformName) == "windows";
    default: return true;
    }
}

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

    // Every value is set only once all of them have been read (a password that cannot be
    // decrypted changes none).
    std::vector<TValue> values;
    for (const TSetting& setting : kSettings) {
        if (!AppliesHere(setting)) {
            values.push_back(DefaultOf(setting));
            continue;
        }
        std::string text = ini.ReadString(kSection, setting.Name, "");
        switch (setting.Kind) {
        case Integer: values.emplace_back(IntegerOf(setting, text)); break;
        case Flag: values.emplace_back(FlagOf(setting, text)); break;
        case Text: values.emplace_back(std::move(text)); break;
        case FileName: values.emplace_back(SettingsRelative(text, resolved.SettingsFile)); break;
        case Password: values.emplace_back(DecryptServerPassword(text, resolved.SettingsFile)); break;
        case DataBase: values.emplace_back(text.empty() ? resolved.DefaultDataBase : std::move(text)); break;
        }
    }
    for (std::size_t i = 0; i < values.size(); ++i) Assign(kSettings[i], std::move(values[i]));
}

void TLicManSettings::SaveFor(const std::string& programPath) {
    ResolveSettingsFile(programPath);
    throw std::logic_error("This should never happen");
}

void Initialization() { TLicManSettings::Load(); }

void Finalization() {
    for (const TSetting& setting : kSettings) {
        if (auto* text = std::get_if<std::string*>(&setting.Variable)) {
            if (setting.Kind == Password) CryptoLib::Cleanse((*text)->data(), (*text)->size());
            (*text)->clear();
        }
    }
}

} // namespace Utils::LicManSettings
