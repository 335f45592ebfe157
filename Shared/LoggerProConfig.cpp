#include "LoggerProConfig.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "LoggerPro.FileAppender.h"
#include "Text.h"
#include "Utils.LicManSettings.h"

namespace LoggerProConfig {

namespace {

// The process-wide writer. Guarded by a lock so that tests may replace it while other
// threads log; Log() hands out a shared reference, so a replaced writer lives on until
// its last caller is done with it.
std::mutex g_lock;
std::shared_ptr<LoggerPro::ILogWriter> g_writer;

// LogLevel 0..4 is the minimum level as given; anything else means Error.
LoggerPro::TLogType MinimumLevel(std::int32_t logLevel) {
    if (logLevel >= 0 && logLevel <= 4) {
        return static_cast<LoggerPro::TLogType>(logLevel);
    }
    return LoggerPro::TLogType::Error;
}

// Writes what was queued before and stops the writer's thread, even when a caller still
// holds a reference to it.
void Release(std::shared_ptr<LoggerPro::ILogWriter> writer) {
    if (const auto own = std::dynamic_pointer_cast<LoggerPro::TLogWriter>(writer)) {
        own->Shutdown();
    }
}

} // namespace

std::shared_ptr<LoggerPro::ILogWriter> Log() {
    std::lock_guard lock(g_lock);
    if (!g_writer) {
        throw std::runtime_error("LoggerProConfig: the log writer is not initialised");
    }
    return g_writer;
}

void Initialization(std::vector<std::shared_ptr<LoggerPro::ILogAppender>> extra) {
    std::vector<std::shared_ptr<LoggerPro::ILogAppender>> appenders{
        std::make_shared<LoggerPro::TLoggerProFileAppender>()};
    for (auto& appender : extra) appenders.push_back(std::move(appender));
    auto writer = LoggerPro::BuildLogWriter(std::move(appenders), MinimumLevel(Utils::LicManSettings::LogLevel));
    Release(ReplaceLogWriter(std::move(writer)));
}

void Finalization() { Release(ReplaceLogWriter(nullptr)); }

std::shared_ptr<LoggerPro::ILogWriter> ReplaceLogWriter(std::shared_ptr<LoggerPro::ILogWriter> writer) {
    std::lock_guard lock(g_lock);
    std::swap(g_writer, writer);
    return writer;
}

std::string Escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                out += "\\x";
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0xF]);
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
}

std::string Summary(std::string_view message) {
    if (message.size() <= MaxLoggedBytes) return std::string(message);
    std::size_t lines = 0;
    for (std::size_t i = 0; i < message.size(); ++i)
        if (message[i] == '\n' || (message[i] == '\r' && (i + 1 == message.size() || message[i + 1] != '\n'))) ++lines;
    if (!message.empty() && message.back() != '\n' && message.back() != '\r') ++lines;
    // The first line, at most MaxLoggedLineBytes of it and at a character boundary.
    const std::string_view shown =
        Text::Utf8Prefix(message.substr(0, message.find_first_of("\r\n")), MaxLoggedLineBytes, Text::TUtf8Unit::Byte);
    return std::string(shown) + " [... " + std::to_string(lines) + " lines, " + std::to_string(message.size()) +
           " bytes in all]";
}

} // namespace LoggerProConfig
