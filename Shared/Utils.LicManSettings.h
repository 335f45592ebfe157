// Utils.LicManSettings: the service's settings values, the one table that declares them, and
// the class that loads them.
//
// The values are written once, by TLicManSettings::Load during start-up on the main thread,
// before any other thread exists, and only read afterwards (without locks) by the service
// host, the web module, the server methods module and the logging configuration.
//
// Each value is declared once, as a row of the settings table (Settings() below, the rows in
// Utils.LicManSettings.cpp): its key, how it is read and checked, its default, the platforms
// it applies to and one line of help. The loader reads every value by its row; the settings
// templates, README's settings table and the manual page's settings section are generated
// from the rows, and a test fails when one of them differs (`make settings-docs` rewrites
// them).
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

namespace Utils::LicManSettings {

// Process-wide settings values, named after their keys in section "General"; what each means,
// its default and its checks are in its row of the table. Before Load each holds its default.
extern std::int32_t Port;
extern std::string ServerUser;
extern std::string ServerPassword; // held decrypted (UTF-8)
extern std::string PathInfo;
extern std::string DataBaseName; // never empty after Load
extern std::int32_t LogLevel;
extern std::int32_t HistoryRetentionDays; // read by ChangeHistory
extern std::int32_t HistoryMaxEntries;
extern std::int32_t HttpsPort; // low 16 bits, as for Port
extern std::string CertificateFile;
extern std::string PrivateKeyFile;
extern bool PlainHttp;
extern std::int32_t Console;
extern std::int32_t AdminPort;
extern std::string AdminAddress;
extern std::string BackupFolder;
extern std::int32_t BackupIntervalMinutes;
extern std::int32_t BackupKeep;
extern std::int32_t MaxBodiesInFlightMB;            // read by the service host (HttpServer.h)
extern std::int32_t SessionLifetimeHours;           // read by the service host (DSSession.h)
extern std::int32_t StrictTransportSecuritySeconds; // 0: no Strict-Transport-Security
extern std::int32_t MaxConnectionsPerAddress;
extern std::int32_t RequestHeadSeconds;
extern std::int32_t KeepAliveSeconds;  // HTTPS port only (HttpServer.h)
extern std::int32_t KeepAliveRequests; // HTTPS port only
// The access log (AccessLog.h): one line per request on the public ports when 1 (default 0).
extern bool AccessLog;
extern std::string EventExpiryDays; // read by Events::ExpiryThresholds
extern std::int32_t EventOutboxMaxEntries;
extern bool WebhookPlainHttp;

// How a value is read from its text in the settings file (missing key: the empty text).
enum class TSettingKind {
    Integer,  // std::int32_t: decimal with a sign, or hexadecimal after "0x", "0X" or "$"; a text
              // that is no such number, or lies outside [Minimum, Maximum], gives the default
    Flag,     // bool: an integer as above, 0 is false and any other number true; no number: the default
    Text,     // std::string, as written
    FileName, // std::string: a relative name is taken from the settings file's folder
    Password, // std::string: the stored form, decrypted under the settings key
    DataBase, // std::string: empty gives the default database path (MQ2V/Data/DBQuarnbase.sdb)
};

enum class TSettingPlatforms { All, Linux, Windows };

// One row of the settings table. A setting that does not apply to the running platform is not
// read and keeps its default.
struct TSetting {
    const char* Name;                                          // the key in section "General"
    TSettingKind Kind;                                         // how its text is read and checked
    std::variant<std::int32_t*, bool*, std::string*> Variable; // where the value goes (matches Kind)
    const char* Default = "";                                  // as it would be written in the file
    std::int32_t Minimum = INT32_MIN;                          // Integer: the range kept
    std::int32_t Maximum = INT32_MAX;
    TSettingPlatforms Platforms = TSettingPlatforms::All;
    const char* Help = ""; // one line: the templates, README and the manual page show it
    // The settings templates' line: "Key=<Example, or Default when null>", commented out with a
    // leading ";" unless Set.
    const char* Example = nullptr;
    bool Set = false;
};

// The table, in the order the values are read and documented.
std::span<const TSetting> Settings();
// Whether a row applies to the platform this program was built for.
bool AppliesHere(const TSetting& setting);

// A start-up failure of the settings (for example a stored password without a settings key).
class ESettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TLicManSettings {
public:
    TLicManSettings() = delete;
    // Finds the settings file, creates the data folder, reads and decrypts the values.
    // Settings file: the file UseSettingsFile chose (ESettingsError when it does not exist);
    // else the first that exists of: the program path (/proc/self/exe) with its extension
    // replaced by ".settings"; the file of that name in System::SettingsFolder()
    // (/etc/quarnhub on Linux); the file of that name in the maker's folder <docs>/MQ2V, where
    // <docs> is $QUARN_COMMON_DOCUMENTS or /var/lib (also the name when none exists). Data folder
    // <docs>/MQ2V/Data (created with its parents; failure ignored); default database
    // <docs>/MQ2V/Data/DBQuarnbase.sdb. A missing file, section or key gives the default.
    // Throws ESettingsError when a stored password is present but no settings key is
    // available, TextEncoding::EEncodingError when it does not decrypt to UTF-8; on a throw
    // no value is changed.
    static void Load();
    // Resolves the file and creates the data folder like Load, then throws
    // std::logic_error("This should never happen"). Writes nothing.
    static void Save();

    // Load and Save for a given program file path instead of /proc/self/exe (tests, tools).
    static void LoadFor(const std::string& programPath);
    static void SaveFor(const std::string& programPath);
};

// The settings key, under which the stored "ServerPassword" is encrypted: the systemd
// credential file $CREDENTIALS_DIRECTORY/settings-key (one trailing newline removed), else
// the environment variable QUARN_SETTINGS_KEY; nullopt when neither gives a non-empty value.
// Never log or show the result.
std::optional<std::string> SettingsKey();

// The settings file the last Load read (or would have read, when it does not exist);
// empty before Load.
const std::string& SettingsFileName();

// Reads file instead of looking the settings file up (--settings FILE: another instance of
// the service beside the first); empty: look up again. Before Load, on the main thread.
void UseSettingsFile(std::string file);

// Unit initialisation and finalisation, called by the program entry in start-up order.
void Initialization(); // TLicManSettings::Load
void Finalization();   // empties the text values; the numbers keep theirs

} // namespace Utils::LicManSettings
