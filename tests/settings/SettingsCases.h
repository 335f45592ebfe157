// The cases of every setting of the settings table, shared by the Linux and the Windows form's
// tests: what a missing key gives, what written values give, and which texts fall back to the
// default. Each case names its variable itself, so a row bound to the wrong variable fails too.
#pragma once

#include "Quarn.Crypto.h"
#include "Utils.LicManSettings.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace SettingsTest {

namespace S = Utils::LicManSettings;

using TVariable = std::variant<std::int32_t*, bool*, std::string*>;
using TValue = std::variant<std::int32_t, bool, std::string>;

struct TSettingCases {
    const char* key;
    TVariable variable;
    TValue fallback; // a missing key, and each text of bad
    std::vector<std::pair<std::string, TValue>> good;
    std::vector<std::string> bad;
};

inline TValue ValueOf(const TVariable& variable) {
    return std::visit([](auto* v) { return TValue(*v); }, variable);
}

// Something no case expects, so that a value Load did not set shows.
inline void MakeStale(const TVariable& variable) {
    std::visit(
        [](auto* v) {
            using T = std::remove_pointer_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) *v = !*v;
            else if constexpr (std::is_same_v<T, std::string>) *v = "stale";
            else *v = 424242;
        },
        variable);
}

inline std::string Shown(const TValue& value) {
    return std::visit(
        [](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) return "\"" + v + "\"";
            else if constexpr (std::is_same_v<T, bool>) return std::string(v ? "true" : "false");
            else return std::to_string(v);
        },
        value);
}

// key: the settings key the stored passwords are made under; settingsFolder: the settings
// file's folder; absolute: a full path of this platform; defaultDataBase: what an empty
// DataBaseName gives.
inline std::vector<TSettingCases> SettingsCases(const std::string& key, const std::string& settingsFolder,
                                                const std::string& absolute, const std::string& defaultDataBase) {
    namespace fs = std::filesystem;
    const auto near = [&](const char* name) { return (fs::path(settingsFolder) / name).string(); };
    const std::string crt = absolute + ".crt", pem = absolute + ".key";
    return {
        {"Port", &S::Port, 0, {{"8080", 8080}, {"0x1F90", 8080}, {"$1F90", 8080}, {" 8080 ", 8080}, {"-1", -1}},
         {"", "abc", "99999999999", "80 80"}},
        {"ServerUser", &S::ServerUser, "", {{"admin", "admin"}, {"'quoted'", "quoted"}, {"Ad Min", "Ad Min"}}, {""}},
        {"ServerPassword", &S::ServerPassword, "",
         {{Quarn::Crypto::Encrypt(key, "pw"), "pw"}, {Quarn::Crypto::Encrypt(key, "s3cr\xC3\xABt"), "s3cr\xC3\xABt"}},
         {"", "AQIDBAUGBwg="}},
        {"PathInfo", &S::PathInfo, "", {{"ds_manager/", "ds_manager/"}}, {""}},
        {"DataBaseName", &S::DataBaseName, defaultDataBase,
         {{absolute + ".sdb", absolute + ".sdb"}, {"no/such/folder/x.sdb", "no/such/folder/x.sdb"}}, {""}},
        {"LogLevel", &S::LogLevel, 3, {{"1", 1}, {"0", 0}, {"-1", -1}, {"0x1F90", 0x1F90}}, {"", "debug", "2147483648"}},
        {"HistoryRetentionDays", &S::HistoryRetentionDays, 365, {{"0", 0}, {"30", 30}}, {"", "-1", "a year"}},
        {"HistoryMaxEntries", &S::HistoryMaxEntries, 1000000, {{"0", 0}, {"5", 5}, {"$10", 16}}, {"-5", "1e6"}},
        {"HttpsPort", &S::HttpsPort, 0, {{"8443", 8443}, {"$20FB", 8443}}, {"", "https"}},
        {"CertificateFile", &S::CertificateFile, "",
         {{"server.crt", near("server.crt")}, {"tls/a.crt", near("tls/a.crt")}, {crt, crt}}, {""}},
        {"PrivateKeyFile", &S::PrivateKeyFile, "", {{"server.key", near("server.key")}, {pem, pem}}, {""}},
        {"PlainHttp", &S::PlainHttp, true, {{"0", false}, {"1", true}, {"2", true}, {"0x0", false}}, {"", "no", "off"}},
        {"Console", &S::Console, 1, {{"0", 0}, {"1", 1}, {"2", 2}}, {"", "off"}},
        {"AdminPort", &S::AdminPort, 0, {{"9090", 9090}, {"-1", -1}}, {"", "admin"}},
        {"AdminAddress", &S::AdminAddress, "", {{"127.0.0.2", "127.0.0.2"}, {"::1", "::1"}, {"\"0.0.0.0\"", "0.0.0.0"}},
         {""}},
        {"BackupFolder", &S::BackupFolder, "", {{absolute, absolute}, {"relative/backups", "relative/backups"}}, {""}},
        {"BackupIntervalMinutes", &S::BackupIntervalMinutes, 1440, {{"1", 1}, {"60", 60}}, {"", "0", "-1", "hourly"}},
        {"BackupKeep", &S::BackupKeep, 7, {{"1", 1}, {"30", 30}}, {"", "0", "-3"}},
        {"MaxBodiesInFlightMB", &S::MaxBodiesInFlightMB, 1024, {{"1", 1}, {"4096", 4096}}, {"", "0", "-1"}},
        {"SessionLifetimeHours", &S::SessionLifetimeHours, 12, {{"1", 1}, {"48", 48}}, {"", "0", "-2"}},
        {"StrictTransportSecuritySeconds", &S::StrictTransportSecuritySeconds, 0, {{"0", 0}, {"31536000", 31536000}},
         {"", "-1"}},
        {"MaxConnectionsPerAddress", &S::MaxConnectionsPerAddress, 64, {{"1", 1}, {"500", 500}}, {"", "0", "-5"}},
        {"RequestHeadSeconds", &S::RequestHeadSeconds, 10, {{"1", 1}, {"60", 60}}, {"", "0", "61"}},
        {"KeepAliveSeconds", &S::KeepAliveSeconds, 5, {{"1", 1}, {"300", 300}}, {"", "0", "301", "-1"}},
        {"KeepAliveRequests", &S::KeepAliveRequests, 100, {{"1", 1}, {"10000", 10000}}, {"", "0", "-1"}},
        {"AccessLog", &S::AccessLog, false, {{"1", true}, {"0", false}}, {"", "yes"}},
        {"EventExpiryDays", &S::EventExpiryDays, "", {{"14", "14"}, {"60, 30, 1", "60, 30, 1"}}, {""}},
        {"EventOutboxMaxEntries", &S::EventOutboxMaxEntries, 100000, {{"1", 1}, {"5000", 5000}}, {"", "0", "-1", "many"}},
        {"WebhookPlainHttp", &S::WebhookPlainHttp, false, {{"1", true}, {"0", false}}, {"", "yes"}},
    };
}

} // namespace SettingsTest
