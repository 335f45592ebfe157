#include "SettingsKeyCommand.h"

#include "CryptoLib.h"
#include "Quarn.Crypto.h"
#include "SvcMgr.h"
#include "Text.h"
#include "Utils.LicManSettings.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Leading and trailing blanks off (tabs and spaces, as the settings reader takes them).
std::string_view Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

bool IsEarlierInstallationsKey(std::string_view key) { return key == "Hollow7Tide9Mirror4Basalt"; }

namespace Internal {

std::optional<std::string> WithServerPassword(const std::string& text, const std::string& stored) {
    std::string out;
    bool inGeneral = false, replaced = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + start, end - start);
        std::string_view body = line;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
        const std::string_view ending = line.substr(body.size());
        const std::string_view trimmed = Trimmed(body);
        if (!trimmed.empty() && trimmed.front() == '[') {
            inGeneral = Text::SameText(Trimmed(trimmed.substr(1, trimmed.find(']') - 1)), "General");
        } else if (inGeneral && !replaced) {
            const std::size_t equals = trimmed.find('=');
            if (equals != std::string_view::npos &&
                Text::SameText(Trimmed(trimmed.substr(0, equals)), "ServerPassword")) {
                out.append(body.substr(0, body.find('=') + 1)).append(stored).append(ending);
                replaced = true;
                start = end;
                continue;
            }
        }
        out.append(line);
        start = end;
    }
    if (!replaced) return std::nullopt;
    return out;
}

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

int RunRekeySettings(std::ostream& out, std::ostream& err) {
    namespace fs = std::filesystem;
    const std::string& file = Utils::LicManSettings::SettingsFileName();
    const std::string& password = Utils::LicManSettings::ServerPassword;
    std::string key = NewKey();
    const auto wipe = [&key] { CryptoLib::Cleanse(key.data(), key.size()); };
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("the settings file " + file + " cannot be read");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0)
            throw std::runtime_error("the settings file is UTF-16: re-encrypt ServerPassword with --encrypt-password");
        if (password.empty()) throw std::runtime_error("the settings hold no ServerPassword to re-encrypt");
        const std::optional<std::string> rekeyed =
            Internal::WithServerPassword(text, Quarn::Crypto::Encrypt(key, password));
        if (!rekeyed) throw std::runtime_error("the settings file has no ServerPassword line in [General]");
        const fs::path next = file + ".rekey";
        {
            std::ofstream written(next, std::ios::binary | std::ios::trunc);
            written << *rekeyed;
            written.close();
            if (!written) throw std::runtime_error("cannot write " + next.string());
        }
        std::error_code ec;
        fs::permissions(next, fs::status(file).permissions(), ec);
        SvcMgr::StoreCredential(kService, kCredential, key);
        fs::rename(next, file, ec);
        if (ec)
            throw std::runtime_error("the new key is stored, but " + next.string() + " could not replace " + file +
                                     " (" + ec.message() + "): move it there by hand");
    } catch (...) {
        wipe();
        err << "Cannot re-encrypt ServerPassword: " << SvcMgr::FailureMessage(std::current_exception()) << '\n';
        return 1;
    }
    wipe();
    out << "ServerPassword re-encrypted under a new random settings key, which is stored; restart the service\n";
    return 0;
}

int RunStoreSettingsKey(std::ostream& out, std::ostream& err) {
    std::optional<std::string> given;
    if (const char* value = std::getenv("QUARN_SETTINGS_KEY"); value != nullptr && *value != '\0') given = value;
    const int rc = Internal::RunStoreSettingsKey(kService, given, out, err);
    if (given) CryptoLib::Cleanse(given->data(), given->size());
    return rc;
}

} // namespace SettingsKeyCommand
