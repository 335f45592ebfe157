// Password: where quarnctl gets the password of its one login. Never from the command line.
//
// Order: the file named by --password-file (its first line), else the environment variable
// QUARN_PASSWORD, else a prompt on the controlling terminal (/dev/tty) with echo off, which
// works while standard input carries a change set. Error(Usage) when none is available or the
// file cannot be read.
#pragma once

#include <optional>
#include <string>

namespace Quarnctl {

// file: --password-file; environment: the value of QUARN_PASSWORD (nullptr when unset).
std::string ObtainPassword(const std::optional<std::string>& file, const char* environment, const std::string& user);

// The first line of the file, without its line end.
std::string PasswordFromFile(const std::string& file);

// Prompts on the terminal without echo and reads one line (System::PromptHidden); Error(Usage)
// without a terminal.
std::string PromptPassword(const std::string& prompt);

} // namespace Quarnctl
