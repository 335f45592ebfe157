// The process-wide writer built from the settings value LogLevel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "LoggerProConfig.h"
#include "Utils.LicManSettings.h"

namespace {

using testing::HasSubstr;

// Runs one test with $LOGS_DIRECTORY pointing at a temporary folder and restores
// LogLevel, the environment and the process-wide writer afterwards.
class LoggerProConfigTest : public testing::Test {
protected:
    void SetUp() override {
        savedLevel_ = Utils::LicManSettings::LogLevel;
        if (const char* old = std::getenv("LOGS_DIRECTORY")) {
            savedLogsDirectory_ = old;
        }
        ::setenv("LOGS_DIRECTORY", folder_.Path().string().c_str(), 1);
    }
    void TearDown() override {
        LoggerProConfig::Finalization();
        Utils::LicManSettings::LogLevel = savedLevel_;
        if (savedLogsDirectory_) {
            ::setenv("LOGS_DIRECTORY", savedLogsDirectory_->c_str(), 1);
        } else {
            ::unsetenv("LOGS_DIRECTORY");
        }
    }
    std::string LogFile(const std::string& tag) const {
        return LogTest::ReadFile(folder_ / ("logging_tests.00." + tag + ".log"));
    }

    LogTest::TTempFolder folder_;
    std::int32_t savedLevel_ = 3;
    std::optional<std::string> savedLogsDirectory_;
};

struct TLevelCase {
    std::int32_t logLevel;
    std::vector<std::string> written;
};

class LoggerProConfigLevels : public LoggerProConfigTest, public testing::WithParamInterface<TLevelCase> {};

TEST_P(LoggerProConfigLevels, LogLevelSetsTheMinimumLevel) {
    Utils::LicManSettings::LogLevel = GetParam().logLevel;
    LoggerProConfig::Initialization();
    const auto log = LoggerProConfig::Log();
    log->Debug("DEBUG call", "TServerMethods1");
    log->Info("INFO call", "TServerMethods1");
    log->Warn("WARNING call", "TServerMethods1");
    log->Error("ERROR call", "TServerMethods1");
    log->Fatal("FATAL call", "TServerMethods1");
    LoggerProConfig::Finalization(); // writes what was queued

    const auto lines = LogTest::Lines(LogFile("TServerMethods1"));
    std::vector<std::string> written;
    for (const auto& line : lines) {
        const auto start = line.find("][") + 2;
        written.push_back(line.substr(start, line.find_first_of(" ]", start) - start));
        EXPECT_THAT(line, testing::EndsWith("] " + written.back() + " call [TServerMethods1]"));
    }
    EXPECT_EQ(written, GetParam().written);
}

const std::vector<std::string> kFromError{"ERROR", "FATAL"};

INSTANTIATE_TEST_SUITE_P(Table, LoggerProConfigLevels,
                         testing::Values(TLevelCase{0, {"DEBUG", "INFO", "WARNING", "ERROR", "FATAL"}},
                                         TLevelCase{1, {"INFO", "WARNING", "ERROR", "FATAL"}},
                                         TLevelCase{2, {"WARNING", "ERROR", "FATAL"}},
                                         TLevelCase{3, kFromError},
                                         TLevelCase{4, {"FATAL"}},
                                         TLevelCase{5, kFromError},
                                         TLevelCase{7, kFromError},
                                         TLevelCase{256, kFromError},
                                         TLevelCase{-1, kFromError}),
                         [](const auto& info) {
                             const auto level = info.param.logLevel;
                             return level < 0 ? "Minus" + std::to_string(-level) : std::to_string(level);
                         });

TEST_F(LoggerProConfigTest, DefaultLevelWritesOnlyTheProgramsErrorCalls) {
    Utils::LicManSettings::LogLevel = 3;
    LoggerProConfig::Initialization();
    LoggerProConfig::Log()->Info("ConnectionBeforeConnect: DataBase: /var/lib/MQ2V/Data/DBQuarnbase.sdb",
                                 "TServerMethods1");
    LoggerProConfig::Log()->Debug("ApplyChangesLicenseStats Start", "TServerMethods1");
    LoggerProConfig::Log()->Error("DSServer1Error: no such table: Licence", "TWebModule1");
    LoggerProConfig::Finalization();

    EXPECT_FALSE(std::filesystem::exists(folder_ / "logging_tests.00.TServerMethods1.log"));
    const auto lines = LogTest::Lines(LogFile("TWebModule1"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::MatchesRegex(R"(.* \[TID +[0-9]+\]\[ERROR  \] DSServer1Error: no such table: )"
                                                R"(Licence \[TWebModule1\])"));
}

TEST_F(LoggerProConfigTest, LogReturnsTheOneWriterUntilFinalization) {
    EXPECT_THROW(LoggerProConfig::Log(), std::runtime_error);
    LoggerProConfig::Initialization();
    const auto writer = LoggerProConfig::Log();
    EXPECT_EQ(LoggerProConfig::Log(), writer);
    LoggerProConfig::Finalization();
    EXPECT_THROW(LoggerProConfig::Log(), std::runtime_error);
    EXPECT_NO_THROW(writer->Error("a caller still holding the released writer", "TWebModule1"));
}

TEST_F(LoggerProConfigTest, ReplaceLogWriterSwapsInATestWriter) {
    class TCountingWriter : public LoggerPro::ILogWriter {
    public:
        void Log(LoggerPro::TLogType, std::string_view, std::string_view) override { ++calls; }
        int calls = 0;
    };
    LoggerProConfig::Initialization();
    const auto built = LoggerProConfig::Log();
    auto counting = std::make_shared<TCountingWriter>();
    EXPECT_EQ(LoggerProConfig::ReplaceLogWriter(counting), built);
    LoggerProConfig::Log()->Error("counted", "TWebModule1");
    EXPECT_EQ(counting->calls, 1);
    EXPECT_EQ(LoggerProConfig::ReplaceLogWriter(nullptr), counting);
}

} // namespace

TEST(LoggerProConfigEscapedTest, ControlCharactersBecomeEscapesAndTheRestStays) {
    EXPECT_EQ(LoggerProConfig::Escaped("a\r\nb\tc\x1B[31m\x7F"), "a\\r\\nb\\tc\\x1B[31m\\x7F");
    EXPECT_EQ(LoggerProConfig::Escaped("C:\\Data\\Base \xC3\xA9"), "C:\\Data\\Base \xC3\xA9");
}
