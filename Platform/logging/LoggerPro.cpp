#include "LoggerPro.h"

#include "LoggerPro.Files.h"

#include <cstdio>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "Metrics.h"

namespace LoggerPro {

namespace {
Metrics::TCounter DroppedLines("quarnhub_log_lines_dropped_total",
                               "Log lines dropped because the log queue stayed full.");
} // namespace

TLogTimestamp LocalNow() {
    using namespace std::chrono;
    const auto now = floor<milliseconds>(system_clock::now());
    const std::time_t seconds = floor<std::chrono::seconds>(now).time_since_epoch().count();
    return TLogTimestamp{now.time_since_epoch() + std::chrono::seconds(Files::LocalOffset(seconds))};
}

std::string FormatTimestamp(TLogTimestamp timestamp) {
    using namespace std::chrono;
    const auto day = floor<days>(timestamp);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{timestamp - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}:{:03}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

std::string_view LogLevelText(TLogType level) {
    switch (level) {
    case TLogType::Debug: return "DEBUG";
    case TLogType::Info: return "INFO";
    case TLogType::Warning: return "WARNING";
    case TLogType::Error: return "ERROR";
    case TLogType::Fatal: return "FATAL";
    }
    return "UNKNOWN";
}

std::int64_t CurrentThreadId() {
    thread_local const std::int64_t id = Files::CurrentThreadId();
    return id;
}

std::string TLogItemRendererDefault::RenderLogItem(const TLogItem& item) {
    return fmt::format("{} [TID {:>8}][{:<7}] {} [{}]", FormatTimestamp(item.TimeStamp), item.ThreadID,
                       LogLevelText(item.LogType), item.LogMessage, item.LogTag);
}

TLogWriter::TLogWriter(std::vector<std::shared_ptr<ILogAppender>> appenders, TLogWriterOptions options)
    : appenders_(std::move(appenders)), options_(std::move(options)) {
    for (const auto& appender : appenders_) {
        if (!appender) {
            throw std::invalid_argument("LoggerPro: a log appender is missing");
        }
    }
    if (options_.QueueCapacity == 0) {
        throw std::invalid_argument("LoggerPro: the log queue needs room for at least one item");
    }
    thread_ = std::thread([this] { Run(); });
}

TLogWriter::~TLogWriter() { Shutdown(); }

void TLogWriter::Log(TLogType level, std::string_view message, std::string_view tag) {
    if (static_cast<int>(level) < static_cast<int>(options_.MinimumLevel)) {
        return;
    }
    TLogItem item{level, std::string(message), std::string(tag), options_.Clock ? options_.Clock() : LocalNow(),
                  options_.ThreadId ? options_.ThreadId() : CurrentThreadId()};

    std::unique_lock lock(mutex_);
    if (stopping_) {
        return;
    }
    if (queue_.size() >= options_.QueueCapacity) {
        ++waitingCallers_;
        const bool room = roomFreed_.wait_for(lock, options_.QueueFullWait,
                                              [this] { return stopping_ || queue_.size() < options_.QueueCapacity; });
        --waitingCallers_;
        if (stopping_) {
            return;
        }
        if (!room) {
            DroppedLines.Inc();
            throw ELogQueueFull(fmt::format("LoggerPro: the log queue stayed full ({} items) for {} ms",
                                            options_.QueueCapacity, options_.QueueFullWait.count()));
        }
    }
    queue_.push_back(std::move(item));
    // The writer thread sleeps only on an empty queue.
    const bool wake = queue_.size() == 1;
    lock.unlock();
    if (wake) {
        itemQueued_.notify_one();
    }
}

void TLogWriter::Shutdown() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    itemQueued_.notify_all();
    roomFreed_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
        return; // called from an appender: the thread ends by itself after the queue
    }
    std::call_once(joined_, [this] {
        if (thread_.joinable()) {
            thread_.join();
        }
    });
}

void TLogWriter::Run() noexcept {
    Files::NameThisThread("LoggerPro");
    for (;;) {
        TLogItem item;
        bool callersWaiting = false;
        {
            std::unique_lock lock(mutex_);
            itemQueued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                break; // stopping, and everything queued before is written
            }
            item = std::move(queue_.front());
            queue_.pop_front();
            callersWaiting = waitingCallers_ > 0;
        }
        if (callersWaiting) {
            roomFreed_.notify_all();
        }
        deliveringSince_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        Deliver(item);
        deliveringSince_.store(0, std::memory_order_relaxed);
    }
    for (const auto& appender : appenders_) {
        try {
            appender->TearDown();
        } catch (...) {}
    }
}

bool TLogWriter::Stalled(std::chrono::milliseconds limit) const {
    const auto since = deliveringSince_.load(std::memory_order_relaxed);
    if (since == 0) return false;
    const std::chrono::steady_clock::duration taken{std::chrono::steady_clock::now().time_since_epoch().count() -
                                                    since};
    return taken > limit;
}

void TLogWriter::Deliver(const TLogItem& item) noexcept {
    const auto reportOnce = [this](const char* what) {
        if (!appenderFailureReported_) {
            appenderFailureReported_ = true;
            std::fprintf(stderr, "LoggerPro: a log appender failed, its item is lost: %s\n", what);
        }
    };
    for (const auto& appender : appenders_) {
        try {
            appender->WriteLog(item);
        } catch (const std::exception& e) {
            reportOnce(e.what());
        } catch (...) {
            reportOnce("unknown error");
        }
    }
}

std::shared_ptr<ILogWriter> BuildLogWriter(std::vector<std::shared_ptr<ILogAppender>> appenders, TLogType minLevel) {
    TLogWriterOptions options;
    options.MinimumLevel = minLevel;
    return BuildLogWriter(std::move(appenders), std::move(options));
}

std::shared_ptr<TLogWriter> BuildLogWriter(std::vector<std::shared_ptr<ILogAppender>> appenders,
                                           TLogWriterOptions options) {
    return std::make_shared<TLogWriter>(std::move(appenders), std::move(options));
}

} // namespace LoggerPro
