// The program's service object with its HTTP server, driven in-process through the controller.
#include "DSSession.h"
#include "Service.QuarnRestSrvcManager.h"
#include "Utils.LicManSettings.h"

#include "HttpTestClient.h"
#include "TestGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Service::QuarnRestSrvcManager::TQuarnRestSrvcManager;
using SvcMgr::TCurrentStatus;

class Reporter : public SvcMgr::IServiceReporter {
public:
    void ReportStatus(const SvcMgr::TService& service, TCurrentStatus status) override {
        std::lock_guard<std::mutex> guard(lock_);
        statuses_.push_back(status);
        details_.push_back(service.StatusDetail());
        changed_.notify_all();
    }
    void LogMessage(std::string_view, std::string_view message) noexcept override {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.emplace_back(message);
    }
    bool WaitFor(TCurrentStatus status, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return !statuses_.empty() && statuses_.back() == status; });
    }
    std::string LastDetail() {
        std::lock_guard<std::mutex> guard(lock_);
        return details_.empty() ? "" : details_.back();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<TCurrentStatus> statuses_;
    std::vector<std::string> details_;
    std::vector<std::string> entries_;
};

Web::THttpServerOptions Answering(std::string text) {
    Web::THttpServerOptions options;
    options.Handler = [text](Web::TWebRequest&, Web::TWebResponse& response) { response.Content = text; };
    return options;
}

// The service object as the program creates it, with a fast working loop.
struct ServiceUnderTest {
    explicit ServiceUnderTest(Web::THttpServerOptions options) : service(std::move(options)) {
        service.ExecuteInterval = 5ms;
        service.DoCreate();
    }
    void Run() {
        main = std::thread([this] { service.Main(reporter); });
        ASSERT_TRUE(reporter.WaitFor(TCurrentStatus::Running));
    }
    void Join() {
        if (main.joinable()) main.join();
    }
    ~ServiceUnderTest() {
        if (main.joinable()) {
            service.Controller(SvcMgr::SERVICE_CONTROL_STOP);
            main.join();
        }
    }
    TQuarnRestSrvcManager service;
    Reporter reporter;
    std::thread main;
};

TEST(ServiceObjectTest, ListensOnTheLow16BitsOfPortUntilStopped) {
    const std::uint16_t port = HttpTest::FreePort();
    Utils::LicManSettings::Port = 65536 + port;
    ServiceUnderTest s(Answering("served"));
    s.Run();
    EXPECT_NE(s.reporter.LastDetail().find("0.0.0.0:" + std::to_string(port)), std::string::npos) << s.reporter.LastDetail();
    EXPECT_EQ(HttpTest::Get(port, "/").Body, "served");
    Datasnap::TDSSessionManager::GetInstance().CreateSession("admin", 60s);

    s.service.GetServiceController()(SvcMgr::SERVICE_CONTROL_STOP);
    s.Join();
    EXPECT_EQ(Datasnap::TDSSessionManager::GetInstance().SessionCount(), 0u) << "stop ends every session";
    EXPECT_FALSE(s.service.Server()->Active());
    EXPECT_EQ(s.service.Server()->Bindings().Count(), 0u);
    EXPECT_THROW(HttpTest::Get(port, "/"), boost::system::system_error);
}

TEST(ServiceObjectTest, SecondStartWhileActiveChangesNothing) {
    Utils::LicManSettings::Port = 0;
    TQuarnRestSrvcManager service(Answering("x"));
    service.DoCreate();
    bool started = true;
    service.ServiceStart(service, started);
    const auto first = service.Server()->ListeningBindings();
    ASSERT_FALSE(first.empty());
    Utils::LicManSettings::Port = HttpTest::FreePort();
    service.ServiceStart(service, started);
    EXPECT_TRUE(started);
    const auto second = service.Server()->ListeningBindings();
    ASSERT_EQ(second.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(second[i].Port, first[i].Port);
}

TEST(ServiceObjectTest, ShutdownLeavesTheServerOpenUntilTheServiceObjectIsDestroyed) {
    const std::uint16_t port = HttpTest::FreePort();
    Utils::LicManSettings::Port = port;
    auto s = std::make_unique<ServiceUnderTest>(Answering("still here"));
    s->Run();
    Datasnap::TDSSessionManager::GetInstance().CreateSession("admin", 60s);
    s->service.Controller(SvcMgr::SERVICE_CONTROL_SHUTDOWN);
    s->Join();
    EXPECT_EQ(s->service.Status(), TCurrentStatus::Stopped);
    EXPECT_EQ(Datasnap::TDSSessionManager::GetInstance().SessionCount(), 1u) << "shutdown ends no session";
    EXPECT_TRUE(s->service.Server()->Active());
    EXPECT_EQ(HttpTest::Get(port, "/").Body, "still here");
    s.reset();
    EXPECT_THROW(HttpTest::Get(port, "/"), boost::system::system_error);
}

TEST(ServiceObjectTest, PausedServiceStillAnswers) {
    const std::uint16_t port = HttpTest::FreePort();
    Utils::LicManSettings::Port = port;
    ServiceUnderTest s(Answering("paused but serving"));
    s.Run();
    s.service.Controller(SvcMgr::SERVICE_CONTROL_PAUSE);
    ASSERT_TRUE(s.reporter.WaitFor(TCurrentStatus::Paused));
    EXPECT_EQ(HttpTest::Get(port, "/").Body, "paused but serving");
    s.service.Controller(SvcMgr::SERVICE_CONTROL_CONTINUE);
    ASSERT_TRUE(s.reporter.WaitFor(TCurrentStatus::Running));
}

TEST(ServiceObjectTest, StopWaitsForTheRequestBeingWorkedOn) {
    const std::uint16_t port = HttpTest::FreePort();
    Utils::LicManSettings::Port = port;
    WebTest::Gate gate;
    Web::THttpServerOptions options;
    options.Handler = [&gate](Web::TWebRequest&, Web::TWebResponse& response) {
        gate.Pass();
        response.Content = "complete";
    };
    ServiceUnderTest s(std::move(options));
    s.Run();
    auto reply = std::async(std::launch::async, [&] { return HttpTest::Get(port, "/"); });
    gate.WaitForWaiting(1);

    s.service.Controller(SvcMgr::SERVICE_CONTROL_STOP);
    ASSERT_TRUE(s.reporter.WaitFor(TCurrentStatus::StopPending));
    EXPECT_FALSE(s.reporter.WaitFor(TCurrentStatus::Stopped, 300ms)) << "stopped while a request was running";
    gate.Open();
    s.Join();
    EXPECT_EQ(s.service.Status(), TCurrentStatus::Stopped);
    EXPECT_EQ(reply.get().Body, "complete");
}

TEST(ServiceObjectTest, PortInUseFailsTheStart) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor busy(ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    Utils::LicManSettings::Port = busy.local_endpoint().port();
    TQuarnRestSrvcManager service(Answering("x"));
    service.DoCreate();
    Reporter reporter;
    service.Main(reporter); // returns by itself: the start failed
    EXPECT_EQ(service.Status(), TCurrentStatus::Stopped);
    EXPECT_FALSE(service.Server()->Active());
}

} // namespace
