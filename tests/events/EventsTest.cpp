// The parts of events and webhooks on their own: the signature against an independent HMAC,
// which URLs and event types an endpoint may have, the retry pauses, the expiry thresholds, and
// the expiry scan on a database file at chosen times (once per licence, threshold and date).
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include "Events.h"
#include "ManagerProtocol.h"
#include "TempFolder.h"
#include "Webhooks.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(WebhookSignature, IsHmacSha256OfTheTimeAndTheBodyInHex) {
    // The signed text is "<t>.<body>", the digest written in lower-case hex.
    const std::string body = R"({"id":"evt_1","type":"license.created"})";
    unsigned char mac[32];
    unsigned int length = 0;
    const std::string signedText = "1767225600." + body;
    HMAC(EVP_sha256(), "Jefe", 4, reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(), mac,
         &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", mac[i]);
    EXPECT_EQ(Webhooks::Signature("Jefe", 1767225600, body), "t=1767225600,v1=" + hex);
    EXPECT_NE(Webhooks::Signature("Jefe", 1767225600, body), Webhooks::Signature("Jefe", 1767225601, body));
    EXPECT_NE(Webhooks::Signature("Jefe", 1767225600, body), Webhooks::Signature("Jeff", 1767225600, body));
}

TEST(WebhookUrl, HttpsAnywhereHttpToLoopbackOnlyUnlessAllowed) {
    struct TCase {
        const char* Url;
        bool Strict, Allowed; // accepted without and with WebhookPlainHttp
    } cases[] = {
        {"https://hooks.example.com/quarn", true, true},
        {"https://hooks.example.com:8443/q?x=1", true, true},
        {"http://127.0.0.1:9000/hook", true, true},
        {"http://127.9.9.9/hook", true, true},
        {"http://[::1]:9000/hook", true, true},
        {"http://localhost/hook", true, true},
        {"HTTP://127.0.0.1/hook", true, true},
        {"http://hooks.example.com/hook", false, true},
        {"http://10.0.0.1/hook", false, true},
        {"http://[::2]/hook", false, true},
        {"https://user:secret@hooks.example.com/", false, false},
        {"https://hooks.example.com/#part", false, false},
        {"ftp://hooks.example.com/", false, false},
        {"hooks.example.com/hook", false, false},
        {"https:///nohost", false, false},
        {"", false, false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Webhooks::UrlProblem(c.Url, false).empty(), c.Strict) << c.Url;
        EXPECT_EQ(Webhooks::UrlProblem(c.Url, true).empty(), c.Allowed) << c.Url;
    }
}

TEST(WebhookEvents, AreCheckedAndWrittenOneWay) {
    EXPECT_EQ(Webhooks::CheckedEvents(""), "*");
    EXPECT_EQ(Webhooks::CheckedEvents("*"), "*");
    EXPECT_EQ(Webhooks::CheckedEvents("license.expired, license.created,license.expired"),
              "license.created,license.expired");
    EXPECT_EQ(Webhooks::CheckedEvents("backup.failed,*"), "*");
    EXPECT_THROW(Webhooks::CheckedEvents("license.bought"), Webhooks::EWebhookError);
    EXPECT_THROW(Webhooks::CheckedEvents("license.*"), Webhooks::EWebhookError);
    EXPECT_TRUE(Webhooks::Wants("*", "backup.failed"));
    EXPECT_TRUE(Webhooks::Wants("license.created,license.expired", "license.expired"));
    EXPECT_FALSE(Webhooks::Wants("license.created,license.expired", "license.expire"));
    EXPECT_FALSE(Webhooks::Wants("license.expiring-soon", "license.expired"));
}

TEST(WebhookRetry, DoublesFromTheFirstPauseUpToTheLongest) {
    Webhooks::TTiming timing;
    timing.FirstRetry = 10s;
    timing.MaxRetry = 1h;
    EXPECT_EQ(Webhooks::RetryDelay(timing, 1), 10s);
    EXPECT_EQ(Webhooks::RetryDelay(timing, 2), 20s);
    EXPECT_EQ(Webhooks::RetryDelay(timing, 5), 160s);
    EXPECT_EQ(Webhooks::RetryDelay(timing, 9), 2560s);
    EXPECT_EQ(Webhooks::RetryDelay(timing, 10), 1h);
    EXPECT_EQ(Webhooks::RetryDelay(timing, 1000000), 1h);
}

TEST(ExpiryThresholds, ComeFromTheSettingLargestFirstWithTheDefaultForNone) {
    EXPECT_EQ(Events::ExpiryThresholds(""), (std::vector<std::int32_t>{30, 7}));
    EXPECT_EQ(Events::ExpiryThresholds("7, 30"), (std::vector<std::int32_t>{30, 7}));
    EXPECT_EQ(Events::ExpiryThresholds("1,60,14,14"), (std::vector<std::int32_t>{60, 14, 1}));
    EXPECT_EQ(Events::ExpiryThresholds("3,x,-2,0"), (std::vector<std::int32_t>{3}));
    EXPECT_EQ(Events::ExpiryThresholds("soon"), (std::vector<std::int32_t>{30, 7}));
}

// ---- the expiry scan on a database file ------------------------------------------------------

class ExpiryScan : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = (dir_.Path() / "scan.sdb").string();
        Exec(db_, "CREATE TABLE License (LicenseGUID TEXT PRIMARY KEY, ExpiresOn TEXT, Notes TEXT)");
    }
    static void Exec(const std::string& file, const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        char* error = nullptr;
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        const std::string message = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(message, "") << sql;
    }
    // The outbox's events: "<type>[:<threshold>]" each.
    std::vector<std::string> Outbox() {
        std::vector<std::string> events;
        sqlite3* db = nullptr;
        sqlite3_open(ManagerProtocol::HistoryFileName(db_).c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT Type, json_extract(Body, '$.data.thresholdDays') FROM EventOutbox ORDER BY Seq", -1,
                           &st, nullptr);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::string e = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            if (sqlite3_column_type(st, 1) != SQLITE_NULL) e += ":" + std::to_string(sqlite3_column_int(st, 1));
            events.push_back(e);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return events;
    }
    std::size_t Scan(std::chrono::system_clock::time_point at) {
        return Events::ScanExpiries(db_, {30, 7}, at);
    }
    static std::chrono::system_clock::time_point Day(int d) {
        return std::chrono::sys_days(std::chrono::year(2027) / 1 / 1) + std::chrono::days(d) + 12h;
    }

    TestSupport::TempFolder dir_;
    std::string db_;
};

TEST_F(ExpiryScan, ThresholdsPassedAsTimeGoesOnGiveOneEventEach) {
    Exec(db_, "INSERT INTO License VALUES ('{A}', '2027-02-15', NULL), ('{B}', NULL, NULL), ('{C}', 'never', NULL)");
    EXPECT_EQ(Scan(Day(0)), 0u); // 45 days ahead
    EXPECT_EQ(Scan(Day(20)), 1u);
    EXPECT_EQ(Scan(Day(21)), 0u);
    EXPECT_EQ(Scan(Day(39)), 1u);
    EXPECT_EQ(Scan(Day(40)), 0u);
    EXPECT_EQ(Scan(Day(46)), 1u);
    EXPECT_EQ(Scan(Day(50)), 0u);
    EXPECT_EQ(Outbox(), (std::vector<std::string>{"license.expiring-soon:30", "license.expiring-soon:7",
                                                  "license.expired"}));
}

TEST_F(ExpiryScan, ALateFirstLookSendsTheSmallestThresholdOnlyAndANewDateCountsAfresh) {
    Exec(db_, "INSERT INTO License VALUES ('{A}', '2027-01-05', NULL), ('{B}', '2026-12-01T08:00:00Z', NULL)");
    EXPECT_EQ(Scan(Day(0)), 2u); // A: 4 days ahead; B: passed
    EXPECT_EQ(Scan(Day(0)), 0u);
    EXPECT_EQ(Outbox(), (std::vector<std::string>{"license.expiring-soon:7", "license.expired"}));
    // Renewed: a new date, noticed again at its thresholds.
    Exec(db_, "UPDATE License SET ExpiresOn = '2027-01-25' WHERE LicenseGUID = '{A}'");
    EXPECT_EQ(Scan(Day(1)), 1u);
    EXPECT_EQ(Outbox().back(), "license.expiring-soon:30");
}

TEST_F(ExpiryScan, ATableWithoutAnExpiryColumnGivesNothing) {
    Exec(db_, "DROP TABLE License; CREATE TABLE License (LicenseGUID TEXT PRIMARY KEY, Notes TEXT);"
              "INSERT INTO License VALUES ('{A}', 'x')");
    EXPECT_EQ(Scan(Day(0)), 0u);
}

// ---- the outbox's bound ------------------------------------------------------------------------

std::int64_t Scalar(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    const std::int64_t v = st && sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

TEST(OutboxBound, DropsTheOldestDeliveredOnlyAndAttemptsOlderThanAWeek) {
    TestSupport::TempFolder dir;
    const std::string db = (dir.Path() / "bound.sdb").string();
    const std::string history = ManagerProtocol::HistoryFileName(db);
    // No outbox yet: nothing is made.
    Webhooks::PruneOutbox(db, 1, std::chrono::system_clock::now());
    EXPECT_FALSE(fs::exists(history));

    for (int i = 0; i < 10; ++i) Events::RecordStandalone(db, "backup.failed", "{}");
    sqlite3* h = nullptr;
    sqlite3_open(history.c_str(), &h);
    // An endpoint that has had the first six; attempts of now and of eight days ago.
    sqlite3_exec(h,
                 "INSERT INTO EventEndpoint (Url, Events, Secret, Created, Cursor) VALUES ('https://a/', '*', '', '', 6);"
                 "INSERT INTO EventAttempt (EndpointId, EventSeq, EventId, Type, Time, Status, DurationMs, Error, Result)"
                 " VALUES (1, 1, 'e', 't', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-8 days'), 200, 1, '', 'delivered'),"
                 " (1, 2, 'e', 't', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 200, 1, '', 'delivered')",
                 nullptr, nullptr, nullptr);
    sqlite3_close(h);

    Webhooks::PruneOutbox(db, 3, std::chrono::system_clock::now());
    // Bounded to three but only the six delivered may go: the four waiting stay.
    EXPECT_EQ(Scalar(history, "SELECT MIN(Seq) FROM EventOutbox"), 7);
    EXPECT_EQ(Scalar(history, "SELECT COUNT(*) FROM EventOutbox"), 4);
    EXPECT_EQ(Scalar(history, "SELECT COUNT(*) FROM EventAttempt"), 1);
    // Once they are delivered, down to the bound.
    Scalar(history, "UPDATE EventEndpoint SET Cursor = 10");
    Webhooks::PruneOutbox(db, 3, std::chrono::system_clock::now());
    EXPECT_EQ(Scalar(history, "SELECT MIN(Seq) FROM EventOutbox"), 8);
    EXPECT_EQ(Scalar(history, "SELECT COUNT(*) FROM EventOutbox"), 3);
}

} // namespace
