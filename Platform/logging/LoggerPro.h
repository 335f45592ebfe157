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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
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
    // Whether the writer has been handing one item to its appenders for longer than limit (a
    // file system that hangs), so the lines queued behind it are not written. Any thread.
    virtual bool Stalled(std::chrono::milliseconds limit) const { return false; }
    void Debug(std::string_view message, std::string_view tag) { Log(TLogType::Debug, message, tag); }
    void Info(std::string_view message, std::string_view tag) { Log(TLogType::Info, message, tag); }
    void Warn(std::string_view message, std::string_view tag) { Log(TLogType::Warning, message, tag); }
    void Error(std::string_view message, std::string_view tag) { Log(TLogType::Error, message, tag); }
    void Fatal(std::string_view message, std::string_view tag) { Log(TLogType::Fatal, message, tag); }
};

// Local date and time (the machine's time zone) to the millisecond.
using TLogTimestamp = std::chrono::local_time<std::chrono::milliseconds>;

// The current local date and time.
TLogTimestamp LocalNow();
// "YYYY-MM-DD HH:NN:SS:ZZZ", e.g. "2024-03-05 14:07:09:042".
std::string FormatTimestamp(TLogTimestamp timestamp);
// "DEBUG", "INFO", "WARNING", "ERROR", "FATAL" ("UNKNOWN" for any other value).
std::string_view LogLevelText(TLogType level);
// The operating-system id of the calling thread (gettid()).
std::int64_t CurrentThreadId();

// One log line in the making, built at the moment of the call.
struct TLogItem {
    TLogType LogType = TLogType::Debug;
    std::string LogMessage;
    std::string LogTag;
    TLogTimestamp TimeStamp{};
    std::int64_t ThreadID = 0;
};

// The default line layout "{timestamp}[TID {threadid}][{loglevel}] {message} [{tag}]":
// timestamp followed by one blank, thread id right-aligned in 8 characters (longer ids in
// full), level text left-aligned in 7; message and tag unchanged. No line end.
class TLogItemRendererDefault {
public:
    static std::string RenderLogItem(const TLogItem& item);
};

// An output of the writer. WriteLog and TearDown are called on the writer thread only, so
// an appender needs no lock of its own. An exception escaping WriteLog loses that item for
// that appender only; it is reported once on stderr and never reaches the logging call.
class ILogAppender {
public:
    virtual ~ILogAppender() = default;
    virtual void WriteLog(const TLogItem& item) = 0;
    // After the last item, before the writer thread ends: close files and the like.
    virtual void TearDown() {}
};

struct TLogWriterOptions {
    TLogType MinimumLevel = TLogType::Debug;
    std::size_t QueueCapacity = 50'000;
    // How long a logging call waits for room in a full queue before throwing ELogQueueFull.
    std::chrono::milliseconds QueueFullWait{2000};
    std::function<TLogTimestamp()> Clock;   // empty: LocalNow
    std::function<std::int64_t()> ThreadId; // empty: CurrentThreadId
};

// The writer: a bounded queue guarded by one lock, drained by one writer thread.
class TLogWriter final : public ILogWriter {
public:
    // Starts the writer thread; throws std::system_error when it cannot be started and
    // std::invalid_argument for a null appender or a queue capacity of 0.
    TLogWriter(std::vector<std::shared_ptr<ILogAppender>> appenders, TLogWriterOptions options);
    ~TLogWriter() override; // Shutdown
    TLogWriter(const TLogWriter&) = delete;
    TLogWriter& operator=(const TLogWriter&) = delete;

    void Log(TLogType level, std::string_view message, std::string_view tag) override;
    bool Stalled(std::chrono::milliseconds limit) const override;

    // Writes every item queued so far, tears the appenders down and joins the writer
    // thread. Idempotent; a concurrent second call waits for the first. Calls made after
    // Shutdown began are dropped. Must not be called from an appender.
    void Shutdown() noexcept;

private:
    void Run() noexcept;
    void Deliver(const TLogItem& item) noexcept;

    const std::vector<std::shared_ptr<ILogAppender>> appenders_;
    const TLogWriterOptions options_;

    std::mutex mutex_;
    std::condition_variable itemQueued_; // wakes the writer thread
    std::condition_variable roomFreed_;  // wakes callers waiting on a full queue
    std::deque<TLogItem> queue_;
    std::size_t waitingCallers_ = 0;
    bool stopping_ = false;
    bool appenderFailureReported_ = false; // writer thread only
    // When the writer thread took the item it is delivering (steady clock), 0 between items.
    std::atomic<std::chrono::steady_clock::rep> deliveringSince_{0};

    std::once_flag joined_;
    std::thread thread_;
};

// Builds and starts a writer with the default queue (50,000 items, 2 s wait).
std::shared_ptr<ILogWriter> BuildLogWriter(std::vector<std::shared_ptr<ILogAppender>> appenders, TLogType minLevel);
// Builds and starts a writer with explicit options (tests shrink the queue and the wait).
std::shared_ptr<TLogWriter> BuildLogWriter(std::vector<std::shared_ptr<ILogAppender>> appenders,
                                           TLogWriterOptions options);

} // namespace LoggerPro
