// System: what the program needs to know about the machine it runs on, one file per platform
// behind this header (System_posix.cpp, System_windows.cpp).
//
// Contract
// - Texts are UTF-8 on every platform; the Windows form converts to and from UTF-16 at the
//   system calls.
// - ProgramPath: the full path of the running program file (Linux /proc/self/exe, Windows
//   GetModuleFileNameW); throws std::system_error when the system cannot tell.
// - SharedDocumentsFolder: the machine's shared documents folder (all users). Linux:
//   $QUARN_COMMON_DOCUMENTS when set (even when empty), else /var/lib. Windows:
//   SHGetFolderPathW(CSIDL_COMMON_DOCUMENTS) with the folder's current path; empty when the
//   call fails. Never throws.
// - PathDelimiter and JoinPath: "/" on Linux, "\" on Windows; JoinPath inserts one delimiter
//   only where the left part does not already end with one.
// - ServiceCredential(service, name): a secret stored for the service when it was installed.
//   Linux: the systemd credential file $CREDENTIALS_DIRECTORY/<name> (one trailing newline
//   removed). Windows: the value <name> of the registry key
//   HKLM\SYSTEM\CurrentControlSet\Services\<service>\Parameters (readable by the local system
//   account and administrators only), protected for the machine with DPAPI. nullopt when
//   there is none or it cannot be read or unprotected. Never log or show the result.
// - TEchoOff: echo off on the standard input's terminal (or console) for its lifetime;
//   nothing happens when the standard input is no terminal. IsTerminal(0|1|2) tells whether
//   standard input, output or error is a terminal (console).
// - Any thread may call these functions; TEchoOff belongs to the thread that made it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace System {

std::string ProgramPath();
std::string SharedDocumentsFolder();

extern const char PathDelimiter;
std::string JoinPath(std::string left, std::string_view right);

std::optional<std::string> ServiceCredential(std::string_view service, std::string_view name);

bool IsTerminal(int stream);

// Makes what was written to a file, or the entries of a folder, durable (fsync; on Windows
// FlushFileBuffers for a file, nothing for a folder). Throws std::system_error.
void FlushToDisk(const std::string& path);

class TEchoOff {
public:
    TEchoOff();
    ~TEchoOff();
    TEchoOff(const TEchoOff&) = delete;
    TEchoOff& operator=(const TEchoOff&) = delete;

private:
    unsigned long FSaved[16] = {}; // the terminal's settings before (platform's own layout)
    bool FActive = false;
};

} // namespace System
