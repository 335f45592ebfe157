#include "SvcMgr.h"

#include "System.h"

#include <exception>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <system_error>

namespace SvcMgr {

namespace {

const char* ActionText(std::uint32_t code) {
    switch (code) {
    case SERVICE_CONTROL_STOP: return "stop";
    case SERVICE_CONTROL_PAUSE: return "pause";
    case SERVICE_CONTROL_CONTINUE: return "continue";
    case SERVICE_CONTROL_INTERROGATE: return "interrogate";
    case SERVICE_CONTROL_SHUTDOWN: return "shutdown";
    case SERVICE_CONTROL_PARAMCHANGE: return "paramchange";
    default: return "control";
    }
}

std::string FailureText(std::string_view action, const std::exception_ptr& failure) {
    return "Service failed on " + std::string(action) + ": " + FailureMessage(failure);
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace

const char* StatusText(TCurrentStatus status) {
    switch (status) {
    case TCurrentStatus::Stopped: return "Stopped";
    case TCurrentStatus::StartPending: return "Start pending";
    case TCurrentStatus::StopPending: return "Stop pending";
    case TCurrentStatus::Running: return "Running";
    case TCurrentStatus::ContinuePending: return "Continue pending";
    case TCurrentStatus::PausePending: return "Pause pending";
    case TCurrentStatus::Paused: return "Paused";
    }
    return "Unknown";
}

// --- TService ------------------------------------------------------------------------------

TService::TService(std::string name, std::string displayName)
    : Name(std::move(name)), DisplayName(std::move(displayName)) {}

TService::~TService() = default;

void TService::Controller(std::uint32_t code) {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        queue_.push_back(code);
    }
    queueChanged_.notify_all();
}

// Yields nullopt when the queue is empty, which with wait true happens only after termination. The
// lock is released on return, so the action that follows may call Controller or Terminate without
// deadlock.
std::optional<std::uint32_t> TService::TakeRequest(bool wait) {
    std::unique_lock<std::mutex> guard(queueLock_);
    if (wait) {
        queueChanged_.wait(guard, [&] { return !queue_.empty() || (thread_ != nullptr && thread_->Terminated()); });
    }
    if (queue_.empty()) return std::nullopt;
    const std::uint32_t code = queue_.front();
    queue_.pop_front();
    return code;
}

// Leaves the code in the queue, so ProcessRequests takes and acts on it after the pause. The
// predicate looks at the queue alone: a notification without a queued code does not end the wait.
void TService::WaitForRequest() {
    std::unique_lock<std::mutex> guard(queueLock_);
    queueChanged_.wait(guard, [&] { return !queue_.empty(); });
}

void TService::LogMessage(std::string_view message) const {
    if (reporter_ != nullptr) {
        reporter_->LogMessage(Name, message);
    } else {
        WriteEventLog(Name, message);
    }
}

// Does nothing outside Main, where no reporter is bound. A throwing reporter is logged here and
// goes no further; otherwise Act would take a failed report for a failed action and restore the
// old state.
void TService::ReportStatus() {
    if (reporter_ == nullptr) return;
    try {
        reporter_->ReportStatus(*this, Status());
    } catch (...) {
        LogMessage(FailureText("status report", std::current_exception()));
    }
}

void TService::SetStatus(TCurrentStatus status) {
    // Stored before reporting, because ReportStatus reads the value back through Status().
    status_.store(status);
    ReportStatus();
}

void TService::DoCreate() {
    // An exception from the handler reaches the caller of CreateForm, at which point the
    // application already owns the object.
    if (OnCreate) OnCreate(*this);
}

// The handler may refuse by clearing its flag, which starts as true. The thread is then not marked
// terminated, and the false result makes Act restore the earlier status.
bool TService::DoStop() {
    SetStatus(TCurrentStatus::StopPending);
    bool stopped = true;
    if (OnStop) OnStop(*this, stopped);
    if (stopped && thread_ != nullptr) thread_->Terminate();
    return stopped;
}

bool TService::DoPause() {
    SetStatus(TCurrentStatus::PausePending);
    bool paused = true;
    if (OnPause) OnPause(*this, paused);
    if (paused) {
        SetStatus(TCurrentStatus::Paused);
        // Blocks the service thread until the next code is queued, so Paused has to be reported
        // first; in the other order it would be reported only once the pause was being left.
        if (thread_ != nullptr) thread_->Suspend();
    }
    return paused;
}

bool TService::DoContinue() {
    SetStatus(TCurrentStatus::ContinuePending);
    bool continued = true;
    if (OnContinue) OnContinue(*this, continued);
    if (continued) SetStatus(TCurrentStatus::Running);
    return continued;
}

// Unlike a stop, a shutdown cannot be refused. The local guard marks the thread terminated when
// the scope ends, hence after OnShutdown and also when that handler throws.
void TService::DoShutdown() {
    SetStatus(TCurrentStatus::StopPending);
    struct TerminateAtEnd {
        TServiceThread* thread;
        ~TerminateAtEnd() {
            if (thread != nullptr) thread->Terminate();
        }
    } terminate{thread_};
    if (OnShutdown) OnShutdown(*this);
}

void TService::Main(IServiceReporter& reporter) {
    reporter_ = &reporter;
    exitCode_.store(0);
    SetStatus(TCurrentStatus::StartPending);
    {
        TServiceThread thread(*this);
        thread_ = &thread;
        try {
            thread.Start();
            thread.WaitFor();
        } catch (...) {
            exitCode_.store(ServiceFailedExitCode);
            LogMessage(FailureText("start", std::current_exception()));
        }
        thread_ = nullptr;
    }
    SetStatus(TCurrentStatus::Stopped);
    reporter_ = nullptr;
}

// --- TServiceThread ------------------------------------------------------------------------

TServiceThread::TServiceThread(TService& service) : service_(service) {}

TServiceThread::~TServiceThread() {
    if (thread_.joinable()) thread_.join();
}

void TServiceThread::Start() {
    thread_ = std::thread([this] { Execute(); });
}

void TServiceThread::WaitFor() {
    if (thread_.joinable()) thread_.join();
}

// Takes queueLock_, which is not recursive, so the caller must not hold it.
void TServiceThread::Terminate() {
    {
        // Under the queue's lock, so a thread waiting for requests cannot miss the change.
        std::lock_guard<std::mutex> guard(service_.queueLock_);
        terminated_.store(true);
    }
    service_.queueChanged_.notify_all();
}

void TServiceThread::Suspend() { service_.WaitForRequest(); }

void TServiceThread::Execute() {
    try {
        bool started = true;
        if (service_.OnStart) service_.OnStart(service_, started);
        if (!started) {
            service_.exitCode_.store(ServiceFailedExitCode);
            return;
        }
        try {
            service_.SetStatus(TCurrentStatus::Running);
            if (service_.OnExecute) {
                service_.OnExecute(service_);
            } else {
                ProcessRequests(true);
            }
            ProcessRequests(false);
        } catch (...) {
            service_.exitCode_.store(ServiceFailedExitCode);
            service_.LogMessage(FailureText("execute", std::current_exception()));
        }
    } catch (...) {
        service_.exitCode_.store(ServiceFailedExitCode);
        service_.LogMessage(FailureText("start", std::current_exception()));
    }
}

bool TServiceThread::ProcessRequests(bool wait) {
    while (true) {
        // Checked before taking a code, since TakeRequest would hand out a queued one even after
        // termination.
        if (wait && Terminated()) return false;
        const std::optional<std::uint32_t> code = service_.TakeRequest(wait);
        if (!code) return false;
        Act(*code);
    }
}

void TServiceThread::Act(std::uint32_t code) {
    // Saved first because the Do methods set a pending status at once. A pause refused while
    // Running goes Running, Pause pending, Running.
    const TCurrentStatus before = service_.Status();
    try {
        bool ok = true;
        switch (code) {
        case SERVICE_CONTROL_STOP: ok = service_.DoStop(); break;
        case SERVICE_CONTROL_PAUSE: ok = service_.DoPause(); break;
        case SERVICE_CONTROL_CONTINUE: ok = service_.DoContinue(); break;
        case SERVICE_CONTROL_INTERROGATE: service_.ReportStatus(); break;
        case SERVICE_CONTROL_SHUTDOWN: service_.DoShutdown(); break;
        case SERVICE_CONTROL_PARAMCHANGE:
            if (service_.OnParamChange) service_.OnParamChange(service_);
            service_.ReportStatus();
            break;
        default: break; // codes of no meaning to this service are ignored
        }
        if (!ok) service_.SetStatus(before);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // After a failed shutdown the thread is already marked terminated, so the status stays at
        // Stop pending.
        if (code != SERVICE_CONTROL_SHUTDOWN) service_.SetStatus(before);
        service_.LogMessage(FailureText(ActionText(code), failure));
    }
}

// --- command line --------------------------------------------------------------------------

bool IsSwitch(std::string_view arg, std::string_view name) {
    // The length test comes first and rejects an empty argument before arg[0] is read. "-install"
    // has 8 characters, 7 + 1, and matches INSTALL; "/UNINSTALL" has 10 and does not.
    if (arg.size() != name.size() + 1 || (arg[0] != '/' && arg[0] != '-')) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (UpperAscii(arg[i + 1]) != UpperAscii(name[i])) return false;
    }
    return true;
}

TCommandLineSwitches ParseSwitches(const std::vector<std::string>& args) {
    TCommandLineSwitches switches;
    for (const std::string& arg : args) {
        switches.Install = switches.Install || IsSwitch(arg, "INSTALL");
        switches.Uninstall = switches.Uninstall || IsSwitch(arg, "UNINSTALL");
        switches.Silent = switches.Silent || IsSwitch(arg, "SILENT");
    }
    return switches;
}

TRunMode RunModeOf(const TCommandLineSwitches& switches) {
    if (switches.Install) return TRunMode::Install;
    if (switches.Uninstall) return TRunMode::Uninstall;
    // Also the result for SILENT on its own.
    return TRunMode::RunService;
}

// --- TServiceApplication -------------------------------------------------------------------

TServiceApplication::TServiceApplication() { PrepareProcess(); }

TServiceApplication::~TServiceApplication() { FreeServices(); }

void TServiceApplication::Initialize() { initialized_ = true; }

TService* TServiceApplication::FindService(std::string_view name) const {
    for (const auto& service : services_) {
        if (service->Name.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = UpperAscii(service->Name[i]) == UpperAscii(name[i]);
        if (same) return service.get();
    }
    return nullptr;
}

int TServiceApplication::Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (!initialized_) throw std::logic_error("The service application is not initialised");
    if (services_.empty()) throw std::logic_error("No service object was created");
    const TCommandLineSwitches switches = ParseSwitches(args);
    switch (RunModeOf(switches)) {
    case TRunMode::Install: {
        int rc = 0;
        for (const auto& service : services_) rc |= RegisterService(*service, switches.Silent, out, err);
        return rc;
    }
    case TRunMode::Uninstall: {
        int rc = 0;
        for (const auto& service : services_) rc |= UnregisterService(*service, switches.Silent, out, err);
        return rc;
    }
    case TRunMode::RunService:
        // One service per process: the first (and only) service object.
        return RunService(*services_.front());
    }
    return 0;
}

// Destroys the newest object first, so a service may rely on those created before it. A repeated
// call, as from the destructor, finds the list empty.
void TServiceApplication::FreeServices() {
    while (!services_.empty()) services_.pop_back();
}

// The constructor runs PrepareProcess on whichever thread calls this first, so the first call
// belongs on the main thread.
TServiceApplication& Application() {
    static TServiceApplication application;
    return application;
}

std::string ProgramPath() { return System::ProgramPath(); }

std::string ProgramFileName() {
    try {
        return std::filesystem::path(ProgramPath()).filename().string();
    } catch (...) {
        // A fixed name keeps a failure to find the path from reaching callers.
        return "service";
    }
}

std::vector<std::pair<std::string, std::string>> TServiceRegistration::CredentialValues() const {
    std::vector<std::pair<std::string, std::string>> values;
    for (const TCredential& credential : Credentials) {
        std::optional<std::string> value = credential.Value ? credential.Value() : std::nullopt;
        if (!value) {
            throw std::runtime_error(credential.MissingMessage.empty()
                                         ? "no value for the credential " + credential.Name
                                         : credential.MissingMessage);
        }
        values.emplace_back(credential.Name, std::move(*value));
    }
    return values;
}

// Needs a non-null pointer, as std::rethrow_exception does; the callers pass
// std::current_exception() from inside a catch block.
std::string FailureMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

} // namespace SvcMgr
