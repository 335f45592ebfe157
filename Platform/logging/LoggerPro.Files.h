// LoggerPro.Files: the operating-system calls of the log writer and its file output, one file
// per platform behind this header (LoggerPro.Files_posix.cpp, LoggerPro.Files_windows.cpp).
//
// Contract
// - Open: opens a log file for appending (creating it; emptying it when truncate), so that
//   other processes may read it while it is open but not write it (Windows: share mode read;
//   Linux has no mandatory sharing, so there others can). Returns 0 and the handle and size,
//   or the OS error.
// - Write: one write of at most text.size() bytes; Close, Remove and Rename: 0 or the OS error;
//   Remove and Rename report a missing source file as `missing` (and 0).
// - ErrorMessage: the text of an error these functions returned.
// - ToFileEncoding: a log line (UTF-8 after ToLogFileText) in the files' encoding. Linux:
//   unchanged (UTF-8). Windows: the system's ANSI code page, characters it cannot represent
//   written as its default character.
// - CurrentThreadId: the OS id of the calling thread. LocalOffset: the local zone's offset
//   from UTC at the given time, in seconds (0 when unknown). NameThisThread: a name for
//   debuggers, best effort.
// - Any thread; a handle belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace LoggerPro::Files {

using THandle = std::intptr_t;
inline constexpr THandle kNoFile = -1;

int Open(const std::filesystem::path& path, bool truncate, THandle& handle, std::uint64_t& size);
int Write(THandle handle, std::string_view text, std::size_t& written);
int Close(THandle handle);
int Remove(const std::filesystem::path& path, bool& missing);
int Rename(const std::filesystem::path& from, const std::filesystem::path& to, bool& missing);
std::string ErrorMessage(int error);

std::string ToFileEncoding(std::string text);

std::int64_t CurrentThreadId();
long LocalOffset(std::time_t seconds);
void NameThisThread(const char* name);

} // namespace LoggerPro::Files
