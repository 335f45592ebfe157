// Events and their webhooks against the real service, with a receiver on loopback in the test:
// a receiver that fails, times out and succeeds in turn gets every event, signed, in order, and
// nothing again once it acknowledged it; a killed service delivers its waiting events after the
// restart; an expiry date crossing a threshold gives one event; quarnctl's webhook commands.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "ChangeSet.h"
#include "Commands.h"
#include "Error.h"
#include "ServiceProcess.h"
#include "Session.h"
#include "TestCertificate.h"
#include "Webhook.h"
#include "WebhookReceiver.h"

namespace {

using namespace ServiceTest;
using namespace std::chrono_literals;
using TestSupport::TWebhookReceiver;

const std::string kPassword = "Pa55:word";
// First retry after 50 ms, a timeout of 400 ms, given up after a minute, a scan every hour.
const std::map<std::string, std::string> kFastTiming{{"QUARN_WEBHOOK_TIMING", "50,400,60000,3600000"}};

Quarnctl::Session Login(const TService& service) {
    Quarnctl::ConnectionOptions options;
    options.Url = "http://127.0.0.1:" + std::to_string(service.Port()) + "/ds_manager/";
    options.Password = kPassword;
    options.Timeout = 20s;
    return Quarnctl::Session(options);
}

void Apply(const TService& service, const std::string& changeSet) {
    Quarnctl::Session session = Login(service);
    std::ostringstream out;
    Quarnctl::Apply(session, Quarnctl::ParseChangeSet(boost::json::parse(changeSet)), false, out);
}

// Adds an endpoint with quarnctl's command; its secret.
std::string AddWebhook(const TService& service, const std::string& url, const std::string& events = {}) {
    Quarnctl::Session session = Login(service);
    std::ostringstream out;
    Quarnctl::WebhookAdd(session, url, events, out);
    const std::string text = out.str();
    const std::size_t at = text.find("secret: ");
    EXPECT_NE(at, std::string::npos) << text;
    return text.substr(at + 8, text.find('\n', at) - at - 8);
}

// What a receiver checks: the header's time and HMAC-SHA-256 of "<t>.<body>" under the secret.
bool SignatureHolds(const TWebhookReceiver::TDelivery& d, const std::string& secret) {
    const std::size_t comma = d.Signature.find(",v1=");
    if (d.Signature.rfind("t=", 0) != 0 || comma == std::string::npos) return false;
    const std::string signedText = d.Signature.substr(2, comma - 2) + "." + d.Body;
    unsigned char mac[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(), mac, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", mac[i]);
    return d.Signature.substr(comma + 4) == hex;
}

boost::json::value Body(const TWebhookReceiver::TDelivery& d) { return boost::json::parse(d.Body); }

// Waits until done holds for what the receiver got, as long as the service runs: false as soon
// as it has ended (a sanitizer's report ends it, for one), or once timeout has passed.
bool Delivered(TWebhookReceiver& receiver, TService& service,
               const std::function<bool(const std::vector<TWebhookReceiver::TDelivery>&)>& done,
               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (service.Running()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        if (receiver.WaitFor(done, std::min<std::chrono::milliseconds>(200ms, left))) return true;
    }
    return receiver.WaitFor(done, 0ms);
}

// What a failed wait says about the service.
std::string Said(TService& service) {
    return (service.Running() ? std::string("; the service said: ") : std::string("; the service has ended: ")) +
           service.Stderr();
}

TEST(WebhookDelivery, AReceiverThatFailsTimesOutAndSucceedsGetsEveryEventOnceInOrderSigned) {
    constexpr int kWriters = 4, kPerWriter = 5;
    TTempDir dir;
    TSettings settings = DemoDatabaseSettings(dir.Path() / "demo.sdb", 4, 1);
    settings.ServerPassword = kPassword;
    settings.AdminPort = true;
    TService service(settings, kFastTiming);
    // Each event: refused, then no answer (the 400 ms timeout), then acknowledged.
    TWebhookReceiver receiver([](std::size_t n) { return n % 3 == 0 ? 503 : n % 3 == 1 ? 0 : 204; });
    const std::string secret = AddWebhook(service, receiver.Url(), "company.created,company.updated");
    ASSERT_EQ(secret.rfind("whsec_", 0), 0u);

    // Writers at once, each inserting its companies one change set after another.
    std::vector<std::thread> writers;
    std::atomic<int> failed{0}; // an exception leaving a thread would end the test, not the service
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&service, &failed, w] {
            for (int k = 0; k < kPerWriter; ++k) {
                try {
                    Apply(service, fmt::format(
                                       R"({{"Company": {{"insert": [{{"Name": "w{}-{}", "CreatedOn": "2027-01-01"}}]}}}})",
                                       w, k));
                } catch (const std::exception& e) {
                    ++failed;
                    ADD_FAILURE() << e.what();
                }
            }
        });
    // A change the endpoint does not want.
    Apply(service, R"({"Settings": {"insert": [{"Name": "Hotline", "Value": "1"}]}})");
    for (std::thread& t : writers) t.join();
    ASSERT_EQ(failed.load(), 0);

    const std::size_t events = kWriters * kPerWriter;
    ASSERT_TRUE(Delivered(
        receiver, service, [&](const auto& d) { return TWebhookReceiver::Acknowledged(d) >= events; }, 60s))
        << TWebhookReceiver::Acknowledged(receiver.Deliveries()) << " acknowledged" << Said(service);
    std::this_thread::sleep_for(500ms); // nothing more may come
    const std::vector<TWebhookReceiver::TDelivery> got = receiver.Deliveries();
    ASSERT_EQ(got.size(), 3 * events);

    std::set<std::string> acknowledged;
    std::vector<std::string> order; // event ids as they first arrived
    std::map<int, int> nextOfWriter;
    for (const TWebhookReceiver::TDelivery& d : got) {
        EXPECT_TRUE(SignatureHolds(d, secret)) << d.Signature;
        const boost::json::value body = Body(d);
        EXPECT_EQ(body.at("id").as_string(), d.Id);
        EXPECT_EQ(body.at("type").as_string(), "company.created");
        if (order.empty() || order.back() != d.Id) {
            // One event at a time: a new one only once the one before was acknowledged.
            EXPECT_TRUE(order.empty() || acknowledged.count(order.back())) << "overtaken: " << order.back();
            EXPECT_EQ(std::count(order.begin(), order.end(), d.Id), 0) << "came again: " << d.Id;
            order.push_back(d.Id);
            // Each writer's companies in the order it committed them.
            const std::string name(body.at("data").at("values").at("Name").as_string());
            const int w = name[1] - '0', k = std::stoi(name.substr(3));
            EXPECT_EQ(k, nextOfWriter[w]++) << name;
        }
        if (d.Answered >= 200 && d.Answered < 300) {
            EXPECT_TRUE(acknowledged.insert(d.Id).second) << "twice: " << d.Id;
        }
    }
    EXPECT_EQ(acknowledged.size(), events);

    // The log and the list tell the same; the metrics count it.
    Quarnctl::Session session = Login(service);
    const FireDAC::TFDMemTable list = Quarnctl::WebhookList(session);
    ASSERT_EQ(list.Rows.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(list.Rows[0][4]), 0);                          // Waiting
    EXPECT_EQ(std::get<std::int64_t>(list.Rows[0][5]), static_cast<std::int64_t>(events)); // Delivered
    const FireDAC::TFDMemTable log = Quarnctl::WebhookLog(session, 0, 1000);
    ASSERT_EQ(log.Rows.size(), got.size());
    std::map<std::string, int> results;
    for (const FireDAC::TFDRow& row : log.Rows) ++results[std::get<std::string>(row[6])];
    EXPECT_EQ(results["delivered"], static_cast<int>(events));
    EXPECT_EQ(results["retry"], static_cast<int>(2 * events));
    const TReply metrics = Http(service.AdminPort(), "GET", "/metrics");
    EXPECT_NE(metrics.Body.find(fmt::format("quarnhub_webhook_deliveries_total{{result=\"delivered\"}} {}", events)),
              std::string::npos);
    EXPECT_NE(metrics.Body.find(fmt::format("quarnhub_events_total{{type=\"company.created\"}} {}", events)),
              std::string::npos);
    EXPECT_NE(metrics.Body.find("quarnhub_event_outbox_waiting 0"), std::string::npos);
    // The secret is in no log.
    for (const char* tag : {"TWebhooks", "TServerMethods1", "TWebModule1"})
        EXPECT_EQ(service.Log(tag).find(secret), std::string::npos) << tag;
    service.Stop();
}

TEST(WebhookDelivery, AKilledServiceDeliversEveryWaitingEventAfterItsRestart) {
    constexpr int kEvents = 1000;
    TTempDir dir;
    TSettings settings = DemoDatabaseSettings(dir.Path() / "demo.sdb", 2, 1);
    settings.ServerPassword = kPassword;
    std::atomic<bool> up{false};
    TWebhookReceiver receiver([&up](std::size_t) { return up ? 200 : 503; });
    std::string secret;
    // Retries from 50 ms, never more than 500 ms apart (however long the endpoint was down); a
    // timeout that a slow (instrumented) build keeps to as well.
    const std::map<std::string, std::string> timing{{"QUARN_WEBHOOK_TIMING", "50,5000,60000,3600000,500"}};
    {
        TService service(settings, timing);
        secret = AddWebhook(service, receiver.Url(), "company.created");
        std::string companies;
        for (int i = 0; i < kEvents; ++i)
            companies += fmt::format(R"({}{{"Name": "c{}", "CreatedOn": "2027-01-01"}})", i ? "," : "", i);
        Apply(service, R"({"Company": {"insert": [)" + companies + "]}}");
        Quarnctl::Session session = Login(service);
        EXPECT_EQ(std::get<std::int64_t>(Quarnctl::WebhookList(session).Rows.at(0)[4]), kEvents); // waiting
        service.Kill();
    }
    // A request the killed service had sent is still answered as the endpoint was down: an
    // acknowledgement it can never record would have its event sent again, rightly.
    receiver.WaitQuiet(300ms);
    up = true;
    TService service(settings, timing);
    // Long enough for an instrumented build on a busy machine too.
    ASSERT_TRUE(Delivered(
        receiver, service, [&](const auto& d) { return TWebhookReceiver::Acknowledged(d) >= kEvents; }, 280s))
        << TWebhookReceiver::Acknowledged(receiver.Deliveries()) << " acknowledged" << Said(service);
    std::set<std::string> names, ids;
    for (const TWebhookReceiver::TDelivery& d : receiver.Deliveries()) {
        if (d.Answered != 200) continue;
        EXPECT_TRUE(SignatureHolds(d, secret));
        EXPECT_TRUE(ids.insert(d.Id).second) << "twice: " << d.Id;
        names.insert(std::string(Body(d).at("data").at("values").at("Name").as_string()));
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kEvents));
    service.Stop();
}

std::string CompanyInserts(int first, int count) {
    std::string rows;
    for (int i = first; i < first + count; ++i)
        rows += fmt::format(R"({}{{"Name": "c{}", "CreatedOn": "2027-01-01"}})", i > first ? "," : "", i);
    return R"({"Company": {"insert": [)" + rows + "]}}";
}

// The companies' names in the order a receiver acknowledged them.
std::vector<std::string> AcknowledgedNames(const TWebhookReceiver& receiver) {
    std::vector<std::string> names;
    for (const TWebhookReceiver::TDelivery& d : receiver.Deliveries())
        if (d.Answered >= 200 && d.Answered < 300)
            names.emplace_back(Body(d).at("data").at("values").at("Name").as_string());
    return names;
}

TEST(WebhookDelivery, AnEndpointThatNeverAnswersDelaysNoOtherEndpoint) {
    TTempDir dir;
    TSettings settings = EmptyDatabaseSettings(dir.Path() / "empty.sdb");
    settings.ServerPassword = kPassword;
    // A timeout of 6 s and retries at most 100 ms apart: the dead endpoint is being tried nearly
    // all the time.
    TService service(settings, {{"QUARN_WEBHOOK_TIMING", "50,6000,600000,3600000,100"}});
    TWebhookReceiver dead([](std::size_t) { return 0; });
    TWebhookReceiver healthy;
    AddWebhook(service, dead.Url(), "company.created"); // the first endpoint
    AddWebhook(service, healthy.Url(), "company.created");
    constexpr int kRounds = 4;
    for (int i = 0; i < kRounds; ++i) {
        Apply(service, CompanyInserts(i, 1));
        // Well within the dead endpoint's timeout: its attempt under way holds up nothing else.
        ASSERT_TRUE(Delivered(
            healthy, service,
            [&](const auto& d) { return TWebhookReceiver::Acknowledged(d) >= static_cast<std::size_t>(i + 1); },
            1500ms))
            << "event " << i << ": " << TWebhookReceiver::Acknowledged(healthy.Deliveries()) << " arrived"
            << Said(service);
    }
    EXPECT_EQ(AcknowledgedNames(healthy), (std::vector<std::string>{"c0", "c1", "c2", "c3"}));
    // The dead one was tried meanwhile (an attempt is recorded once the sender gives up on it).
    EXPECT_TRUE(Delivered(dead, service, [](const auto& d) { return !d.empty(); }, 20s)) << Said(service);
    EXPECT_EQ(TWebhookReceiver::Acknowledged(dead.Deliveries()), 0u);
    service.Stop();
}

TEST(WebhookDelivery, ASlowEndpointHoldsUpNoChangeSet) {
    constexpr int kEvents = 60;
    TTempDir dir;
    TSettings settings = EmptyDatabaseSettings(dir.Path() / "empty.sdb");
    settings.ServerPassword = kPassword;
    TService service(settings, {{"QUARN_WEBHOOK_TIMING", "50,2000,60000,3600000"}});
    // Every answer after 300 ms: the events take longer to deliver than a change call waits
    // for a lock on the history file (10 s).
    TWebhookReceiver slow;
    slow.SetAnswerDelay(300ms);
    AddWebhook(service, slow.Url(), "company.created");
    Apply(service, CompanyInserts(0, kEvents));
    ASSERT_TRUE(Delivered(slow, service, [](const auto& d) { return d.size() >= 2; }, 20s)) << Said(service);
    // While the deliveries go on, a change set commits (and the history file is not left
    // locked by the delivery meanwhile).
    Apply(service, CompanyInserts(kEvents, 1));
    EXPECT_LT(slow.Deliveries().size(), static_cast<std::size_t>(kEvents)) << "the change set waited for the deliveries";
    service.Stop();
}

TEST(WebhookDelivery, AnEventNeverAcknowledgedIsGivenUpInItsTimeAndTheNextFollows) {
    TTempDir dir;
    TSettings settings = EmptyDatabaseSettings(dir.Path() / "empty.sdb");
    settings.ServerPassword = kPassword;
    // Retries from 20 ms, each event given up 300 ms after its first attempt.
    TService service(settings, {{"QUARN_WEBHOOK_TIMING", "20,400,300,3600000"}});
    TWebhookReceiver receiver([](std::size_t) { return 500; });
    AddWebhook(service, receiver.Url());
    Apply(service, R"({"Company": {"insert": [{"Name": "a", "CreatedOn": "2027-01-01"},
                                               {"Name": "b", "CreatedOn": "2027-01-01"}]}})");
    Quarnctl::Session session = Login(service);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::get<std::int64_t>(Quarnctl::WebhookList(session).Rows.at(0)[6]) < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const FireDAC::TFDRow endpoint = Quarnctl::WebhookList(session).Rows.at(0);
    EXPECT_EQ(std::get<std::int64_t>(endpoint[6]), 2); // Failed
    EXPECT_EQ(std::get<std::int64_t>(endpoint[4]), 0); // Waiting
    // Each event was tried until its time was up, the second only after the first.
    const std::vector<TWebhookReceiver::TDelivery> got = receiver.Deliveries();
    ASSERT_GE(got.size(), 4u);
    std::size_t switches = 0;
    for (std::size_t i = 1; i < got.size(); ++i) switches += got[i].Id != got[i - 1].Id;
    EXPECT_EQ(switches, 1u);
    std::map<std::string, int> results;
    for (const FireDAC::TFDRow& row : Quarnctl::WebhookLog(session, 0, 1000).Rows) ++results[std::get<std::string>(row[6])];
    EXPECT_EQ(results["failed"], 2);
    EXPECT_EQ(results["retry"], static_cast<int>(got.size()) - 2);
    service.Stop();
}

std::string Day(int fromToday) {
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                                          std::chrono::days(fromToday)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

TEST(WebhookDelivery, AnExpiryCrossingAThresholdGivesOneEventAndARestartNone) {
    TTempDir dir;
    TSettings settings = EmptyDatabaseSettings(dir.Path() / "empty.sdb");
    settings.ServerPassword = kPassword;
    settings.Extra = "EventExpiryDays=30,7\n";
    TWebhookReceiver receiver;
    const std::string guid = "{0A0B0C0D-1111-2222-3333-444455556666}";
    auto expiryEvents = [&] {
        std::vector<std::string> seen;
        for (const TWebhookReceiver::TDelivery& d : receiver.Deliveries()) {
            const boost::json::value body = Body(d);
            std::string text(body.at("type").as_string());
            if (const boost::json::value* days = body.at("data").as_object().if_contains("thresholdDays"))
                text += ":" + std::to_string(days->as_int64());
            seen.push_back(text);
        }
        return seen;
    };
    auto waitFor = [&](std::size_t n) {
        EXPECT_TRUE(receiver.WaitFor([n](const auto& d) { return d.size() >= n; }, 20s));
        std::this_thread::sleep_for(300ms); // and no more
    };
    {
        TService service(settings, kFastTiming);
        AddWebhook(service, receiver.Url(), "license.expiring-soon,license.expired");
        Apply(service, R"({"Company": {"insert": [{"CompanyID": 1, "Name": "A", "CreatedOn": "2027-01-01"}]},
                           "Products": {"insert": [{"ProductID": 1, "Name": "P", "Version": "1"}]}})");
        Apply(service, R"({"License": {"insert": [{"LicenseGUID": ")" + guid +
                           R"(", "CompanyID": 1, "ProductID": 1, "LicenseKey": "K1", "IssuedOn": "2027-01-01",
                           "ExpiresOn": ")" + Day(20) + R"("}]}})");
        waitFor(1);
        EXPECT_EQ(expiryEvents(), (std::vector<std::string>{"license.expiring-soon:30"}));
        // Across the next threshold: one event; a change of another column: none.
        Apply(service, R"({"License": {"update": [{"key": {"LicenseGUID": ")" + guid + R"("}, "set": {"ExpiresOn": ")" +
                           Day(5) + R"("}}]}})");
        waitFor(2);
        Apply(service, R"({"License": {"update": [{"key": {"LicenseGUID": ")" + guid + R"("}, "set": {"Notes": "x"}}]}})");
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(expiryEvents(), (std::vector<std::string>{"license.expiring-soon:30", "license.expiring-soon:7"}));
        service.Stop();
    }
    {
        // The start's scan finds nothing new.
        TService service(settings, kFastTiming);
        std::this_thread::sleep_for(800ms);
        EXPECT_EQ(receiver.Deliveries().size(), 2u);
        // Renewed, then let run out: the new date is a new notice; passed, it is expired once.
        Apply(service, R"({"License": {"update": [{"key": {"LicenseGUID": ")" + guid + R"("}, "set": {"ExpiresOn": ")" +
                           Day(-1) + R"("}}]}})");
        waitFor(3);
        EXPECT_EQ(expiryEvents(), (std::vector<std::string>{"license.expiring-soon:30", "license.expiring-soon:7",
                                                            "license.expired"}));
        const boost::json::value expired = Body(receiver.Deliveries().back());
        EXPECT_EQ(expired.at("data").at("key").at("LicenseGUID").as_string(), guid);
        EXPECT_EQ(expired.at("data").at("expiresOn").as_string(), Day(-1));
        service.Stop();
    }
}

TEST(WebhookEndpoints, RefusedUrlsAndEventsAndTheCommandsOfQuarnctl) {
    TTempDir dir;
    TSettings settings = EmptyDatabaseSettings(dir.Path() / "empty.sdb");
    settings.ServerPassword = kPassword;
    TService service(settings, kFastTiming);
    Quarnctl::Session session = Login(service);
    std::ostringstream out;
    for (const auto& [url, events] : std::vector<std::pair<std::string, std::string>>{
             {"http://example.com/hook", ""},          // plain http beyond loopback
             {"ftp://127.0.0.1/hook", ""},             // no http
             {"https://user:pw@example.com/hook", ""}, // a password in the URL
             {"http://127.0.0.1:1/hook", "license.bought"}}) {
        try {
            Quarnctl::WebhookAdd(session, url, events, out);
            ADD_FAILURE() << url << " was accepted";
        } catch (const Quarnctl::Error& e) {
            EXPECT_EQ(e.Code(), Quarnctl::ExitCode::ServiceError) << e.what();
        }
    }
    TWebhookReceiver receiver;
    const std::string secret = AddWebhook(service, receiver.Url(), "license.created, license.expired");
    const FireDAC::TFDMemTable list = Quarnctl::WebhookList(session);
    ASSERT_EQ(list.Rows.size(), 1u);
    EXPECT_EQ(std::get<std::string>(list.Rows[0][2]), "license.created,license.expired");
    const std::int64_t id = std::get<std::int64_t>(list.Rows[0][0]);
    // The secret is shown at creation only.
    for (const FireDAC::TFDValue& v : list.Rows[0])
        if (const auto* text = std::get_if<std::string>(&v)) {
            EXPECT_EQ(text->find("whsec_"), std::string::npos);
        }

    out.str("");
    Quarnctl::WebhookTest(session, id, out);
    EXPECT_NE(out.str().find("acknowledged (HTTP 200"), std::string::npos) << out.str();
    ASSERT_EQ(receiver.Deliveries().size(), 1u);
    EXPECT_EQ(receiver.Deliveries()[0].Type, "webhook.test");
    EXPECT_TRUE(SignatureHolds(receiver.Deliveries()[0], secret));
    EXPECT_EQ(std::get<std::string>(Quarnctl::WebhookLog(session, id, 10).Rows.at(0)[6]), "test");

    out.str("");
    Quarnctl::WebhookRemove(session, id, out);
    EXPECT_TRUE(Quarnctl::WebhookList(session).Rows.empty());
    EXPECT_THROW(Quarnctl::WebhookRemove(session, id, out), Quarnctl::Error);
    service.Stop();
}

TEST(WebhookEndpoints, ARedirectIsNotFollowedAndTheCertificateIsVerifiedAgainstTheTrustStore) {
    TTempDir dir, certs;
    TSettings settings = EmptyDatabaseSettings(dir.Path() / "empty.sdb");
    settings.ServerPassword = kPassword;
    // The service's own HTTPS listener, with a self-signed certificate no trust store holds,
    // stands for a receiver whose certificate cannot be verified.
    const TestSupport::TCertificateFiles files = TestSupport::MakeCertificate(certs.Path(), "self");
    const std::uint16_t httpsPort = FreeLoopbackPort();
    settings.Extra = "HttpsPort=" + std::to_string(httpsPort) + "\nCertificateFile=" + files.Certificate.string() +
                     "\nPrivateKeyFile=" + files.Key.string() + "\n";
    TService service(settings, kFastTiming);
    Quarnctl::Session session = Login(service);
    TWebhookReceiver receiver([](std::size_t) { return 302; });
    AddWebhook(service, receiver.Url(), "backup.failed");
    AddWebhook(service, "https://127.0.0.1:" + std::to_string(httpsPort) + "/hook", "backup.failed");
    std::ostringstream out;
    EXPECT_THROW(Quarnctl::WebhookTest(session, 1, out), Quarnctl::Error);
    EXPECT_NE(out.str().find("not acknowledged (HTTP 302"), std::string::npos) << out.str();
    EXPECT_EQ(receiver.Deliveries().size(), 1u) << "the redirect was followed";
    out.str("");
    EXPECT_THROW(Quarnctl::WebhookTest(session, 2, out), Quarnctl::Error);
    EXPECT_NE(out.str().find("the certificate is not trusted"), std::string::npos) << out.str();
    service.Stop();

    // With the certificate in the trust store (OpenSSL's SSL_CERT_FILE names it), the same
    // endpoint is reached over TLS: the service's default page acknowledges.
    std::map<std::string, std::string> trusting = kFastTiming;
    trusting["SSL_CERT_FILE"] = files.Certificate.string();
    TService again(settings, trusting);
    Quarnctl::Session second = Login(again);
    out.str("");
    Quarnctl::WebhookTest(second, 2, out);
    EXPECT_NE(out.str().find("acknowledged (HTTP 200"), std::string::npos) << out.str();
    again.Stop();
}

} // namespace
