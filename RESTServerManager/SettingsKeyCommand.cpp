#include "SettingsKeyCommand.h"

#include "CryptoLib.h"
#include "SvcMgr.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <ostream>

namespace SettingsKeyCommand {

namespace {

constexpr const char* kService = "QuarnRestSrvcManager";
constexpr const char* kCredential = "settings-key";

std::string NewKey() {
    std::array<std::uint8_t, 32> bytes{};
    CryptoLib::RandomBytes(bytes);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string key;
    for (const std::uint8_t b : bytes) {
        key.push_back(kDigits[b >> 4]);
        key.push_back(kDigits[b & 0x0F]);
    }
    CryptoLib::Cleanse(bytes.data(), bytes.size());
    return key;
}

} // namespace

namespace Internal {

int RunStoreSettingsKey(const std::string& service, const std::optional<std::string>& given, std::ostream& out,
                        std::ostream& err) {
    try {
        if (given && !given->empty()) {
            SvcMgr::StoreCredential(service, kCredential, *given);
            out << "Settings key stored from QUARN_SETTINGS_KEY\n";
        } else if (SvcMgr::HasStoredCredential(service, kCredential)) {
            out << "Settings key kept\n";
        } else {
            std::string key = NewKey();
            try {
                SvcMgr::StoreCredential(service, kCredential, key);
            } catch (...) {
                CryptoLib::Cleanse(key.data(), key.size());
                throw;
            }
            CryptoLib::Cleanse(key.data(), key.size());
            out << "New random settings key stored\n";
        }
    } catch (...) {
        err << "Cannot store the settings key: " << SvcMgr::FailureMessage(std::current_exception()) << '\n';
        return 1;
    }
    return 0;
}

} // namespace Internal

int RunStoreSettingsKey(std::ostream& out, std::ostream& err) {
    std::optional<std::string> given;
    if (const char* value = std::getenv("QUARN_SETTINGS_KEY"); value != nullptr && *value != '\0') given = value;
    const int rc = Internal::RunStoreSettingsKey(kService, given, out, err);
    if (given) CryptoLib::Cleanse(given->data(), given->size());
    return rc;
}

} // namespace SettingsKeyCommand
