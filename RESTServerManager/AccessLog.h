// AccessLog: one line per request answered on the public ports (HTTP and HTTPS), off unless
// the setting AccessLog is 1. The lines go to their own rotating files
// "{module}.{number}.access.log" in the log folder (as the other log files, LoggerPro.FileAppender.h),
// written by a log writer of their own, so a busy access log never delays the service's log.
//
// A line: "<local time to the ms> <address> <user> <method> <path> <status> <bytes> <ms>",
// e.g. "2024-03-05 14:07:09:042 127.0.0.1 admin GET /ds_manager/rest/TServerMethods1/GetSettings 200 512 3.141".
// The user is the name of the request's Basic credentials ("-" without; the password is never
// read), the path is the request's path without its query; bytes are the response body's.
// Every byte of the user and the path outside printable ASCII, a blank, '%' and '"' are
// written as %XX, so one request is always one line of space-separated fields.
//
// Open and Close run on the main thread at start and end; Record on any connection thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "Web.h"

namespace AccessLog {

// The line for one answered request, without time and line end.
std::string Line(const Web::TWebRequest& request, int status, std::uint64_t bodyBytes, std::chrono::microseconds took);

// Starts the access log's writer (its file opens at the first line). Idempotent.
void Open();
// Writes the lines recorded so far and stops the writer.
void Close();
// Queues the line for one request (THttpServerOptions::OnAnswered); nothing when closed.
void Record(const Web::TWebRequest& request, int status, std::uint64_t bodyBytes,
            std::chrono::microseconds took) noexcept;

} // namespace AccessLog
