// The service state machine driven through the controller, without systemd.
#include "SvcMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace SvcMgr;
using namespace std::chrono_literals;
using S = TCurrentStatus;

class RecordingReporter : public IServiceReporter {
public:
    bool failReports = false;

    void ReportStatus(const TService&, TCurrentStatus status) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            statuses_.push_back(status);
        }
        changed_.notify_all();
        if (failReports) throw std::runtime_error("notify socket gone");
    }
    void LogMessage(std::string_view source, std::string_view message) noexcept override {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.push_back(std::string(source) + ": " + std::string(message));
    }
    std::vector<TCurrentStatus> Statuses() {
        std::lock_guard<std::mutex> guard(lock_);
        return statuses_;
    }
    std::vector<std::string> Entries() {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_;
    }
    // Waits until `count` reports have arrived and the last one is `status`.
    bool WaitFor(TCurrentStatus status, std::size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, 20s, [&] { return statuses_.size() >= count && statuses_[count - 1] == status; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<TCurrentStatus> statuses_;
    std::vector<std::string> entries_;
};

// A service shaped like the program's: a working loop that looks at the requests between
// short pauses, and a stop handler that marks the thread terminated.
class TestService : public TService {
public:
    int stopFailures = 0;
    bool startFails = false;
    bool executeFails = false;
    std::atomic<int> starts{0}, stops{0}, loops{0};

    TestService() : TService("TestSvc", "Test Service") {
        OnStart = [this](TService&, bool&) {
            ++starts;
            if (startFails) throw std::runtime_error("port in use");
        };
        OnExecute = [this](TService& sender) {
            if (executeFails) throw std::runtime_error("loop broke");
            while (!sender.ServiceThread()->Terminated()) {
                ++loops;
                std::this_thread::sleep_for(2ms);
                sender.ServiceThread()->ProcessRequests(false);
            }
        };
        OnStop = [this](TService& sender, bool&) {
            ++stops;
            if (stopFailures > 0) {
                --stopFailures;
                throw std::runtime_error("cannot close");
            }
            sender.ServiceThread()->Terminate();
        };
    }
    TServiceController GetServiceController() override {
        return [this](std::uint32_t code) { Controller(code); };
    }
};

struct StateCase {
    const char* name;
    std::vector<std::uint32_t> codes;
    int stopFailures;
    bool startFails;
    bool executeFails;
    std::vector<TCurrentStatus> statuses;
    int stops;
    std::vector<std::string> entries;
};

class ControlRequestTest : public testing::TestWithParam<StateCase> {};

TEST_P(ControlRequestTest, ReportsTheStatesOfTheTable) {
    const StateCase& c = GetParam();
    TestService service;
    service.stopFailures = c.stopFailures;
    service.startFails = c.startFails;
    service.executeFails = c.executeFails;
    const TServiceController controller = service.GetServiceController();
    for (const std::uint32_t code : c.codes) controller(code); // queued before the thread runs
    RecordingReporter reporter;
    service.Main(reporter);

    EXPECT_EQ(reporter.Statuses(), c.statuses);
    EXPECT_EQ(service.stops.load(), c.stops);
    EXPECT_EQ(reporter.Entries(), c.entries);
    EXPECT_EQ(service.Status(), S::Stopped);
    // Ended by a failure rather than by a request: the supervisor is told so.
    EXPECT_EQ(service.ExitCode(), c.startFails || c.executeFails ? ServiceFailedExitCode : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ControlRequestTest,
    testing::Values(
        StateCase{"Stop", {1}, 0, false, false, {S::StartPending, S::Running, S::StopPending, S::Stopped}, 1, {}},
        StateCase{"PauseContinueStop",
                  {2, 3, 1},
                  0,
                  false,
                  false,
                  {S::StartPending, S::Running, S::PausePending, S::Paused, S::ContinuePending, S::Running,
                   S::StopPending, S::Stopped},
                  1,
                  {}},
        StateCase{"StopWhilePaused",
                  {2, 1},
                  0,
                  false,
                  false,
                  {S::StartPending, S::Running, S::PausePending, S::Paused, S::StopPending, S::Stopped},
                  1,
                  {}},
        StateCase{"InterrogateReportsTheStateAgain",
                  {4, 1},
                  0,
                  false,
                  false,
                  {S::StartPending, S::Running, S::Running, S::StopPending, S::Stopped},
                  1,
                  {}},
        StateCase{"ShutdownDoesNotCallTheStopHandler",
                  {5},
                  0,
                  false,
                  false,
                  {S::StartPending, S::Running, S::StopPending, S::Stopped},
                  0,
                  {}},
        StateCase{"ShutdownWhilePaused",
                  {2, 5},
                  0,
                  false,
                  false,
                  {S::StartPending, S::Running, S::PausePending, S::Paused, S::StopPending, S::Stopped},
                  0,
                  {}},
        StateCase{"OtherCodesAreIgnored",
                  {0, 7, 99, 128, 1},
                  0,
                  false,
                  false,
                  {S::StartPending, S::Running, S::StopPending, S::Stopped},
                  1,
                  {}},
        StateCase{"FailingStopReportsTheStateBeforeAndTheLoopGoesOn",
                  {1, 1},
                  1,
                  false,
                  false,
                  {S::StartPending, S::Running, S::StopPending, S::Running, S::StopPending, S::Stopped},
                  2,
                  {"TestSvc: Service failed on stop: cannot close"}},
        StateCase{"FailingStopWhilePausedStaysPaused",
                  {2, 1, 3, 1},
                  1,
                  false,
                  false,
                  {S::StartPending, S::Running, S::PausePending, S::Paused, S::StopPending, S::Paused,
                   S::ContinuePending, S::Running, S::StopPending, S::Stopped},
                  2,
                  {"TestSvc: Service failed on stop: cannot close"}},
        StateCase{"FailingStartEndsStopped",
                  {},
                  0,
                  true,
                  false,
                  {S::StartPending, S::Stopped},
                  0,
                  {"TestSvc: Service failed on start: port in use"}},
        StateCase{"FailingWorkingLoopEndsStopped",
                  {},
                  0,
                  false,
                  true,
                  {S::StartPending, S::Running, S::Stopped},
                  0,
                  {"TestSvc: Service failed on execute: loop broke"}}),
    [](const testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST(ServiceStateTest, PausedServiceThreadWaitsUntilTheNextRequest) {
    TestService service;
    RecordingReporter reporter;
    std::thread main([&] { service.Main(reporter); });
    const TServiceController controller = service.GetServiceController();

    ASSERT_TRUE(reporter.WaitFor(S::Running, 2));
    controller(SERVICE_CONTROL_PAUSE);
    ASSERT_TRUE(reporter.WaitFor(S::Paused, 4));
    const int loopsWhenPaused = service.loops.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(service.loops.load(), loopsWhenPaused) << "the working loop went on while paused";

    controller(SERVICE_CONTROL_CONTINUE);
    ASSERT_TRUE(reporter.WaitFor(S::Running, 6));
    for (int i = 0; i < 2000 && service.loops.load() == loopsWhenPaused; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GT(service.loops.load(), loopsWhenPaused);

    controller(SERVICE_CONTROL_STOP);
    main.join();
    EXPECT_EQ(service.Status(), S::Stopped);
}

TEST(ServiceStateTest, FailedStatusReportIsWrittenToTheEventLog) {
    TestService service;
    service.Controller(SERVICE_CONTROL_STOP);
    RecordingReporter reporter;
    reporter.failReports = true;
    service.Main(reporter);
    EXPECT_EQ(reporter.Statuses(), (std::vector<S>{S::StartPending, S::Running, S::StopPending, S::Stopped}));
    const auto entries = reporter.Entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], "TestSvc: Service failed on status report: notify socket gone");
}

TEST(ServiceStateTest, WithoutAWorkingLoopTheThreadWaitsForRequests) {
    TestService service;
    service.OnExecute = nullptr;
    RecordingReporter reporter;
    std::thread main([&] { service.Main(reporter); });
    ASSERT_TRUE(reporter.WaitFor(S::Running, 2));
    service.Controller(SERVICE_CONTROL_INTERROGATE);
    ASSERT_TRUE(reporter.WaitFor(S::Running, 3));
    service.Controller(SERVICE_CONTROL_STOP);
    main.join();
    EXPECT_EQ(reporter.Statuses().back(), S::Stopped);
}

} // namespace
