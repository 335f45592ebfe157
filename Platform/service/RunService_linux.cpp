// Running a service: status reports (systemd notification or foreground lines), event-log
// entries on stderr, and the signal thread that turns signals into control requests.
#include "SvcMgr.h"

#include <systemd/sd-daemon.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace SvcMgr {

namespace {

// One write per line, so lines of different threads never interleave.
void WriteLine(std::string_view prefix, std::string_view source, std::string_view marker,
               std::string_view text) noexcept {
    try {
        std::string line;
        line.reserve(prefix.size() + source.size() + marker.size() + text.size() + 3);
        line.append(prefix).append(source).append(": ").append(marker).append(text).push_back('\n');
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    } catch (...) {
        // Out of memory while formatting: the line is lost, the caller goes on.
    }
}

class TStatusReporter : public IServiceReporter {
public:
    explicit TStatusReporter(bool notifySystemd) : notify_(notifySystemd) {}

    void ReportStatus(const TService& service, TCurrentStatus status) override {
        std::string text = StatusText(status);
        const std::string detail = service.StatusDetail();
        if (!detail.empty()) text += "; " + detail;
        WriteInfo(service.Name, text);
        if (!notify_) return;
        std::string message;
        if (status == TCurrentStatus::Running) message = "READY=1\n";
        if (status == TCurrentStatus::StopPending) message = "STOPPING=1\n";
        message += "STATUS=" + text;
        const int rc = sd_notify(0, message.c_str());
        if (rc < 0) throw std::system_error(-rc, std::generic_category(), "sd_notify");
    }

    void LogMessage(std::string_view source, std::string_view message) noexcept override {
        WriteEventLog(source, message);
    }

private:
    bool notify_;
};

std::uint32_t ControlCodeOf(int signal) {
    switch (signal) {
    case SIGTERM:
    case SIGINT: return SERVICE_CONTROL_STOP;
    case SIGUSR1: return SERVICE_CONTROL_PAUSE;
    case SIGUSR2: return SERVICE_CONTROL_CONTINUE;
    case SIGHUP: return SERVICE_CONTROL_PARAMCHANGE;
    default: return 0;
    }
}

// Takes the control signals (blocked in every thread) from a signalfd and hands each to the
// controller, which only queues it. Stopped through an eventfd.
class TSignalThread {
public:
    explicit TSignalThread(TServiceController controller) : controller_(std::move(controller)) {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, signal);
        signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
        if (signals_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (wake_ < 0) {
            const int error = errno;
            ::close(signals_);
            throw std::system_error(error, std::generic_category(), "eventfd");
        }
        try {
            thread_ = std::thread([this] { Loop(); });
        } catch (...) {
            ::close(signals_);
            ::close(wake_);
            throw;
        }
    }

    ~TSignalThread() {
        const std::uint64_t one = 1;
        while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {}
        thread_.join();
        ::close(signals_);
        ::close(wake_);
    }

    TSignalThread(const TSignalThread&) = delete;
    TSignalThread& operator=(const TSignalThread&) = delete;

private:
    void Loop() {
        while (true) {
            pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
            const int rc = ::poll(fds, 2, -1);
            if (rc < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            signalfd_siginfo info{};
            const ssize_t n = ::read(signals_, &info, sizeof info);
            if (n != static_cast<ssize_t>(sizeof info)) continue;
            const std::uint32_t code = ControlCodeOf(static_cast<int>(info.ssi_signo));
            if (code != 0) controller_(code);
        }
    }

    TServiceController controller_;
    int signals_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

// Keeps systemd's watchdog (WatchdogSec=) fed while the service's parts make progress.
class TWatchdogThread {
public:
    TWatchdogThread(const TService& service, std::chrono::microseconds interval)
        : service_(service), period_(std::chrono::duration_cast<std::chrono::milliseconds>(interval / 3)) {
        thread_ = std::thread([this] { Loop(); });
    }
    ~TWatchdogThread() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    TWatchdogThread(const TWatchdogThread&) = delete;
    TWatchdogThread& operator=(const TWatchdogThread&) = delete;

private:
    void Loop() {
        bool reported = false;
        std::unique_lock<std::mutex> guard(lock_);
        while (!changed_.wait_for(guard, period_, [this] { return ending_; })) {
            guard.unlock();
            const TCurrentStatus status = service_.Status();
            const bool serving = status == TCurrentStatus::Running || status == TCurrentStatus::Paused ||
                                 status == TCurrentStatus::PausePending || status == TCurrentStatus::ContinuePending;
            const std::string stalled = serving ? service_.Stalled(period_) : std::string();
            if (stalled.empty()) {
                sd_notify(0, "WATCHDOG=1");
                reported = false;
            } else if (!reported) {
                reported = true;
                WriteEventLog(service_.Name, "Watchdog: " + stalled +
                                                 " makes no progress; systemd is no longer told "
                                                 "the service is alive");
            }
            guard.lock();
        }
    }

    const TService& service_;
    const std::chrono::milliseconds period_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool ending_ = false;
    std::thread thread_;
};

// The watchdog interval systemd asks for, or none.
std::optional<std::chrono::microseconds> WatchdogInterval() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(usec);
}

} // namespace

bool UnderSystemd() { return std::getenv("NOTIFY_SOCKET") != nullptr || std::getenv("JOURNAL_STREAM") != nullptr; }

void WriteInfo(std::string_view source, std::string_view text) noexcept {
    WriteLine(UnderSystemd() ? "<6>" : "", source, "", text);
}

void WriteEventLog(std::string_view source, std::string_view message) noexcept {
    if (UnderSystemd()) {
        WriteLine("<3>", source, "", message);
    } else {
        WriteLine("", source, "error: ", message);
    }
}

void PrepareProcess() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, signal);
    const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "Cannot block the control signals");
}

int RunService(TService& service) {
    TStatusReporter reporter(std::getenv("NOTIFY_SOCKET") != nullptr);
    TSignalThread signals(service.GetServiceController());
    std::optional<TWatchdogThread> watchdog;
    if (const auto interval = WatchdogInterval()) watchdog.emplace(service, *interval);
    service.Main(reporter);
    watchdog.reset();
    return service.ExitCode() == 0 ? 0 : 1;
}

} // namespace SvcMgr
