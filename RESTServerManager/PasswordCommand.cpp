#include "PasswordCommand.h"

#include "CryptoLib.h"
#include "Quarn.Crypto.h"
#include "System.h"
#include "TextEncoding.h"
#include "Utils.LicManSettings.h"

#include <exception>
#include <iostream>

namespace PasswordCommand {
namespace {

// Wipes a text on scope exit.
struct TWiped {
    std::string Value;
    ~TWiped() { CryptoLib::Cleanse(Value.data(), Value.size()); }
};

// Reads one line without its line end (LF or CR LF). Keeps no more than a little over the
// longest allowed password (enough to tell it is too long), so that an endless line cannot
// exhaust memory; the rest of the line is read and dropped.
std::string ReadLine(std::istream& in) {
    std::string line;
    char c;
    while (in.get(c) && c != '\n') {
        if (line.size() <= kMaxPasswordBytes + 1) line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string Prompt(std::istream& in, std::ostream& err, const char* prompt) {
    err << prompt << std::flush;
    std::string line = ReadLine(in);
    err << '\n'; // the Enter key was not echoed
    return line;
}

} // namespace

namespace Internal {

bool ReadNewPassword(std::istream& in, std::ostream& err, bool interactive, std::string& password,
                     std::string_view emptyMessage) {
    TWiped read;
    if (interactive) {
        read.Value = Prompt(in, err, "Password: ");
        const TWiped again{Prompt(in, err, "Repeat password: ")};
        if (!CryptoLib::SameSecret(read.Value, again.Value)) {
            err << "The passwords do not match.\n";
            return false;
        }
    } else {
        read.Value = ReadLine(in);
    }
    if (read.Value.empty()) {
        err << emptyMessage << '\n';
        return false;
    }
    if (read.Value.size() > kMaxPasswordBytes) {
        err << "The password is too long: at most " << kMaxPasswordBytes << " bytes.\n";
        return false;
    }
    if (!TextEncoding::IsValidUtf8(read.Value)) {
        err << "The password is not valid UTF-8.\n";
        return false;
    }
    password.swap(read.Value);
    return true;
}

int RunEncryptPassword(std::istream& in, std::ostream& out, std::ostream& err, const TOptions& options) {
    if (!options.Key) {
        err << "No settings key is available: provide " << System::ServiceCredentialName("settings-key")
            << " or QUARN_SETTINGS_KEY\n";
        return 1;
    }
    TWiped password;
    if (!ReadNewPassword(in, err, options.Interactive, password.Value, "The password is empty; nothing to encrypt."))
        return 1;
    try {
        out << Quarn::Crypto::Encrypt(*options.Key, password.Value) << '\n' << std::flush;
    } catch (const std::exception& e) {
        err << "Cannot encrypt the password: " << e.what() << '\n';
        return 1;
    }
    return out ? 0 : 1;
}

} // namespace Internal

int RunEncryptPassword(std::istream& in, std::ostream& out, std::ostream& err) {
    Internal::TOptions options;
    options.Key = Utils::LicManSettings::SettingsKey();
    options.Interactive = &in == &std::cin && System::IsTerminal(0);
    std::optional<System::TEchoOff> echoOff;
    if (options.Interactive) echoOff.emplace();
    const int result = Internal::RunEncryptPassword(in, out, err, options);
    if (options.Key) CryptoLib::Cleanse(options.Key->data(), options.Key->size());
    return result;
}

} // namespace PasswordCommand
