// SvcMgr: our service framework. A service object (TService) with a state machine driven by
// control requests, the service thread that runs it (TServiceThread), and the service
// application (TServiceApplication) that registers, removes or runs the service.
//
// Contract
// - Control codes: 1 stop, 2 pause, 3 continue, 4 interrogate, 5 shutdown, 6 parameters changed
//   (OnParamChange, if bound, then the state is reported again as for interrogate); any other
//   code is ignored. The controller (TService::Controller, or the function GetServiceController
//   returns) only queues the code; any thread may call it. The service thread takes the codes
//   one at a time, in order, in ProcessRequests.
// - States and reports: every status change is reported (systemd: sd_notify READY=1 when
//   Running, STOPPING=1 when stopping, STATUS=<state and detail>; in the foreground: a state
//   line on stderr). A failed control action restores and reports the state it started from
//   (shutdown excepted) and writes an event-log entry naming the action.
// - Windows: the service control manager sends the codes (RegisterServiceCtrlHandlerExW) and
//   receives the states (SetServiceStatus); event-log entries go to the Windows event log
//   (ReportEventW) and, as on Linux, to stderr. Everything else is the same implementation.
// - Event-log entries (Linux) are error lines on stderr ("<3>" priority prefix under systemd, which
//   puts them in the journal), "<source>: <message>"; the source is the service name, or the
//   program file's name for failures outside a service.
// - Running as the service: under systemd (NOTIFY_SOCKET set) or in the foreground, the same
//   service thread and state machine. SIGTERM and SIGINT queue stop, SIGUSR1 pause, SIGUSR2
//   continue, SIGHUP parameters changed; they are taken by a signal thread (signalfd), never in a
//   signal handler. The TServiceApplication constructor blocks these signals in the calling
//   thread, so it must be created on the main thread before any other thread starts.
// - Failure: a start that fails (OnStart throws or clears Started) or a working loop that fails
//   ends the service Stopped with ExitCode() ServiceFailedExitCode, so a supervisor sees it:
//   Linux: the process's exit code 1; Windows: the Stopped report carries it as the
//   service-specific exit code (ERROR_SERVICE_SPECIFIC_ERROR), as `sc query` shows. A service
//   stopped by a request ends with 0.
// - Watchdog (Linux, under systemd with WatchdogSec=): a watchdog thread sends WATCHDOG=1 at a
//   third of the interval; while the service is Running or paused only when Stalled() names
//   nothing (the first stalled part is written to the event log once), so a service that
//   hangs is no longer kept alive and systemd restarts it. Starting and stopping have their
//   own time limits (TimeoutStartSec=, TimeoutStopSec=).
// - Handlers (OnStart, OnExecute, OnStop, ...) run on the service thread; OnCreate on the
//   thread that creates the service object (CreateForm).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <exception>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace SvcMgr {

enum class TCurrentStatus { Stopped, StartPending, StopPending, Running, ContinuePending, PausePending, Paused };

// "Stopped", "Start pending", "Stop pending", "Running", "Continue pending", "Pause pending", "Paused".
const char* StatusText(TCurrentStatus status);

constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
constexpr std::uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;

// The service-specific exit code of a service whose start or working loop failed.
constexpr std::uint32_t ServiceFailedExitCode = 1;

using TServiceController = std::function<void(std::uint32_t code)>;

class TService;

// Receives the status reports and event-log entries of a running service.
class IServiceReporter {
public:
    virtual ~IServiceReporter() = default;
    // May throw; the service then writes an event-log entry about the failed report.
    virtual void ReportStatus(const TService& service, TCurrentStatus status) = 0;
    // Never throws.
    virtual void LogMessage(std::string_view source, std::string_view message) noexcept = 0;
};

// The message of a caught failure: what() of a std::exception, otherwise "unknown failure".
std::string FailureMessage(const std::exception_ptr& failure);

// How the service is registered with systemd, beyond name and display name.
struct TServiceRegistration {
    std::string User;           // User= and Group= (a system user and group made when missing); empty: root
    std::string LogsDirectory;  // LogsDirectory= (under /var/log, mode 0750), empty: none
    std::string StateDirectory; // StateDirectory= (under /var/lib, mode 0750), empty: none
    // Further folders the service writes (ReadWritePaths=, each left out while missing): under
    // the unit's sandbox the system is read-only but for these and the two folders above.
    std::vector<std::string> WritablePaths;
    std::size_t LimitNOFILE = 0; // LimitNOFILE= (the descriptor limit), 0: systemd's default
    struct TCredential {
        std::string Name;                                  // LoadCredential=<Name>:<file>
        std::function<std::optional<std::string>()> Value; // the value to install; nullopt: none
        std::string MissingMessage;                        // the failure shown when there is none
    };
    std::vector<TCredential> Credentials;

    // Every credential's name and value, in order; throws std::runtime_error with the
    // credential's MissingMessage when one has no value (so nothing is registered half).
    std::vector<std::pair<std::string, std::string>> CredentialValues() const;
};

class TServiceThread {
public:
    explicit TServiceThread(TService& service);
    ~TServiceThread(); // joins
    TServiceThread(const TServiceThread&) = delete;
    TServiceThread& operator=(const TServiceThread&) = delete;

    void Start();
    void WaitFor();

    bool Terminated() const { return terminated_.load(); }
    void Terminate();

    // Acts on every queued control request. With wait false it returns once the queue is
    // empty; with wait true it waits for more until the thread is marked terminated.
    // Returns whether a request was taken at the last look.
    bool ProcessRequests(bool wait);

private:
    friend class TService;
    void Execute();
    void Act(std::uint32_t code);
    void Suspend(); // until the next control request arrives

    TService& service_;
    std::thread thread_;
    std::atomic<bool> terminated_{false};
};

class TService {
public:
    TService(std::string name, std::string displayName);
    virtual ~TService();
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    std::string Name;        // the service name (systemd unit <Name>.service)
    std::string DisplayName; // Description= of the unit
    TServiceRegistration Registration;

    std::function<void(TService& Sender)> OnCreate;
    std::function<void(TService& Sender, bool& Started)> OnStart;
    std::function<void(TService& Sender)> OnExecute;
    std::function<void(TService& Sender, bool& Stopped)> OnStop;
    std::function<void(TService& Sender, bool& Paused)> OnPause;
    std::function<void(TService& Sender, bool& Continued)> OnContinue;
    std::function<void(TService& Sender)> OnShutdown;
    // Parameters changed (SIGHUP on Linux): reload what can be reloaded while running.
    std::function<void(TService& Sender)> OnParamChange;

    // The service's control handler: a function of one control code that calls Controller.
    virtual TServiceController GetServiceController() = 0;
    // Queues the code for the service thread (and wakes a paused thread). Any thread.
    void Controller(std::uint32_t code);

    TCurrentStatus Status() const { return status_.load(); }
    // The running service thread, or nullptr outside Main.
    TServiceThread* ServiceThread() const { return thread_; }

    // Writes an event-log entry with the service name as its source.
    void LogMessage(std::string_view message) const;
    // Reports the current status again.
    void ReportStatus();
    // Extra text for status reports (e.g. where the service listens); any thread.
    virtual std::string StatusDetail() const { return {}; }
    // The working part that no longer makes progress ("" when all do): the watchdog's
    // question, asked on the watchdog thread while the service runs; answers within the limit
    // it is given. Default: "".
    virtual std::string Stalled(std::chrono::milliseconds limit) const { return {}; }
    // 0, or ServiceFailedExitCode once the start or the working loop has failed.
    std::uint32_t ExitCode() const { return exitCode_.load(); }

    // Framework: runs OnCreate after construction.
    void DoCreate();
    // Framework: the service main. Reports Start pending, runs the service thread, waits for
    // it and reports Stopped. Returns when the service has stopped.
    void Main(IServiceReporter& reporter);

private:
    friend class TServiceThread;

    void SetStatus(TCurrentStatus status);
    bool DoStop();
    bool DoPause();
    bool DoContinue();
    void DoShutdown();

    std::optional<std::uint32_t> TakeRequest(bool wait);
    void WaitForRequest(); // returns when a request is queued

    std::atomic<TCurrentStatus> status_{TCurrentStatus::Stopped};
    std::atomic<std::uint32_t> exitCode_{0};
    TServiceThread* thread_ = nullptr;
    IServiceReporter* reporter_ = nullptr;

    mutable std::mutex queueLock_;
    std::condition_variable queueChanged_;
    std::deque<std::uint32_t> queue_;
};

// The switches of the command line: "/" or "-" followed by INSTALL, UNINSTALL or SILENT,
// without regard to case, at any position. Anything else is no switch.
struct TCommandLineSwitches {
    bool Install = false;
    bool Uninstall = false;
    bool Silent = false;
};
TCommandLineSwitches ParseSwitches(const std::vector<std::string>& args);
bool IsSwitch(std::string_view arg, std::string_view name);

enum class TRunMode { Install, Uninstall, RunService };
// INSTALL wins over UNINSTALL.
TRunMode RunModeOf(const TCommandLineSwitches& switches);

class TServiceApplication {
public:
    // Blocks the control signals in the calling thread (see the contract above).
    TServiceApplication();
    ~TServiceApplication();
    TServiceApplication(const TServiceApplication&) = delete;
    TServiceApplication& operator=(const TServiceApplication&) = delete;

    void Initialize();

    // Creates the service object, which the application owns, then runs its OnCreate.
    template <class T, class... Args>
    T& CreateForm(Args&&... args) {
        auto service = std::make_unique<T>(std::forward<Args>(args)...);
        T& result = *service;
        services_.push_back(std::move(service));
        result.DoCreate();
        return result;
    }

    // Registers, removes, or runs the service until it has stopped. Returns the exit code:
    // 0, or 1 when registering or removing failed (message on err) or when the service
    // failed (RunService's code). Other failures throw.
    int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

    // Destroys the service objects (process end).
    void FreeServices();

    TService* FindService(std::string_view name) const;

private:
    bool initialized_ = false;
    std::vector<std::unique_ptr<TService>> services_;
};

// The process-wide service application, created on first use.
TServiceApplication& Application();

// The platform's part of the framework (RunService_*.cpp, ServiceInstaller_*.cpp).
//
// PrepareProcess: called by the TServiceApplication constructor on the main thread (Linux:
// blocks the control signals; Windows: nothing).
void PrepareProcess();
// Runs one service until it has stopped and returns the process's exit code. Linux: signals
// as control requests, the systemd or foreground reporter and the watchdog; 1 when the service
// failed, else 0. Windows: connects to the service control manager
// (StartServiceCtrlDispatcherW); when the process was not started by it, writes an event-log
// entry with the program file's name as source; 0 (a failure reaches the service control
// manager as the service-specific exit code). Used by TServiceApplication::Run.
int RunService(TService& service);
// Registers or removes the service (Linux: systemd unit; Windows: service control manager).
// Return the exit code: 0, or 1 with the failure shown (always, also when silent).
int RegisterService(const TService& service, bool silent, std::ostream& out, std::ostream& err);
int UnregisterService(const TService& service, bool silent, std::ostream& out, std::ostream& err);
// The help text's part about the switches and how the platform runs and controls the service
// named name (Linux: the systemd unit and the signals; Windows: the service control manager),
// and the lines of the environment list for the variables registering reads ("" when none).
std::string SwitchesHelp(std::string_view name);
std::string InstallerEnvironmentHelp();
// A credential of a service kept where registering stores it (Linux: the root-only file
// <credential store>/<service>.<credential>; Windows: the machine-protected value under the
// service's Parameters key), for installers that register the service themselves.
// HasStoredCredential: whether a non-empty value is stored (Windows: and can be unprotected).
// StoreCredential: writes or replaces it; throws std::system_error/std::runtime_error.
bool HasStoredCredential(std::string_view service, std::string_view credential);
void StoreCredential(std::string_view service, std::string_view credential, std::string_view value);

// Journal/foreground output shared by the framework and the program: an informational line
// ("<6>" under systemd) and an error line ("<3>" under systemd), "<source>: <text>", on stderr.
void WriteInfo(std::string_view source, std::string_view text) noexcept;
void WriteEventLog(std::string_view source, std::string_view message) noexcept;
// Whether stderr goes to the journal (NOTIFY_SOCKET or JOURNAL_STREAM set).
bool UnderSystemd();
// The running program's file name without its folder.
std::string ProgramFileName();
// The running program's absolute path.
std::string ProgramPath();

} // namespace SvcMgr
