#include "AccessLog.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "DSProtocol.h"
#include "LoggerPro.FileAppender.h"
#include "LoggerPro.h"

namespace AccessLog {

namespace {

constexpr const char* kTag = "access";

std::mutex g_lock;
std::shared_ptr<LoggerPro::TLogWriter> g_writer;

// A field that never holds a blank or a line end, and "-" when empty.
std::string Field(std::string_view text) {
    if (text.empty()) return "-";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '%' || c == '"') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::shared_ptr<LoggerPro::TLogWriter> Writer() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_writer;
}

} // namespace

std::string Line(const Web::TWebRequest& request, int status, std::uint64_t bodyBytes, std::chrono::microseconds took) {
    const std::string authorization = request.GetFieldByName("Authorization");
    const std::string user =
        authorization.empty() ? std::string() : Datasnap::ParseBasicAuthorization(authorization).User;
    char millis[32];
    std::snprintf(millis, sizeof millis, "%.3f", static_cast<double>(took.count()) / 1000.0);
    return Field(request.RemoteAddr) + " " + Field(user) + " " + Field(request.Method) + " " +
           Field(request.RawPathInfo) + " " + std::to_string(status) + " " + std::to_string(bodyBytes) + " " + millis;
}

void Open() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_writer) return;
    LoggerPro::TFileAppenderOptions files;
    files.Render = [](const LoggerPro::TLogItem& item) {
        return LoggerPro::FormatTimestamp(item.TimeStamp) + " " + item.LogMessage;
    };
    LoggerPro::TLogWriterOptions options;
    options.MinimumLevel = LoggerPro::TLogType::Debug;
    g_writer =
        LoggerPro::BuildLogWriter({std::make_shared<LoggerPro::TLoggerProFileAppender>(std::move(files))}, options);
}

void Close() {
    std::shared_ptr<LoggerPro::TLogWriter> writer;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        writer.swap(g_writer);
    }
    if (writer) writer->Shutdown();
}

void Record(const Web::TWebRequest& request, int status, std::uint64_t bodyBytes,
            std::chrono::microseconds took) noexcept {
    try {
        if (const auto writer = Writer()) writer->Info(Line(request, status, bodyBytes, took), kTag);
    } catch (...) {
        // A full queue or no memory: the line is lost, the request is not.
    }
}

} // namespace AccessLog
