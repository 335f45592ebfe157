#include "LoggerProConfig.h"

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "LoggerPro.FileAppender.h"
#include "Utils.LicManSettings.h"

namespace LoggerProConfig {

namespace {

// The process-wide writer. Guarded by a lock so that tests may replace it while other
// threads log; Log() hands out a shared reference, so a replaced writer lives on until
// its last caller is done with it.
std::mutex g_lock;
std::shared_ptr<LoggerPro::ILogWriter> g_writer;

// LogLevel 0..4 is the minimum level as given; anything else means Error.
LoggerPro::TLogType MinimumLevel(std::int32_t logLevel) {
    if (logLevel >= 0 && logLevel <= 4) {
        return static_cast<LoggerPro::TLogType>(logLevel);
    }
    return LoggerPro::TLogType::Error;
}

// Writes what was queued before and stops the writer's thread, even when a caller still
// holds a reference to it.
void Release(std::shared_ptr<LoggerPro::ILogWriter> writer) {
    if (const auto own = std::dynamic_pointer_cast<LoggerPro::TLogWriter>(writer)) {
        own->Shutdown();
    }
}

} // namespace

std::shared_ptr<LoggerPro::ILogWriter> Log() {
    std::lock_guard lock(g_lock);
    if (!g_writer) {
        throw std::runtime_error("LoggerProConfig: the log writer is not initialised");
    }
    return g_writer;
}

void Initialization() {
    std::vector<std::shared_ptr<LoggerPro::ILogAppender>> appenders{
        std::make_shared<LoggerPro::TLoggerProFileAppender>()};
    auto writer = LoggerPro::BuildLogWriter(std::move(appenders), MinimumLevel(Utils::LicManSettings::LogLevel));
    Release(ReplaceLogWriter(std::move(writer)));
}

void Finalization() { Release(ReplaceLogWriter(nullptr)); }

std::shared_ptr<LoggerPro::ILogWriter> ReplaceLogWriter(std::shared_ptr<LoggerPro::ILogWriter> writer) {
    std::lock_guard lock(g_lock);
    std::swap(g_writer, writer);
    return writer;
}

} // namespace LoggerProConfig
