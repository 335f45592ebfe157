#include "System.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <termios.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace System {

const char* const PlatformName = "linux";
const char PathDelimiter = '/';

std::string ProgramPath() {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::system_error(ec, "Cannot determine the program path (/proc/self/exe)");
    return path.string();
}

std::string SettingsFolder() {
    const char* value = std::getenv("QUARN_SETTINGS_FOLDER");
    return value != nullptr ? value : "/etc/quarnhub";
}

const char* const SharedDocumentsVariable = "QUARN_COMMON_DOCUMENTS";
const char* const SharedDocumentsDefault = "/var/lib";

std::string SharedDocumentsFolder() {
    const char* value = std::getenv(SharedDocumentsVariable);
    return value != nullptr ? value : SharedDocumentsDefault;
}

std::optional<std::string> ServiceCredential(std::string_view, std::string_view name) {
    const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
    if (directory == nullptr || *directory == '\0') return std::nullopt;
    std::ifstream file(JoinPath(directory, name), std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream content;
    // An empty file leaves the string empty, so the caller gets an empty credential, not nullopt.
    content << file.rdbuf();
    std::string value = std::move(content).str();
    // Just one newline goes: "abc\n\n" keeps its first one, and "abc\r\n" keeps the carriage
    // return.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

std::string ServiceCredentialName(std::string_view name) { return "the systemd credential " + std::string(name); }

bool IsTerminal(int stream) { return ::isatty(stream) == 1; }

std::size_t RaiseDescriptorLimit() {
    constexpr rlim_t kUnlimitedAs = 1048576;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kUnlimitedAs : limit.rlim_max;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return static_cast<std::size_t>(wanted);
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return static_cast<std::size_t>(wanted);
    return static_cast<std::size_t>(limit.rlim_cur);
}

const char* const TerminalName = "terminal";

namespace {

// The terminal a signal handler puts back; set only while echo is off.
volatile sig_atomic_t gQuietFd = -1;
termios gQuietSaved;

extern "C" void RestoreTerminalAndDie(int signal) {
    if (gQuietFd >= 0) ::tcsetattr(gQuietFd, TCSAFLUSH, &gQuietSaved);
    // The signal is blocked while its handler runs, so the raised one arrives on return and, with
    // the default action back, ends the process as that signal normally would.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

constexpr int kQuietSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

} // namespace

// Echo off on one terminal, with the signals above restoring it before they end the process.
struct TEchoOff::TState {
    explicit TState(int terminal) : fd(terminal) {
        if (::tcgetattr(fd, &saved) != 0) return;
        // The settings must be stored before gQuietFd announces them, and the handlers must stand
        // before echo goes off; otherwise a signal in between could leave the terminal silent.
        gQuietSaved = saved;
        gQuietFd = fd;
        struct sigaction action {};
        action.sa_handler = RestoreTerminalAndDie;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kQuietSignals); ++i) ::sigaction(kQuietSignals[i], &action, &old[i]);
        termios quiet = saved;
        // Only echo is cleared; the terminal's line editing stays as it was.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    ~TState() {
        // A negative gQuietFd means the constructor stopped at tcgetattr, so no handlers were
        // replaced and old holds nothing to put back.
        if (gQuietFd < 0) return;
        if (active) ::tcsetattr(fd, TCSAFLUSH, &saved);
        gQuietFd = -1;
        for (std::size_t i = 0; i < std::size(kQuietSignals); ++i) ::sigaction(kQuietSignals[i], &old[i], nullptr);
    }
    TState(const TState&) = delete;
    TState& operator=(const TState&) = delete;

    int fd;
    termios saved{};
    struct sigaction old[std::size(kQuietSignals)]{};
    bool active = false;
};

TEchoOff::TEchoOff() : FState(std::make_unique<TState>(STDIN_FILENO)) {}

TEchoOff::~TEchoOff() = default;

std::optional<std::string> PromptHidden(std::string_view prompt) {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return std::nullopt;
    std::string line;
    {
        TEchoOff::TState quiet(tty);
        if (::write(tty, prompt.data(), prompt.size()) < 0) {
            // The prompt is a courtesy; reading still works without it.
        }
        char c;
        ssize_t n;
        // Reading single bytes takes nothing beyond the line end. An interrupted read is retried;
        // end of input or another error ends the line with what has arrived.
        while ((n = ::read(tty, &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
            if (n < 0) continue;
            if (c == '\n') break;
            line.push_back(c);
        }
        if (::write(tty, "\n", 1) < 0) {
            // The Enter key was not echoed; a missing line end is only cosmetic.
        }
    }
    ::close(tty);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

void FlushToDisk(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    const int rc = ::fsync(fd);
    // Kept at once, because close may change errno.
    const int error = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(error, std::generic_category(), "cannot flush " + path);
}

void* AllocatePages(std::size_t size) noexcept {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return data == MAP_FAILED ? nullptr : data;
}

void FreePages(void* data, std::size_t size) noexcept {
    if (data != nullptr) ::munmap(data, size);
}

void AdviseLargePages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t Large = std::uintptr_t{2} << 20;
    // The start is rounded up and the end down to 2 MiB: for 6 MiB at address 3 MiB, the range 3
    // to 9 becomes 4 to 8. A buffer holding no whole large page gives end <= begin and is skipped.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + Large - 1) & ~(Large - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(Large - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void RestrictNewFileModes() noexcept {
    const mode_t previous = ::umask(0);
    ::umask(previous | 027);
}

std::string DatabaseWriteProblem(const std::string& file) {
    try {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return {};
        const std::string folder = std::filesystem::path(file).parent_path().string();
        std::string blocked;
        int error = 0;
        if (::access(file.c_str(), W_OK) != 0) {
            error = errno;
            blocked = file;
        } else if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0) {
            error = errno; // SQLite makes its journal beside the file
            blocked = folder;
        }
        if (blocked.empty()) return {};
        const passwd* user = ::getpwuid(::geteuid());
        const group* grp = ::getgrgid(::getegid());
        const std::string userName = user != nullptr ? user->pw_name : std::to_string(::geteuid());
        const std::string groupName = grp != nullptr ? grp->gr_name : std::to_string(::getegid());
        return "the user " + userName + " cannot write " + blocked + " (" + std::strerror(error) +
               "): as root, run chown " + userName + ":" + groupName + " " + folder + " " + file;
    } catch (...) {
        return {};
    }
}

} // namespace System
