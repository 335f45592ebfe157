#include "System.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace System {

const char PathDelimiter = '/';

std::string ProgramPath() {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::system_error(ec, "Cannot determine the program path (/proc/self/exe)");
    return path.string();
}

std::string SharedDocumentsFolder() {
    const char* value = std::getenv("QUARN_COMMON_DOCUMENTS");
    return value != nullptr ? value : "/var/lib";
}

std::optional<std::string> ServiceCredential(std::string_view, std::string_view name) {
    const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
    if (directory == nullptr || *directory == '\0') return std::nullopt;
    std::ifstream file(JoinPath(directory, name), std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    std::string value = std::move(content).str();
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

bool IsTerminal(int stream) { return ::isatty(stream) == 1; }

static_assert(sizeof(termios) <= sizeof(unsigned long) * 16, "TEchoOff keeps a termios");

TEchoOff::TEchoOff() {
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
    std::memcpy(FSaved, &saved, sizeof saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    FActive = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
}

TEchoOff::~TEchoOff() {
    if (!FActive) return;
    termios saved{};
    std::memcpy(&saved, FSaved, sizeof saved);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
}

void FlushToDisk(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(error, std::generic_category(), "cannot flush " + path);
}

} // namespace System
