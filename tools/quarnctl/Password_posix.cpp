// The password prompt on a POSIX terminal (/dev/tty).
#include "Password.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "Error.h"

namespace Quarnctl {

namespace {

// The terminal state a signal handler puts back; only set while the prompt runs.
volatile sig_atomic_t gTerminalFd = -1;
termios gSavedTerminal;

extern "C" void RestoreTerminalAndDie(int signal) {
    if (gTerminalFd >= 0) ::tcsetattr(gTerminalFd, TCSAFLUSH, &gSavedTerminal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Echo off for its lifetime, with the signals above restoring the terminal before they end
// the process.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd, &saved_) != 0) return;
        gSavedTerminal = saved_;
        gTerminalFd = fd;
        struct sigaction action {};
        action.sa_handler = RestoreTerminalAndDie;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) ::sigaction(kPromptSignals[i], &action, &old_[i]);
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (gTerminalFd < 0) return;
        if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        gTerminalFd = -1;
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) ::sigaction(kPromptSignals[i], &old_[i], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    struct sigaction old_[std::size(kPromptSignals)] {};
    bool active_ = false;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

std::string PromptPassword(const std::string& prompt) {
    FileDescriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.get() < 0)
        throw Error(ExitCode::Usage, "no password: set QUARN_PASSWORD, use --password-file, or run quarnctl on a "
                                     "terminal to be asked");
    std::string password;
    {
        EchoOff echoOff(tty.get());
        if (::write(tty.get(), prompt.data(), prompt.size()) < 0) {
            // The prompt is a courtesy; reading still works without it.
        }
        char c;
        ssize_t n;
        while ((n = ::read(tty.get(), &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
            if (n < 0) continue;
            if (c == '\n') break;
            password.push_back(c);
        }
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

} // namespace Quarnctl
