// Running a service under the Windows service control manager: the dispatcher connection,
// the control handler (which only queues the code), status reports with SetServiceStatus and
// event-log entries with ReportEventW. The state machine is the shared one of SvcMgr.cpp.
#include "SvcMgr.h"

#include "EventMessages.h"
#include "SystemWindows.h"

#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace SvcMgr {

namespace {

constexpr DWORD kWaitHintMs = 5000;

TService* gService = nullptr; // the service the dispatcher runs; set before the dispatcher starts
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
DWORD gCheckPoint = 0;

// One write per line, so lines of different threads never interleave.
void WriteLine(std::string_view source, std::string_view marker, std::string_view text) noexcept {
    try {
        std::string line;
        line.append(source).append(": ").append(marker).append(text).push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
        // Out of memory while formatting: the line is lost, the caller goes on.
    }
}

DWORD StateOf(TCurrentStatus status) {
    switch (status) {
    case TCurrentStatus::Stopped: return SERVICE_STOPPED;
    case TCurrentStatus::StartPending: return SERVICE_START_PENDING;
    case TCurrentStatus::StopPending: return SERVICE_STOP_PENDING;
    case TCurrentStatus::Running: return SERVICE_RUNNING;
    case TCurrentStatus::ContinuePending: return SERVICE_CONTINUE_PENDING;
    case TCurrentStatus::PausePending: return SERVICE_PAUSE_PENDING;
    case TCurrentStatus::Paused: return SERVICE_PAUSED;
    }
    return SERVICE_STOPPED;
}

class TScmReporter : public IServiceReporter {
public:
    void ReportStatus(const TService& service, TCurrentStatus status) override {
        SERVICE_STATUS s{};
        s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        s.dwCurrentState = StateOf(status);
        const bool pending = status == TCurrentStatus::StartPending || status == TCurrentStatus::StopPending ||
                             status == TCurrentStatus::ContinuePending || status == TCurrentStatus::PausePending;
        // No controls while the start is pending or once stopped.
        if (status != TCurrentStatus::StartPending && status != TCurrentStatus::Stopped) {
            s.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
        }
        s.dwWin32ExitCode = NO_ERROR;
        if (status == TCurrentStatus::Stopped && service.ExitCode() != 0) {
            // A failed start or working loop: `sc query` shows the service-specific code.
            s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
            s.dwServiceSpecificExitCode = service.ExitCode();
        }
        s.dwCheckPoint = pending ? ++gCheckPoint : 0;
        s.dwWaitHint = pending ? kWaitHintMs : 0;
        if (!pending) gCheckPoint = 0;
        if (!SetServiceStatus(gStatusHandle, &s)) {
            throw std::runtime_error("SetServiceStatus failed: " + System::ErrorText(GetLastError()));
        }
    }

    void LogMessage(std::string_view source, std::string_view message) noexcept override {
        WriteEventLog(source, message);
    }
};

DWORD WINAPI HandlerEx(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control < SERVICE_CONTROL_STOP || control > SERVICE_CONTROL_SHUTDOWN) return ERROR_CALL_NOT_IMPLEMENTED;
    if (gService != nullptr) gService->Controller(control); // only queues it
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    TService& service = *gService;
    const std::wstring name = System::Wide(service.Name);
    gStatusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), &HandlerEx, nullptr);
    if (gStatusHandle == nullptr) {
        WriteEventLog(service.Name, "Cannot register the control handler: " + System::ErrorText(GetLastError()));
        return;
    }
    TScmReporter reporter;
    service.Main(reporter);
}

} // namespace

bool UnderSystemd() { return false; }

void WriteInfo(std::string_view source, std::string_view text) noexcept { WriteLine(source, "", text); }

void WriteEventLog(std::string_view source, std::string_view message) noexcept {
    WriteLine(source, "error: ", message);
    try {
        const std::wstring wideSource = System::Wide(source);
        const std::wstring wideMessage = System::Wide(message);
        const HANDLE log = RegisterEventSourceW(nullptr, wideSource.c_str());
        if (log == nullptr) return;
        const wchar_t* strings[] = {wideMessage.c_str()};
        // The message file's one message is the entry's text itself (EventMessages.mc).
        ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, QUARN_EVENT_TEXT, nullptr, 1, 0, strings, nullptr);
        DeregisterEventSource(log);
    } catch (...) {
        // The line on stderr is all there is.
    }
}

void PrepareProcess() {}

int RunService(TService& service) {
    gService = &service;
    std::wstring name = System::Wide(service.Name);
    const SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceMain}, {nullptr, nullptr}};
    // Returns once the service has stopped, or at once when the service control manager did
    // not start this process.
    if (!StartServiceCtrlDispatcherW(table)) {
        const DWORD error = GetLastError();
        WriteEventLog(ProgramFileName(), "Cannot connect to the service control manager: " + System::ErrorText(error));
    }
    return 0; // a failure of the service reached the service control manager in its Stopped report
}

} // namespace SvcMgr
