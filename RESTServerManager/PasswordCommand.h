// PasswordCommand: "QuarnhubManagerService --encrypt-password", which prints the stored form
// of a password for the "ServerPassword" key of the settings file.
//
// Needs the settings key (Utils::LicManSettings::SettingsKey) but no loaded settings. Reads
// the password from the input: from a terminal without echo, asked twice (prompts on the
// error stream); otherwise its first line (without the LF or CR LF). Prints the
// stored form and a newline on the output stream and returns 0; on a failure prints one line
// on the error stream and returns 1. Never prints the password or the key.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace PasswordCommand {

// The longest password whose stored form still fits the 2047 characters a settings value
// can hold: 4 * ceil((8 + n) / 3) <= 2047.
constexpr std::size_t kMaxPasswordBytes = 1525;

// Reads from a terminal without echo when `in` is std::cin and standard input is a terminal.
int RunEncryptPassword(std::istream& in, std::ostream& out, std::ostream& err);

namespace Internal {

struct TOptions {
    bool Interactive = false;       // prompt and ask twice
    std::optional<std::string> Key; // the settings key; nullopt = none available
};

// Reads a new password: asked twice when interactive, else the first line; refuses an empty,
// too long or not UTF-8 one with a line on err (emptyMessage for an empty one). The password
// read replaces `password`.
bool ReadNewPassword(std::istream& in, std::ostream& err, bool interactive, std::string& password,
                     std::string_view emptyMessage);

// The command with its terminal mode and key given; touches no terminal settings.
int RunEncryptPassword(std::istream& in, std::ostream& out, std::ostream& err, const TOptions& options);

} // namespace Internal
} // namespace PasswordCommand
