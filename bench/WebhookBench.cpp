// Change sets while a webhook endpoint is down, against the same with no endpoint at all: 8
// writers apply at once (quarnctl's Apply: each change set inserts a company, one event) on the
// real service; the ratio of their throughputs, then the
// time the outbox takes to drain once the endpoint is back. And the time a healthy endpoint
// takes to get an event, beside an endpoint that never answers (each attempt its full timeout)
// against alone. Figures are printed, never asserted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "ChangeSet.h"
#include "Commands.h"
#include "ServiceProcess.h"
#include "Session.h"
#include "Webhook.h"
#include "WebhookReceiver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::TWebhookReceiver;

constexpr int kWriters = 8, kChangeSets = 120;
const std::string kPassword = "Pa55:word";

Quarnctl::Session Login(const ServiceTest::TService& service) {
    Quarnctl::ConnectionOptions options;
    options.Url = "http://127.0.0.1:" + std::to_string(service.Port()) + "/ds_manager/";
    options.Password = kPassword;
    options.Timeout = 60s;
    return Quarnctl::Session(options);
}

// The service's settings on a copy of the demo database in dir.
ServiceTest::TSettings CopiedDemo(const std::filesystem::path& demo, const ServiceTest::TTempDir& dir) {
    const std::filesystem::path db = dir.Path() / "bench.sdb";
    std::filesystem::copy_file(demo, db);
    ServiceTest::TSettings settings;
    settings.DataBaseName = db.string();
    settings.ServerPassword = kPassword;
    settings.LogLevel = 3;
    return settings;
}

struct TRun {
    double Seconds = 0;
    double DrainSeconds = 0;
    std::size_t Events = 0;
};

// One run on a fresh copy of the database: with an endpoint down when receiver is given.
TRun Run(const std::filesystem::path& demo, TWebhookReceiver* receiver) {
    ServiceTest::TTempDir dir;
    const ServiceTest::TSettings settings = CopiedDemo(demo, dir);
    // Retries from 200 ms, doubling: the endpoint is tried now and then while it is down.
    ServiceTest::TService service(settings, {{"QUARN_WEBHOOK_TIMING", "200,2000,3600000,3600000"}});
    std::size_t before = 0;
    if (receiver) {
        Quarnctl::Session session = Login(service);
        std::ostringstream out;
        Quarnctl::WebhookAdd(session, receiver->Url(), "*", out);
        before = TWebhookReceiver::Acknowledged(receiver->Deliveries());
    }
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            Quarnctl::Session session = Login(service);
            for (int k = 0; k < kChangeSets; ++k) {
                const std::string text = fmt::format(
                    R"({{"Company": {{"insert": [{{"Name": "bench {}-{}", "CreatedOn": "2027-01-01"}}]}}}})", w, k);
                try {
                    std::ostringstream out;
                    Quarnctl::Apply(session, Quarnctl::ParseChangeSet(boost::json::parse(text)), false, out);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (std::thread& t : writers) t.join();
    TRun run;
    run.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failures > 0) std::printf("  %d change sets failed\n", failures.load());
    if (receiver) {
        // Back: every event of the run arrives.
        receiver->SetScript([](std::size_t) { return 200; });
        const std::size_t events = static_cast<std::size_t>(kWriters * kChangeSets);
        const auto back = Clock::now();
        const bool drained = receiver->WaitFor(
            [&](const auto& d) { return TWebhookReceiver::Acknowledged(d) >= before + events; }, 120s);
        run.DrainSeconds = std::chrono::duration<double>(Clock::now() - back).count();
        run.Events = TWebhookReceiver::Acknowledged(receiver->Deliveries()) - before;
        if (!drained) std::printf("  the outbox did not drain: %zu of %zu events arrived\n", run.Events, events);
    }
    service.Stop();
    return run;
}

constexpr int kLatencyRounds = 30;

// The median time from a change set's answer to its event's acknowledgement by a healthy
// endpoint, in milliseconds; with an endpoint that never answers added before it when asked.
double MedianLatencyMs(const std::filesystem::path& demo, bool deadBeside) {
    ServiceTest::TTempDir dir;
    const ServiceTest::TSettings settings = CopiedDemo(demo, dir);
    // A timeout of 2 s and retries at most 100 ms apart: the dead endpoint is being tried nearly
    // all the time.
    ServiceTest::TService service(settings, {{"QUARN_WEBHOOK_TIMING", "50,2000,3600000,3600000,100"}});
    TWebhookReceiver healthy;
    std::optional<TWebhookReceiver> dead;
    Quarnctl::Session session = Login(service);
    std::ostringstream out;
    if (deadBeside) {
        dead.emplace([](std::size_t) { return 0; });
        Quarnctl::WebhookAdd(session, dead->Url(), "company.created", out);
    }
    Quarnctl::WebhookAdd(session, healthy.Url(), "company.created", out);
    std::vector<double> ms;
    for (int k = 0; k < kLatencyRounds; ++k) {
        // Change sets at no fixed step of the dead endpoint's cycle of attempts and pauses (one
        // right after the last arrival would mostly fall into the pause after an attempt).
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + (k * 137) % 300));
        const std::string text =
            fmt::format(R"({{"Company": {{"insert": [{{"Name": "latency {}", "CreatedOn": "2027-01-01"}}]}}}})", k);
        Quarnctl::Apply(session, Quarnctl::ParseChangeSet(boost::json::parse(text)), false, out);
        const auto applied = Clock::now();
        if (!healthy.WaitFor(
                [&](const auto& d) { return TWebhookReceiver::Acknowledged(d) >= static_cast<std::size_t>(k + 1); },
                30s))
            std::printf("  event %d did not arrive\n", k);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - applied).count());
    }
    service.Stop();
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main() {
    ServiceTest::TTempDir dir;
    const std::filesystem::path demo = dir.Path() / "demo.sdb";
    ServiceTest::MakeDemoDatabase(demo, 50, 1);
    const double changeSets = kWriters * kChangeSets;
    // Alternating runs; the best of each kind, so that a disturbance of the machine in one run
    // does not decide the ratio.
    double none = 0, down = 0, drain = 0;
    std::size_t delivered = 0;
    for (int round = 0; round < 3; ++round) {
        none = std::max(none, changeSets / Run(demo, nullptr).Seconds);
        TWebhookReceiver receiver([](std::size_t) { return 503; });
        const TRun run = Run(demo, &receiver);
        if (changeSets / run.Seconds > down) {
            down = changeSets / run.Seconds;
            drain = run.DrainSeconds;
            delivered = run.Events;
        }
    }
    std::printf("%d writers, %d change sets each (one event each)\n", kWriters, kChangeSets);
    std::printf("  no endpoint:        %.1f change sets/s\n", none);
    std::printf("  endpoint down:      %.1f change sets/s\n", down);
    std::printf("  drained once back:  %zu events in %.2f s\n", delivered, drain);
    double alone = 0, beside = 0;
    for (int round = 0; round < 2; ++round) {
        const double a = MedianLatencyMs(demo, false), b = MedianLatencyMs(demo, true);
        alone = round == 0 ? a : std::min(alone, a);
        beside = round == 0 ? b : std::min(beside, b);
    }
    std::printf("A healthy endpoint's event, from the change set's answer (median of %d):\n", kLatencyRounds);
    std::printf("  alone:                       %.1f ms\n", alone);
    std::printf("  beside one that never answers: %.1f ms\n", beside);
    const double ratio = down / none;
    const double latency = beside / alone;
    std::printf("Goals (goal in brackets):\n  endpoint down / no endpoint = %.2f  [>= 0.95]  %s\n", ratio,
                ratio >= 0.95 ? "met" : "NOT met");
    std::printf("  healthy beside a dead endpoint / alone = %.2f  [<= 1.5]  %s\n", latency,
                latency <= 1.5 ? "met" : "NOT met");
    return 0;
}
