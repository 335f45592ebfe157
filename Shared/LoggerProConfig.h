// LoggerProConfig: the one process-wide log writer, built from the settings value LogLevel.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "LoggerPro.h"

namespace LoggerProConfig {

// The process-wide writer. Every call returns the same writer; throws std::runtime_error
// when called before Initialization or after Finalization. Safe from any thread.
std::shared_ptr<LoggerPro::ILogWriter> Log();

// Builds the writer (one TLoggerProFileAppender, then the extra appenders, such as the
// program's journal output) with the minimum level from LogLevel: 0..4 as given, anything
// else 3.
void Initialization(std::vector<std::shared_ptr<LoggerPro::ILogAppender>> extra = {});
// Releases the writer: lines queued before this call are written, then its thread ends.
void Finalization();

// Replaces the process-wide writer (tests inject failing or recording writers).
// Returns the previous one.
std::shared_ptr<LoggerPro::ILogWriter> ReplaceLogWriter(std::shared_ptr<LoggerPro::ILogWriter> writer);

// What a log line gives of a message that may be long (a change set's list of row errors): the
// message itself up to MaxLoggedBytes; a longer one by its first line, cut at
// MaxLoggedLineBytes (never inside a UTF-8 sequence), then " [... N lines, M bytes in all]".
inline constexpr std::size_t MaxLoggedBytes = 4096;
inline constexpr std::size_t MaxLoggedLineBytes = 1024;
std::string Summary(std::string_view message);
// Text fit for one log line: every control character written as an escape ("\r", "\n", "\t",
// "\x1B" ...), so bytes from a request can neither end the line nor pose as
// another one.
std::string Escaped(std::string_view text);

} // namespace LoggerProConfig
