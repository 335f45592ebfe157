// TLoggerProFileAppender: the rotating file output of the log writer.
//
// Contract
// - Each tag has its own files "{module}.{number}.{tag}.log" in the logs folder; number 00 is
//   the current file, 01 .. (count-1) older ones. A line is the default layout (or Render's) followed by
//   CR LF, UTF-8 without byte-order mark (a byte that is not part of valid UTF-8 becomes '?'),
//   handed to the OS right after it is made (no buffering in the process).
// - The first item of a tag opens file 00 of that tag, appending to an existing file or
//   creating a missing one, without a marker line. Other processes may read the open files.
// - After every line: when the current file is larger than the size limit, the ROTATE marker
//   line is appended, the file is closed, the oldest file deleted, the others renamed one
//   number up (00 becomes 01), and a new 00 starts with the START marker line.
// - The logs folder (created with its parents at the first item) is, unless given: the first
//   path of $LOGS_DIRECTORY when set (systemd's LogsDirectory=), else the program's folder.
// - Failure: when the folder cannot be created, or a file cannot be opened, written, closed,
//   deleted or renamed, the item in hand is lost and the appender writes nothing more for the
//   rest of its life. The failure is reported once (by default on stderr); nothing is thrown.
// - Not thread-safe: the writer thread alone calls WriteLog and TearDown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "LoggerPro.Files.h"
#include "LoggerPro.h"

namespace LoggerPro {

struct TFileAppenderOptions {
    int LogFileCount = 5;                  // files per tag, 00 .. 04; at least 2
    std::uint64_t MaxFileSizeInKiB = 1000; // rotation once a file exceeds 1,024,000 bytes
    std::filesystem::path LogsFolder;      // empty: DefaultLogsFolder(getenv, program file)
    std::string FileNameFormat = "{module}.{number}.{tag}.log";
    std::string ModuleName;                             // empty: the program file's name without extension
    std::function<TLogTimestamp()> Clock;               // marker lines' timestamps; empty: LocalNow
    std::function<void(const std::string&)> OnFailure;  // empty: one line on stderr
    std::function<std::string(const TLogItem&)> Render; // a line without its end; empty: the default layout
};

// "#[ROTATE LOG 2024-03-05 14:07:09:042 ]" and "#[START LOG 2024-03-05 14:07:09:042 ]".
std::string RotateMarker(TLogTimestamp timestamp);
std::string StartMarker(TLogTimestamp timestamp);

// Text as written to the files: valid UTF-8 unchanged, every other byte replaced by '?'.
std::string ToLogFileText(std::string_view text);

// The program file (System::ProgramPath); throws on failure.
std::filesystem::path ProgramFilePath();
// The first of the colon-separated paths in logsDirectory when it has one that is not
// empty (logsDirectory may be null), else the folder of programFile.
std::filesystem::path DefaultLogsFolder(const char* logsDirectory, const std::filesystem::path& programFile);

class TLoggerProFileAppender final : public ILogAppender {
public:
    // Resolves folder and module name (reads $LOGS_DIRECTORY and /proc/self/exe when not
    // given); touches no file. Throws std::invalid_argument for fewer than 2 files per tag.
    explicit TLoggerProFileAppender(TFileAppenderOptions options = {});
    ~TLoggerProFileAppender() override;
    TLoggerProFileAppender(const TLoggerProFileAppender&) = delete;
    TLoggerProFileAppender& operator=(const TLoggerProFileAppender&) = delete;

    void WriteLog(const TLogItem& item) override;
    void TearDown() override; // closes the open files; a later item opens them again

    // Path of file `number` of `tag`, e.g. <folder>/QuarnhubManagerService.00.TWebModule1.log.
    std::filesystem::path LogFileName(std::string_view tag, int number) const;
    const std::filesystem::path& LogsFolder() const { return folder_; }
    bool Stopped() const { return stopped_; }

private:
    // One open log file: owns its descriptor, knows its size.
    class TFile {
    public:
        TFile(Files::THandle fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
        TFile(TFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = Files::kNoFile; }
        TFile& operator=(TFile&&) = delete;
        ~TFile();
        // Writes all of text; throws on failure (naming `path`).
        void Append(std::string_view text, const std::filesystem::path& path);
        // Closes the descriptor; throws on failure (naming `path`).
        void Close(const std::filesystem::path& path);
        std::uint64_t Size() const { return size_; }

    private:
        Files::THandle fd_;
        std::uint64_t size_;
    };

    TFile& CurrentFile(const std::string& tag);
    void Rotate(const std::string& tag, TFile& file);
    void Stop(const std::string& reason) noexcept;

    TFileAppenderOptions options_;
    std::filesystem::path folder_;
    std::string module_;
    std::optional<std::string> setupFailure_; // folder or module name could not be resolved
    bool folderReady_ = false;
    bool stopped_ = false;
    std::map<std::string, TFile, std::less<>> files_;
};

} // namespace LoggerPro
