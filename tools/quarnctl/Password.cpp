#include "Password.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "Error.h"
#include "System.h"

namespace Quarnctl {

std::string PasswordFromFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw Error(ExitCode::Usage, fmt::format("cannot read --password-file \"{}\": {}", file, std::strerror(errno)));
    std::string line;
    std::getline(in, line);
    if (in.bad()) throw Error(ExitCode::Usage, fmt::format("cannot read --password-file \"{}\"", file));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string PromptPassword(const std::string& prompt) {
    std::optional<std::string> password = System::PromptHidden(prompt);
    if (!password)
        throw Error(ExitCode::Usage,
                    fmt::format("no password: set QUARN_PASSWORD, use --password-file, or run quarnctl "
                                "on a {} to be asked",
                                System::TerminalName));
    return std::move(*password);
}

std::string ObtainPassword(const std::optional<std::string>& file, const char* environment, const std::string& user) {
    if (file) return PasswordFromFile(*file);
    if (environment) return environment;
    return PromptPassword(fmt::format("Password for {}: ", user));
}

} // namespace Quarnctl
