// Utils.LicManSettings: the service's six settings values and the class that loads them.
//
// The values are written once, by TLicManSettings::Load during start-up on the main thread,
// before any other thread exists, and only read afterwards (without locks) by the service
// host, the web module, the server methods module and the logging configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace Utils::LicManSettings {

// Process-wide settings values, named after their keys in section "General".
extern std::int32_t Port;          // HTTP listener port; default 0
extern std::string ServerUser;     // the one accepted user name; default empty
extern std::string ServerPassword; // the one accepted password, held decrypted (UTF-8)
extern std::string PathInfo;       // DataSnap context path, e.g. "ds_manager/"; may be empty
extern std::string DataBaseName;   // SQLite database file; never empty after Load
extern std::int32_t LogLevel;      // 0 Debug .. 4 Fatal; default 3
// Retention of the change history (ChangeHistory.h): days an entry is kept (default 365) and
// the most entries kept (default 1000000); 0 turns that limit off, a negative value gives the
// default.
extern std::int32_t HistoryRetentionDays;
extern std::int32_t HistoryMaxEntries;
// HTTPS (off unless HttpsPort is set): the port (0 or absent: no HTTPS listener; low 16 bits
// as for Port), the PEM certificate file with its chain and the PEM private key file (a
// relative name is taken from the settings file's folder), and whether plain HTTP is served
// on Port as well (PlainHttp, default 1; 0 leaves HTTPS alone).
extern std::int32_t HttpsPort;
extern std::string CertificateFile;
extern std::string PrivateKeyFile;
extern bool PlainHttp;
// The browser console at "/<PathInfo>console/": served unless Console is 0 (default 1).
extern std::int32_t Console;
// The admin listener (health and metrics): its port (0: none) and address (default loopback).
extern std::int32_t AdminPort;
extern std::string AdminAddress;
// Scheduled backups: the folder they go to (empty: none), minutes between two (default 1440)
// and how many are kept (default 7).
extern std::string BackupFolder;
extern std::int32_t BackupIntervalMinutes;
extern std::int32_t BackupKeep;
// The access log (AccessLog.h): one line per request on the public ports when 1 (default 0).
extern bool AccessLog;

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
