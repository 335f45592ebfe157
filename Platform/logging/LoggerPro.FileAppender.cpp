#include "LoggerPro.FileAppender.h"

#include "System.h"
#include "Text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace LoggerPro {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Every failure of the file output, with the OS error turned into text in this one place.
class ELogOutputFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(std::string_view action, const std::string& reason) {
    throw ELogOutputFailure(fmt::format("cannot {}: {}", action, reason));
}

[[noreturn]] void Fail(std::string_view action, int error) { Fail(action, Files::ErrorMessage(error)); }

std::string Quoted(const std::filesystem::path& path) { return fmt::format("\"{}\"", path.string()); }

} // namespace

std::string RotateMarker(TLogTimestamp timestamp) { return "#[ROTATE LOG " + FormatTimestamp(timestamp) + " ]"; }

std::string StartMarker(TLogTimestamp timestamp) { return "#[START LOG " + FormatTimestamp(timestamp) + " ]"; }

std::string ToLogFileText(std::string_view text) { return Text::ReplaceInvalidUtf8(text, "?"); }

std::filesystem::path ProgramFilePath() {
    const std::string path = System::ProgramPath(); // UTF-8 on every platform
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::filesystem::path DefaultLogsFolder(const char* logsDirectory, const std::filesystem::path& programFile) {
    if (logsDirectory != nullptr) {
        const std::string_view paths(logsDirectory);
        const std::string_view first = paths.substr(0, paths.find(':'));
        if (!first.empty()) {
            return std::filesystem::path(first);
        }
    }
    return programFile.parent_path();
}

TLoggerProFileAppender::TFile::~TFile() {
    if (fd_ != Files::kNoFile) {
        Files::Close(fd_);
    }
}

void TLoggerProFileAppender::TFile::Append(std::string_view text, const std::filesystem::path& path) {
    while (!text.empty()) {
        std::size_t written = 0;
        if (const int error = Files::Write(fd_, text, written); error != 0) {
            Fail("write the log file " + Quoted(path), error);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
        size_ += static_cast<std::uint64_t>(written);
    }
}

void TLoggerProFileAppender::TFile::Close(const std::filesystem::path& path) {
    const Files::THandle fd = fd_;
    fd_ = Files::kNoFile;
    if (fd != Files::kNoFile) {
        if (const int error = Files::Close(fd); error != 0) Fail("close the log file " + Quoted(path), error);
    }
}

TLoggerProFileAppender::TLoggerProFileAppender(TFileAppenderOptions options) : options_(std::move(options)) {
    if (options_.LogFileCount < 2) {
        throw std::invalid_argument("TLoggerProFileAppender: a tag needs at least 2 log files");
    }
    std::filesystem::path program;
    if (options_.LogsFolder.empty() || options_.ModuleName.empty()) {
        try {
            program = ProgramFilePath();
        } catch (const std::exception& e) {
            setupFailure_ = fmt::format("cannot find the program file: {}", e.what());
        }
    }
    folder_ =
        options_.LogsFolder.empty() ? DefaultLogsFolder(std::getenv("LOGS_DIRECTORY"), program) : options_.LogsFolder;
    module_ = options_.ModuleName.empty() ? program.stem().string() : options_.ModuleName;
}

TLoggerProFileAppender::~TLoggerProFileAppender() = default;

std::filesystem::path TLoggerProFileAppender::LogFileName(std::string_view tag, int number) const {
    using namespace std::literals;
    const std::string_view format = options_.FileNameFormat;
    std::string name;
    std::size_t at = 0;
    while (at < format.size()) {
        const std::string_view rest = format.substr(at);
        if (rest.starts_with("{module}"sv)) {
            name += module_;
            at += 8;
        } else if (rest.starts_with("{number}"sv)) {
            name += fmt::format("{:02}", number);
            at += 8;
        } else if (rest.starts_with("{tag}"sv)) {
            name += tag;
            at += 5;
        } else {
            name += format[at++];
        }
    }
    return folder_ / name;
}

void TLoggerProFileAppender::WriteLog(const TLogItem& item) {
    if (stopped_) {
        return;
    }
    try {
        if (setupFailure_) {
            throw ELogOutputFailure(*setupFailure_);
        }
        if (!folderReady_) {
            std::error_code error;
            std::filesystem::create_directories(folder_, error);
            if (error) {
                Fail("create the logs folder " + Quoted(folder_), error.message());
            }
            folderReady_ = true;
        }
        TFile& file = CurrentFile(item.LogTag);
        std::string line = Files::ToFileEncoding(
            ToLogFileText(options_.Render ? options_.Render(item) : TLogItemRendererDefault::RenderLogItem(item)));
        line += kLineEnd;
        file.Append(line, LogFileName(item.LogTag, 0));
        if (file.Size() > options_.MaxFileSizeInKiB * 1024) {
            Rotate(item.LogTag, file);
        }
    } catch (const std::exception& e) {
        Stop(e.what());
    }
}

void TLoggerProFileAppender::TearDown() { files_.clear(); }

TLoggerProFileAppender::TFile& TLoggerProFileAppender::CurrentFile(const std::string& tag) {
    if (const auto found = files_.find(tag); found != files_.end()) {
        return found->second;
    }
    const auto path = LogFileName(tag, 0);
    Files::THandle fd = Files::kNoFile;
    std::uint64_t size = 0;
    if (const int error = Files::Open(path, false, fd, size); error != 0) {
        Fail("open the log file " + Quoted(path), error);
    }
    return files_.emplace(tag, TFile(fd, size)).first->second;
}

void TLoggerProFileAppender::Rotate(const std::string& tag, TFile& file) {
    const auto now = [this] { return options_.Clock ? options_.Clock() : LocalNow(); };
    const auto current = LogFileName(tag, 0);
    file.Append(RotateMarker(now()) + std::string(kLineEnd), current);
    file.Close(current);
    files_.erase(tag);

    const int last = options_.LogFileCount - 1;
    const auto oldest = LogFileName(tag, last);
    bool missing = false;
    if (const int error = Files::Remove(oldest, missing); error != 0) {
        Fail("delete the log file " + Quoted(oldest), error);
    }
    const auto move = [](const std::filesystem::path& from, const std::filesystem::path& to, bool mayBeMissing) {
        bool absent = false;
        const int error = Files::Rename(from, to, absent);
        if (error != 0) Fail("rename the log file " + Quoted(from) + " to " + Quoted(to), error);
        if (absent && !mayBeMissing) Fail("rename the log file " + Quoted(from) + " to " + Quoted(to), "no such file");
    };
    for (int number = last - 1; number >= 1; --number) {
        move(LogFileName(tag, number), LogFileName(tag, number + 1), true);
    }
    move(current, LogFileName(tag, 1), false);

    Files::THandle fd = Files::kNoFile;
    std::uint64_t size = 0;
    if (const int error = Files::Open(current, true, fd, size); error != 0) {
        Fail("create the log file " + Quoted(current), error);
    }
    TFile& fresh = files_.emplace(tag, TFile(fd, 0)).first->second;
    fresh.Append(StartMarker(now()) + std::string(kLineEnd), current);
}

void TLoggerProFileAppender::Stop(const std::string& reason) noexcept {
    stopped_ = true;
    files_.clear();
    try {
        if (options_.OnFailure) {
            options_.OnFailure(reason);
        } else {
            std::fprintf(stderr, "LoggerPro: the log files are no longer written: %s\n", reason.c_str());
        }
    } catch (...) {}
}

} // namespace LoggerPro
