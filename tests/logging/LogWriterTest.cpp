// The asynchronous writer: level filter, queue order, bounded full queue, draining shutdown,
// concurrent callers.
#include <atomic>
#include <map>
#include <cstdio>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "LoggerPro.FileAppender.h"
#include "LoggerPro.h"

namespace {

using namespace std::chrono_literals;
using LoggerPro::ILogAppender;
using LoggerPro::TLogItem;
using LoggerPro::TLogType;
using LoggerPro::TLogWriterOptions;

// Keeps every item it is handed.
class TRecordingAppender : public ILogAppender {
public:
    void WriteLog(const TLogItem& item) override {
        std::lock_guard lock(mutex_);
        items_.push_back(item);
    }
    std::vector<TLogItem> Items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::vector<std::string> Messages() {
        std::vector<std::string> messages;
        for (const auto& item : Items()) {
            messages.push_back(item.LogMessage);
        }
        return messages;
    }

private:
    std::mutex mutex_;
    std::vector<TLogItem> items_;
};

// Holds the writer thread inside its first item until released, like a disk that hangs.
class TGateAppender : public ILogAppender {
public:
    void WriteLog(const TLogItem&) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void WaitUntilEntered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

TEST(LogWriter, HandsItemsToEveryAppenderInCallOrderWithClockAndThreadId) {
    auto first = std::make_shared<TRecordingAppender>();
    auto second = std::make_shared<TRecordingAppender>();
    TLogWriterOptions options;
    options.Clock = [] { return LogTest::SampleTime(); };
    auto writer = LoggerPro::BuildLogWriter({first, second}, options);

    writer->Debug("one", "TServerMethods1");
    writer->Info("two", "TServerMethods1");
    std::thread([&] { writer->Error("three", "TWebModule1"); }).join();
    writer->Shutdown();

    const auto items = first->Items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].LogType, TLogType::Debug);
    EXPECT_EQ(items[1].LogType, TLogType::Info);
    EXPECT_EQ(items[2].LogType, TLogType::Error);
    EXPECT_EQ(first->Messages(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(items[2].LogTag, "TWebModule1");
    EXPECT_EQ(items[0].TimeStamp, LogTest::SampleTime());
    EXPECT_EQ(items[0].ThreadID, LoggerPro::CurrentThreadId());
    EXPECT_NE(items[2].ThreadID, items[0].ThreadID);
    EXPECT_EQ(second->Messages(), first->Messages());
}

TEST(LogWriter, BelowTheMinimumLevelNothingHappens) {
    auto recorder = std::make_shared<TRecordingAppender>();
    std::atomic<int> clockCalls = 0;
    TLogWriterOptions options;
    options.MinimumLevel = TLogType::Warning;
    options.Clock = [&] {
        ++clockCalls;
        return LogTest::SampleTime();
    };
    auto writer = LoggerPro::BuildLogWriter({recorder}, options);
    writer->Debug("debug", "T");
    writer->Info("info", "T");
    writer->Warn("warning", "T");
    writer->Error("error", "T");
    writer->Fatal("fatal", "T");
    writer->Shutdown();
    EXPECT_EQ(recorder->Messages(), (std::vector<std::string>{"warning", "error", "fatal"}));
    EXPECT_EQ(clockCalls, 3);
}

// A writer with a small queue whose thread hangs in its first item, "in hand".
class LogWriterFullQueue : public testing::Test {
protected:
    void Start(std::size_t capacity, std::chrono::milliseconds wait) {
        TLogWriterOptions options;
        options.QueueCapacity = capacity;
        options.QueueFullWait = wait;
        writer_ = LoggerPro::BuildLogWriter({gate_, recorder_}, options);
        writer_->Error("in hand", "T");
        gate_->WaitUntilEntered();
    }
    void TearDown() override {
        gate_->Open(); // never leave the writer thread hanging, even when a check failed
        writer_.reset();
    }

    std::shared_ptr<TGateAppender> gate_ = std::make_shared<TGateAppender>();
    std::shared_ptr<TRecordingAppender> recorder_ = std::make_shared<TRecordingAppender>();
    std::shared_ptr<LoggerPro::TLogWriter> writer_;
};

TEST_F(LogWriterFullQueue, WaitsItsBoundedTimeThenThrows) {
    Start(3, 50ms);
    writer_->Error("queued 1", "T");
    writer_->Error("queued 2", "T");
    writer_->Error("queued 3", "T");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_THROW(writer_->Error("rejected", "T"), LoggerPro::ELogQueueFull);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

    gate_->Open();
    writer_->Shutdown();
    EXPECT_EQ(recorder_->Messages(), (std::vector<std::string>{"in hand", "queued 1", "queued 2", "queued 3"}));
}

TEST_F(LogWriterFullQueue, CallGoesThroughWhenRoomFreesWithinTheWait) {
    Start(1, 60s);
    writer_->Error("queued", "T");
    std::thread waiting([&] { EXPECT_NO_THROW(writer_->Error("waited for room", "T")); });
    gate_->Open();
    waiting.join();
    writer_->Shutdown();
    EXPECT_EQ(recorder_->Messages(), (std::vector<std::string>{"in hand", "queued", "waited for room"}));
}

// The watchdog's question: a writer held in one item longer than the limit is stalled; idle
// or moving again, it is not.
TEST_F(LogWriterFullQueue, StalledWhileOneItemTakesLongerThanTheLimit) {
    Start(3, 50ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(writer_->Stalled(20ms));
    EXPECT_FALSE(writer_->Stalled(60s));
    gate_->Open();
    writer_->Shutdown();
    EXPECT_FALSE(writer_->Stalled(0ms));
}

TEST(LogWriter, ShutdownWritesEverythingQueuedBefore) {
    LogTest::TTempFolder folder;
    LoggerPro::TFileAppenderOptions fileOptions;
    fileOptions.LogsFolder = folder.Path();
    fileOptions.ModuleName = "QuarnhubManagerService";
    auto gate = std::make_shared<TGateAppender>();
    auto writer = LoggerPro::BuildLogWriter(
        {gate, std::make_shared<LoggerPro::TLoggerProFileAppender>(fileOptions)}, TLogType::Debug);

    constexpr int kLines = 5000;
    for (int n = 0; n < kLines; ++n) {
        writer->Error("line " + std::to_string(n), "TServerMethods1");
    }
    gate->Open();
    writer.reset(); // the service's last lines before it stops

    const auto lines = LogTest::Lines(LogTest::ReadFile(folder / "QuarnhubManagerService.00.TServerMethods1.log"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    for (int n = 0; n < kLines; ++n) {
        EXPECT_THAT(lines[n], testing::EndsWith("] line " + std::to_string(n) + " [TServerMethods1]"));
    }
}

TEST(LogWriter, CallsAfterShutdownAreDroppedQuietly) {
    auto recorder = std::make_shared<TRecordingAppender>();
    auto writer = LoggerPro::BuildLogWriter({recorder}, LoggerPro::TLogWriterOptions{});
    writer->Error("before", "T");
    writer->Shutdown();
    EXPECT_NO_THROW(writer->Error("after", "T"));
    writer->Shutdown();
    EXPECT_EQ(recorder->Messages(), std::vector<std::string>{"before"});
}

TEST(LogWriter, FailingAppenderNeverReachesCallersNorOtherAppenders) {
    class TThrowingAppender : public ILogAppender {
    public:
        void WriteLog(const TLogItem&) override { throw std::runtime_error("disk on fire"); }
    };
    auto recorder = std::make_shared<TRecordingAppender>();
    testing::internal::CaptureStderr();
    {
        auto writer = LoggerPro::BuildLogWriter({std::make_shared<TThrowingAppender>(), recorder}, TLogType::Debug);
        EXPECT_NO_THROW(writer->Error("one", "T"));
        EXPECT_NO_THROW(writer->Error("two", "T"));
    }
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(recorder->Messages(), (std::vector<std::string>{"one", "two"}));
    EXPECT_THAT(report, testing::HasSubstr("disk on fire"));
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
}

TEST(LogWriter, ConcurrentCallersKeepEveryLineWholeAndInOrder) {
    LogTest::TTempFolder folder;
    LoggerPro::TFileAppenderOptions fileOptions;
    fileOptions.LogsFolder = folder.Path();
    fileOptions.ModuleName = "QuarnhubManagerService";
    auto writer = LoggerPro::BuildLogWriter({std::make_shared<LoggerPro::TLoggerProFileAppender>(fileOptions)},
                                            TLogType::Debug);

    constexpr int kThreads = 8;
    constexpr int kLinesEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kLinesEach; ++n) {
                writer->Error("caller " + std::to_string(t) + " line " + std::to_string(n), "TWebModule1");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    writer.reset();

    // About 1.4 MB: the lines are spread over 01 and 00, around the marker lines.
    std::vector<std::string> lines;
    for (const auto* name : {"QuarnhubManagerService.01.TWebModule1.log", "QuarnhubManagerService.00.TWebModule1.log"}) {
        for (auto& line : LogTest::Lines(LogTest::ReadFile(folder / name))) {
            if (!line.starts_with("#[")) {
                lines.push_back(std::move(line));
            }
        }
    }
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
    const auto layout = testing::MatchesRegex(
        R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3} \[TID +[0-9]+\]\[ERROR  \] )"
        R"(caller [0-9]+ line [0-9]+ \[TWebModule1\])");
    std::map<int, int> nextLine;
    std::map<int, long> threadIds;
    for (const auto& line : lines) {
        ASSERT_THAT(line, layout);
        long threadId = 0;
        int caller = 0;
        int number = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + line.find("[TID"), "[TID %ld][ERROR  ] caller %d line %d", &threadId,
                              &caller, &number),
                  3)
            << line;
        EXPECT_EQ(number, nextLine[caller]++) << line;
        const auto [known, added] = threadIds.emplace(caller, threadId);
        EXPECT_EQ(known->second, threadId) << line;
    }
    EXPECT_EQ(threadIds.size(), static_cast<std::size_t>(kThreads));
}

} // namespace
