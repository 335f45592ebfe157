// Process figures from /proc (Linux).
#include "Metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace Metrics {

namespace {

double BootTimeSeconds() {
    std::ifstream in("/proc/stat");
    std::string key;
    double value = -1;
    while (in >> key) {
        if (key == "btime") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

} // namespace

TProcessFigures ReadProcessFigures() {
    TProcessFigures figures;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    {
        std::ifstream in("/proc/self/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The fields after the command name, which is in parentheses and may hold blanks.
        const std::size_t close = text.rfind(')');
        if (close != std::string::npos && ticks > 0) {
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            double utime = 0, stime = 0, start = 0;
            for (int i = 3; fields >> field; ++i) {
                if (i == 14) utime = std::stod(field);
                if (i == 15) stime = std::stod(field);
                if (i == 22) {
                    start = std::stod(field);
                    break;
                }
            }
            figures.CpuSeconds = (utime + stime) / ticks;
            if (const double boot = BootTimeSeconds(); boot >= 0) figures.StartTimeSeconds = boot + start / ticks;
        }
    }
    {
        std::ifstream in("/proc/self/statm");
        double size = 0, resident = 0;
        if (in >> size >> resident) figures.ResidentBytes = resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
    }
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        double count = 0;
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
        figures.OpenDescriptors = count - 1; // the directory's own descriptor
    }
    return figures;
}

} // namespace Metrics
