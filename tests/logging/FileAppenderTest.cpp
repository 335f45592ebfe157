// The rotating file output on real files of real sizes.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "LoggerPro.FileAppender.h"
#include "LoggerPro.h"

namespace {

namespace fs = std::filesystem;
using LoggerPro::TFileAppenderOptions;
using LoggerPro::TLoggerProFileAppender;
using LoggerPro::TLogItem;
using LoggerPro::TLogType;
using LogTest::ReadFile;
using LogTest::WriteFile;
using testing::HasSubstr;

// Size limit in bytes. A file of exactly this size is kept; one byte more makes it rotate.
constexpr std::uint64_t kLimit = 1'024'000;

// Time and thread number are fixed, so equal messages and tags give equal lines and whole files
// can be compared byte for byte.
TLogItem Item(std::string message, std::string tag = "TWebModule1") {
    return TLogItem{TLogType::Error, std::move(message), std::move(tag), LogTest::SampleTime(), 5132};
}

// The bytes expected in the file for an item: the default rendering plus CR LF.
std::string Line(const TLogItem& item) {
    return LoggerPro::TLogItemRendererDefault::RenderLogItem(item) + "\r\n";
}

// Gives each test its own folder, a fixed clock and a list of reported failures. The expected
// names and markers are built from the same module name and time as the options, so the tests can
// compare exact content.
class FileAppender : public testing::Test {
protected:
    TFileAppenderOptions Options() {
        TFileAppenderOptions options;
        options.LogsFolder = folder_.Path();
        options.ModuleName = "QuarnhubManagerService";
        options.Clock = [] { return LogTest::SampleTime(); };
        // The callback writes into this fixture, so an appender made with these options must not
        // outlive the test.
        options.OnFailure = [this](const std::string& reason) { failures_.push_back(reason); };
        return options;
    }
    fs::path File(int number, const std::string& tag = "TWebModule1") const {
        return folder_ / Name(number, tag);
    }
    static std::string Name(int number, const std::string& tag) {
        // The fixed 0 makes two digits for numbers up to 9, enough for the files 0 to 4: File(1)
        // is QuarnhubManagerService.01.TWebModule1.log.
        return "QuarnhubManagerService.0" + std::to_string(number) + "." + tag + ".log";
    }
    // A set, because a directory is listed in no particular order. Comparing it whole also reveals
    // files that should not be there.
    std::set<std::string> FileNames() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_.Path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    LogTest::TTempFolder folder_;
    std::vector<std::string> failures_;
    const std::string rotate_ = LoggerPro::RotateMarker(LogTest::SampleTime()) + "\r\n";
    const std::string start_ = LoggerPro::StartMarker(LogTest::SampleTime()) + "\r\n";
};

TEST_F(FileAppender, WritesOneCrLfLinePerItemIntoTheFileOfItsTag) {
    TLoggerProFileAppender appender(Options());
    appender.WriteLog(Item("first"));
    // Line breaks inside a message are kept as they are. The item gets one CR LF at its very end,
    // so its tag lands after the message's own last line break.
    appender.WriteLog(Item("database error\r\nsecond line\n", "TServerMethods1"));
    appender.WriteLog(Item("third"));
    EXPECT_EQ(appender.LogFileName("TWebModule1", 0), File(0));

    // Written out instead of using Line, to pin the format itself: the thread number is padded on
    // the left to 8 places and the level on the right to 7. The first and third item share a file
    // because they share a tag.
    EXPECT_EQ(ReadFile(File(0)), "2024-03-05 14:07:09:042 [TID     5132][ERROR  ] first [TWebModule1]\r\n"
                                 "2024-03-05 14:07:09:042 [TID     5132][ERROR  ] third [TWebModule1]\r\n");
    EXPECT_EQ(ReadFile(File(0, "TServerMethods1")),
              "2024-03-05 14:07:09:042 [TID     5132][ERROR  ] database error\r\nsecond line\n [TServerMethods1]\r\n");
    EXPECT_TRUE(failures_.empty());
}

TEST_F(FileAppender, LineIsOnDiskAsSoonAsItIsWritten) {
    TLoggerProFileAppender appender(Options());
    // The appender is still alive when the file is read, so the text cannot have got there through
    // a flush in its destructor.
    appender.WriteLog(Item("visible to readers"));
    // Still open: another reader sees the whole line already.
    EXPECT_EQ(ReadFile(File(0)), Line(Item("visible to readers")));
}

TEST_F(FileAppender, CreatesTheLogsFolderWithItsParents) {
    auto options = Options();
    // Three levels are missing below the test folder, so creating just the last one would not be
    // enough.
    options.LogsFolder = folder_ / "a/b/logs";
    TLoggerProFileAppender appender(options);
    EXPECT_FALSE(fs::exists(folder_ / "a")) << "nothing is touched before the first item";
    appender.WriteLog(Item("x"));
    EXPECT_EQ(ReadFile(folder_ / "a/b/logs/QuarnhubManagerService.00.TWebModule1.log"), Line(Item("x")));
}

// The inner block ends the first appender before the second starts, as a restart would. The start
// marker belongs to files begun by a rotation, so none is expected between the two lines.
TEST_F(FileAppender, NewAppenderAppendsToTheExistingFileWithoutMarker) {
    {
        TLoggerProFileAppender earlierProcess(Options());
        earlierProcess.WriteLog(Item("before restart"));
    }
    TLoggerProFileAppender appender(Options());
    appender.WriteLog(Item("after restart"));
    EXPECT_EQ(ReadFile(File(0)), Line(Item("before restart")) + Line(Item("after restart")));
}

TEST_F(FileAppender, FileOfExactlyTheLimitIsKeptAndTheNextLineGoesInBeforeRotation) {
    const std::string first = Line(Item("fills to the limit"));
    // Leaves exactly the room that the first line needs: the filler and the line together make
    // 1,024,000 bytes.
    const std::string earlier(kLimit - first.size(), 'x');
    WriteFile(File(0), earlier);
    TLoggerProFileAppender appender(Options());

    appender.WriteLog(Item("fills to the limit"));
    EXPECT_EQ(fs::file_size(File(0)), kLimit);
    EXPECT_EQ(FileNames(), std::set<std::string>{Name(0, "TWebModule1")});

    // The size is compared after writing. At exactly the limit nothing happened, so this line
    // still goes into the old file, takes it over the limit and sets off the rotation.
    appender.WriteLog(Item("past the limit"));
    EXPECT_EQ(ReadFile(File(1)), earlier + first + Line(Item("past the limit")) + rotate_);
    // The new file is begun during the rotation itself, not with the next item, and holds just the
    // start marker so far.
    EXPECT_EQ(ReadFile(File(0)), start_);

    appender.WriteLog(Item("into the new file"));
    EXPECT_EQ(ReadFile(File(0)), start_ + Line(Item("into the new file")));
    EXPECT_TRUE(failures_.empty());
}

TEST_F(FileAppender, ManyRotationsKeepFiveFilesInOrder) {
    // Lines of about 100,000 bytes: a file rotates after its 11th line.
    const std::string padding(100'000, 'p');
    // The number in front identifies each line, so gaps, repeats and wrong order show up when the
    // files are read back.
    const auto message = [&](int n) { return "n=" + std::to_string(n) + " " + padding; };
    // Takes the last place from the beginning, so the rotations must delete a file they did not
    // make. The file of TOther has a number in the same range but must not be moved or deleted.
    WriteFile(File(4), "oldest, to be deleted\r\n");
    WriteFile(File(2, "TOther"), "another tag's file stays\r\n");

    TLoggerProFileAppender appender(Options());
    constexpr int kLines = 120;
    for (int n = 0; n < kLines; ++n) {
        appender.WriteLog(Item(message(n)));
    }

    EXPECT_EQ(FileNames(), (std::set<std::string>{Name(0, "TWebModule1"), Name(1, "TWebModule1"), Name(2, "TWebModule1"),
                                                  Name(3, "TWebModule1"), Name(4, "TWebModule1"), Name(2, "TOther")}));
    // Oldest to newest, the kept files hold one unbroken run of lines ending with the last.
    int expected = -1;
    for (int number = 4; number >= 0; --number) {
        const auto lines = LogTest::Lines(ReadFile(File(number)));
        // Ends the test if a file is too short, before front and back are read.
        ASSERT_GE(lines.size(), 2u) << number;
        // Even the oldest kept file was begun by a rotation. The very first file, which has no
        // start marker, was deleted long before.
        EXPECT_EQ(lines.front() + "\r\n", start_) << number;
        if (number > 0) {
            EXPECT_EQ(lines.back() + "\r\n", rotate_) << number;
            EXPECT_GT(fs::file_size(File(number)), kLimit);
        }
        // Leaves out the rotate marker that ends each file but the current one; the loop starts at
        // 1 to skip the start marker. In a full file of 13 lines this checks indexes 1 to 11.
        const std::size_t end = number > 0 ? lines.size() - 1 : lines.size();
        for (std::size_t i = 1; i < end; ++i) {
            // stoi stops at the space after the number, so "n=66 ppp" gives 66.
            const int n = std::stoi(lines[i].substr(lines[i].find("n=") + 2));
            // The first kept line sets the starting number; from then on each must follow the one
            // before, also from file to file.
            if (expected >= 0) {
                EXPECT_EQ(n, expected) << "file " << number;
            }
            expected = n + 1;
            EXPECT_EQ(lines[i] + "\r\n", Line(Item(message(n))));
        }
    }
    // The last line is number 119, so 120 is expected next; a lost ending would leave a smaller
    // number.
    EXPECT_EQ(expected, kLines);
    EXPECT_EQ(ReadFile(File(2, "TOther")), "another tag's file stays\r\n");
    EXPECT_TRUE(failures_.empty());
}

TEST_F(FileAppender, BytesThatAreNotUtf8AreWrittenAsQuestionMarks) {
    TLoggerProFileAppender appender(Options());
    // C3 BC is a valid UTF-8 pair and stays. The single byte FC is not valid UTF-8 and becomes one
    // question mark, while the text around it is untouched.
    appender.WriteLog(Item("Kunde M\xC3\xBCller, Datei \xFC"));
    EXPECT_THAT(ReadFile(File(0)), HasSubstr("] Kunde M\xC3\xBCller, Datei ? [TWebModule1]\r\n"));
}

TEST(FileAppenderNames, ModuleIsTheProgramFileNameWithoutExtension) {
    LogTest::TTempFolder folder;
    // ModuleName is left unset, so the name comes from the running test program, logging_tests.
    TFileAppenderOptions options;
    options.LogsFolder = folder.Path();
    TLoggerProFileAppender appender(options);
    EXPECT_EQ(appender.LogFileName("TWebModule1", 0), folder / "logging_tests.00.TWebModule1.log");
    EXPECT_EQ(appender.LogFileName("TServerMethods1", 3), folder / "logging_tests.03.TServerMethods1.log");
}

TEST(FileAppenderNames, LogsFolderComesFromLogsDirectoryOrTheProgramFolder) {
    const fs::path program = "/opt/quarn/bin/QuarnhubManagerService";
    struct TCase {
        const char* logsDirectory;
        fs::path folder;
    };
    // The value may be a list separated by colons, of which the first entry counts. In the last
    // case nothing stands before the colon, so the program's folder is used and the second entry
    // is not tried.
    const TCase cases[] = {
        {nullptr, "/opt/quarn/bin"},
        {"", "/opt/quarn/bin"},
        {"/var/log/QuarnRestSrvcManager", "/var/log/QuarnRestSrvcManager"},
        {"/var/log/first:/var/log/second", "/var/log/first"},
        {":/var/log/second", "/opt/quarn/bin"},
    };
    for (const auto& c : cases) {
        // Both inputs are passed in, so the outcome depends neither on the real environment nor on
        // the paths existing. The message replaces a null pointer, which must not be streamed as
        // text.
        EXPECT_EQ(LoggerPro::DefaultLogsFolder(c.logsDirectory, program), c.folder)
            << (c.logsDirectory ? c.logsDirectory : "(unset)");
    }
}

// The variable is removed first, because a value set where the tests run would take precedence
// over the program's folder.
TEST(FileAppenderNames, DefaultFolderIsTheProgramFolder) {
    ::unsetenv("LOGS_DIRECTORY");
    TLoggerProFileAppender appender;
    EXPECT_EQ(appender.LogsFolder(), fs::path(QUARN_BUILD_DIR) / "tests");
}

// Every way the output can fail: the item is lost, nothing more is written by this
// appender (not even for other tags), the failure is reported once, nothing is thrown.
struct TFailureCase {
    const char* name;
    // Prepares the obstacle in the folder and may change the options. It runs before the appender
    // is made, which copies of the options made later would otherwise miss.
    std::function<void(const LogTest::TTempFolder&, TFileAppenderOptions&)> arrange;
    const char* reason;
};

class FileAppenderFailure : public testing::TestWithParam<TFailureCase> {};

TEST_P(FileAppenderFailure, LosesTheItemStopsForGoodAndReportsOnce) {
    LogTest::TTempFolder folder;
    std::vector<std::string> failures;
    TFileAppenderOptions options;
    options.LogsFolder = folder.Path();
    options.ModuleName = "QuarnhubManagerService";
    options.OnFailure = [&](const std::string& reason) { failures.push_back(reason); };
    GetParam().arrange(folder, options);

    // The test keeps its own share of the appender, so it can still be questioned after the inner
    // block has destroyed the writer.
    auto appender = std::make_shared<TLoggerProFileAppender>(options);
    {
        auto writer = LoggerPro::BuildLogWriter({appender}, TLogType::Debug);
        EXPECT_NO_THROW(writer->Error("lost", "TWebModule1"));
        // In the cases that block just the file of TWebModule1, this item could be written. That
        // its file does not appear shows that the stop covers the other tags too.
        EXPECT_NO_THROW(writer->Error("also lost", "TServerMethods1"));
        EXPECT_NO_THROW(writer->Error("lost as well", "TWebModule1"));
    }
    EXPECT_TRUE(appender->Stopped());
    // Must hold before the first entry is read below.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0], HasSubstr(GetParam().reason));
    EXPECT_FALSE(fs::exists(appender->LogFileName("TServerMethods1", 0)));
    const auto current = appender->LogFileName("TWebModule1", 0);
    // The path may be missing, a directory or the link to /dev/full, which is_regular_file follows
    // and rejects. Reading that device would never end. Where rotation fails, the file is regular
    // and must not hold the third item.
    if (fs::is_regular_file(current)) {
        EXPECT_THAT(ReadFile(current), testing::Not(HasSubstr("lost as well")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileAppenderFailure,
    testing::Values(
        TFailureCase{"FolderUnderARegularFile",
                     [](const auto& folder, auto& options) {
                         // A regular file in the middle of the path keeps the folders below it
                         // from being created.
                         WriteFile(folder / "plain-file", "x");
                         options.LogsFolder = folder / "plain-file" / "logs";
                     },
                     "cannot create the logs folder"},
        TFailureCase{"FileCannotBeOpened",
                     [](const auto& folder, auto&) {
                         // A directory under the log file's name cannot be opened for writing.
                         fs::create_directory(folder / "QuarnhubManagerService.00.TWebModule1.log");
                     },
                     "cannot open the log file"},
        TFailureCase{"FileCannotBeWritten",
                     [](const auto& folder, auto&) {
                         // /dev/full can be opened, but writes to it fail as on a full disk, so
                         // this reaches the write error and not the open error.
                         fs::create_symlink("/dev/full", folder / "QuarnhubManagerService.00.TWebModule1.log");
                     },
                     "cannot write the log file"},
        TFailureCase{"OldestFileCannotBeDeleted",
                     [](const auto& folder, auto&) {
                         // The file is already at the limit, so the first item takes it over and
                         // starts a rotation. The oldest place is held by a directory with
                         // content, which a plain delete cannot remove.
                         WriteFile(folder / "QuarnhubManagerService.00.TWebModule1.log", std::string(kLimit, 'x'));
                         fs::create_directories(folder / "QuarnhubManagerService.04.TWebModule1.log" / "inside");
                     },
                     "cannot delete the log file"}),
    [](const auto& info) { return std::string(info.param.name); });

// OnFailure is not set here, so the report takes its default way.
TEST(FileAppenderFailureReport, GoesToStandardErrorOnce) {
    LogTest::TTempFolder folder;
    WriteFile(folder / "plain-file", "x");
    TFileAppenderOptions options;
    options.LogsFolder = folder / "plain-file";
    options.ModuleName = "QuarnhubManagerService";
    TLoggerProFileAppender appender(options);
    // Capturing can start after construction, since the folder is first touched by the first item.
    testing::internal::CaptureStderr();
    appender.WriteLog(Item("a"));
    appender.WriteLog(Item("b"));
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_THAT(report, HasSubstr("LoggerPro: the log files are no longer written: cannot create the logs folder \"" +
                                  (folder / "plain-file").string() + "\""));
    // Two items were lost, but a single line end means a single report.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
}

} // namespace
