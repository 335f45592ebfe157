// LoggerPro: our asynchronous log writer with a rotating file output.
//
// Contract
// - Any thread may call the writer's operations at any time. A call below the minimum level
//   does nothing; otherwise it makes the log item (local time to the millisecond, OS thread
//   id) and queues it, never waiting for disk.
// - The queue holds at most 50,000 items. When it stays full for the writer's bounded wait,
//   the call throws ELogQueueFull; no other exception leaves a logging call.
// - One writer thread takes items in queue order and hands each to every appender.
// - Destroying the writer (or Shutdown) writes every item queued before, then stops the
//   thread. Appender failures never reach callers: see TLoggerProFileAppender.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace LoggerPro {

enum class TLogType : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };

class ELogQueueFull : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ILogWriter {
public:
    virtual ~ILogWriter() = default;
    virtual void Log(TLogType level, std::string_view message, std::string_view tag) = 0;
    void Debug(std::string_view message, std::string_view tag) { Log(TLogType::Debug, message, tag); }
    void Info(std::string_view message, std::string_view tag) { Log(TLogType::Info, message, tag); }
    void Warn(std::string_view message, std::string_view tag) { Log(TLogType::Warning, message, tag); }
    void Error(std::string_view message, std::string_view tag) { Log(TLogType::Error, message, tag); }
    void Fatal(std::string_view message, std::string_view tag) { Log(TLogType::Fatal, message, tag); }
};

} // namespace LoggerPro
