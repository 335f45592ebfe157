#include "LoggerPro.FileAppender.h"

#include "Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

[[noreturn]] void Fail(std::string_view action, int error) {
    throw ELogOutputFailure(fmt::format("cannot {}: {}", action, std::generic_category().message(error)));
}

std::string Quoted(const std::filesystem::path& path) { return fmt::format("\"{}\"", path.string()); }

} // namespace

std::string RotateMarker(TLogTimestamp timestamp) { return "#[ROTATE LOG " + FormatTimestamp(timestamp) + " ]"; }

std::string StartMarker(TLogTimestamp timestamp) { return "#[START LOG " + FormatTimestamp(timestamp) + " ]"; }

std::string ToLogFileText(std::string_view text) { return Text::ReplaceInvalidUtf8(text, "?"); }

std::filesystem::path ProgramFilePath() { return std::filesystem::read_symlink("/proc/self/exe"); }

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
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void TLoggerProFileAppender::TFile::Append(std::string_view text, const std::filesystem::path& path) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd_, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("write the log file " + Quoted(path), errno);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
        size_ += static_cast<std::uint64_t>(written);
    }
}

void TLoggerProFileAppender::TFile::Close(const std::filesystem::path& path) {
    const int fd = fd_;
    fd_ = -1;
    // On Linux the descriptor is released even when close reports EINTR.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        Fail("close the log file " + Quoted(path), errno);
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
    folder_ = options_.LogsFolder.empty() ? DefaultLogsFolder(std::getenv("LOGS_DIRECTORY"), program)
                                          : options_.LogsFolder;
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
                Fail("create the logs folder " + Quoted(folder_), error.value());
            }
            folderReady_ = true;
        }
        TFile& file = CurrentFile(item.LogTag);
        std::string line = ToLogFileText(TLogItemRendererDefault::RenderLogItem(item));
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        Fail("open the log file " + Quoted(path), errno);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        Fail("open the log file " + Quoted(path), error);
    }
    return files_.emplace(tag, TFile(fd, static_cast<std::uint64_t>(status.st_size))).first->second;
}

void TLoggerProFileAppender::Rotate(const std::string& tag, TFile& file) {
    const auto now = [this] { return options_.Clock ? options_.Clock() : LocalNow(); };
    const auto current = LogFileName(tag, 0);
    file.Append(RotateMarker(now()) + std::string(kLineEnd), current);
    file.Close(current);
    files_.erase(tag);

    const int last = options_.LogFileCount - 1;
    const auto oldest = LogFileName(tag, last);
    if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) {
        Fail("delete the log file " + Quoted(oldest), errno);
    }
    const auto move = [](const std::filesystem::path& from, const std::filesystem::path& to, bool mayBeMissing) {
        if (::rename(from.c_str(), to.c_str()) != 0 && !(mayBeMissing && errno == ENOENT)) {
            Fail("rename the log file " + Quoted(from) + " to " + Quoted(to), errno);
        }
    };
    for (int number = last - 1; number >= 1; --number) {
        move(LogFileName(tag, number), LogFileName(tag, number + 1), true);
    }
    move(current, LogFileName(tag, 1), false);

    const int fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        Fail("create the log file " + Quoted(current), errno);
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
    } catch (...) {
    }
}

} // namespace LoggerPro
