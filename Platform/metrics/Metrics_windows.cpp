// Process figures from the process's own times, memory counters and handle count (Windows).
#include "Metrics.h"

#include <windows.h>
#include <psapi.h>

namespace Metrics {

namespace {

double Seconds(const FILETIME& t) {
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return static_cast<double>(v.QuadPart) / 1e7; // 100 ns units
}

} // namespace

TProcessFigures ReadProcessFigures() {
    TProcessFigures figures;
    HANDLE self = ::GetCurrentProcess();
    FILETIME creation, exit, kernel, user;
    if (::GetProcessTimes(self, &creation, &exit, &kernel, &user)) {
        figures.CpuSeconds = Seconds(kernel) + Seconds(user);
        figures.StartTimeSeconds = Seconds(creation) - 11644473600.0; // 1601 -> 1970
    }
    PROCESS_MEMORY_COUNTERS memory{};
    if (::GetProcessMemoryInfo(self, &memory, sizeof memory))
        figures.ResidentBytes = static_cast<double>(memory.WorkingSetSize);
    DWORD handles = 0;
    if (::GetProcessHandleCount(self, &handles)) figures.OpenDescriptors = static_cast<double>(handles);
    return figures;
}

} // namespace Metrics
