// The text of one log line: layout, timestamp, level texts, markers, file encoding.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "LoggerPro.FileAppender.h"
#include "LoggerPro.h"

namespace {

using namespace std::chrono;
using LoggerPro::TLogItem;
using LoggerPro::TLogTimestamp;
using LoggerPro::TLogType;

struct TLineCase {
    const char* name;
    TLogItem item;
    const char* line;
};

class LogLineLayout : public testing::TestWithParam<TLineCase> {};

TEST_P(LogLineLayout, RendersTheDefaultLayoutExactly) {
    EXPECT_EQ(LoggerPro::TLogItemRendererDefault::RenderLogItem(GetParam().item), GetParam().line);
}

const TLogTimestamp kMidnight{local_days{2024y / January / 1}};

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLineLayout,
    testing::Values(
        TLineCase{"ErrorSample", {TLogType::Error, "M", "T", LogTest::SampleTime(), 5132},
                  "2024-03-05 14:07:09:042 [TID     5132][ERROR  ] M [T]"},
        TLineCase{"Debug", {TLogType::Debug, "m", "TServerMethods1", LogTest::SampleTime(), 1},
                  "2024-03-05 14:07:09:042 [TID        1][DEBUG  ] m [TServerMethods1]"},
        TLineCase{"Info", {TLogType::Info, "ConnectionBeforeConnect: DataBase: /d/x.sdb", "TServerMethods1",
                           LogTest::SampleTime(), 42},
                  "2024-03-05 14:07:09:042 [TID       42][INFO   ] ConnectionBeforeConnect: DataBase: /d/x.sdb "
                  "[TServerMethods1]"},
        TLineCase{"WarningFillsTheField", {TLogType::Warning, "w", "T", LogTest::SampleTime(), 12345678},
                  "2024-03-05 14:07:09:042 [TID 12345678][WARNING] w [T]"},
        TLineCase{"LongThreadIdInFull", {TLogType::Fatal, "f", "T", LogTest::SampleTime(), 4194304123},
                  "2024-03-05 14:07:09:042 [TID 4194304123][FATAL  ] f [T]"},
        TLineCase{"ZeroPaddedTime", {TLogType::Error, "", "T", kMidnight + 5ms, 7},
                  "2024-01-01 00:00:00:005 [TID        7][ERROR  ]  [T]"},
        TLineCase{"LastMillisecondOfYear",
                  {TLogType::Error, "x", "T", TLogTimestamp{local_days{2023y / December / 31} + 23h + 59min + 59s + 999ms},
                   7},
                  "2023-12-31 23:59:59:999 [TID        7][ERROR  ] x [T]"},
        TLineCase{"LineBreaksWrittenOut",
                  {TLogType::Error, "ApplyChangesLicenseStats Exception: a\r\nb\n", "TServerMethods1",
                   LogTest::SampleTime(), 9},
                  "2024-03-05 14:07:09:042 [TID        9][ERROR  ] ApplyChangesLicenseStats Exception: a\r\nb\n "
                  "[TServerMethods1]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogMarkers, RotateAndStartLinesCarryTheTimestampWithItsBlank) {
    EXPECT_EQ(LoggerPro::RotateMarker(LogTest::SampleTime()), "#[ROTATE LOG 2024-03-05 14:07:09:042 ]");
    EXPECT_EQ(LoggerPro::StartMarker(LogTest::SampleTime()), "#[START LOG 2024-03-05 14:07:09:042 ]");
}

TEST(LogFileText, KeepsValidUtf8AndReplacesEveryOtherByte) {
    struct TCase {
        std::string in;
        std::string out;
    };
    const TCase cases[] = {
        {"plain ASCII\r\n\t", "plain ASCII\r\n\t"},
        {"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"Windows-1252 \xFC and \x80", "Windows-1252 ? and ?"},
        {"cut off \xE2\x82", "cut off ??"},
        {"overlong \xC0\xAF and \xE0\x80\xAF", "overlong ?? and ???"},
        {"surrogate \xED\xA0\x80", "surrogate ???"},
        {"beyond U+10FFFF \xF4\x90\x80\x80", "beyond U+10FFFF ????"},
        {"stray \xBF continuation", "stray ? continuation"},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoggerPro::ToLogFileText(c.in), c.out) << c.in;
    }
}

TEST(LogItemParts, ThreadIdIsTheOperatingSystemId) {
    std::int64_t fromLogger = 0;
    std::int64_t fromKernel = -1;
    std::thread([&] {
        fromLogger = LoggerPro::CurrentThreadId();
        fromKernel = static_cast<std::int64_t>(::syscall(SYS_gettid));
    }).join();
    EXPECT_EQ(fromLogger, fromKernel);
    EXPECT_NE(fromLogger, LoggerPro::CurrentThreadId());
}

// Switches the process time zone for one test and back.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            saved_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(LogItemParts, TimestampIsLocalTime) {
    const std::pair<const char*, minutes> zones[] = {{"UTC0", 0min}, {"QST-3", 3h}, {"QST+5:30", -5h - 30min}};
    for (const auto& [zone, offset] : zones) {
        TimeZone tz(zone);
        const auto utc = floor<milliseconds>(system_clock::now());
        const auto local = LoggerPro::LocalNow();
        const auto difference = local.time_since_epoch() - utc.time_since_epoch() - offset;
        EXPECT_LT(abs(difference), 2s) << zone;
    }
}

} // namespace
