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
//   ServiceCredentialName(name) names that credential for messages that tell a person where to
//   provide it ("the systemd credential <name>" on Linux).
// - SharedDocumentsVariable: the environment variable that moves the shared documents folder
//   ("QUARN_COMMON_DOCUMENTS" on Linux), nullptr where there is none (Windows);
//   SharedDocumentsDefault: the folder without it ("/var/lib"; Windows: the system's, "").
// - PlatformName: the platform the program was built for, "linux" or "windows".
// - TEchoOff: echo off on the standard input's terminal (or console) for its lifetime;
//   nothing happens when the standard input is no terminal. On POSIX, SIGINT, SIGTERM, SIGHUP
//   and SIGQUIT restore the terminal before they end the process while echo is off.
//   IsTerminal(0|1|2) tells whether standard input, output or error is a terminal (console).
// - PromptHidden: writes prompt on the controlling terminal (POSIX /dev/tty, Windows the
//   console CONIN$/CONOUT$, so it works while standard input carries data), reads one line
//   there with echo off (the terminal restored on every path, as TEchoOff), then ends the line
//   the user could not see. Returns the line without its line end; nullopt when the process
//   has no terminal. TerminalName names that terminal for messages ("terminal", "console").
// - RaiseDescriptorLimit: raises the process's soft limit of open descriptors to its hard
//   limit (Linux RLIMIT_NOFILE; an unlimited hard limit counts as 1048576) and returns the
//   soft limit in force afterwards; 0 where there is no such limit on sockets (Windows).
//   Never throws: when the limit cannot be raised the one in force is returned.
// - Any thread may call these functions; TEchoOff belongs to the thread that made it, and one
//   at a time per process.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace System {

std::string ProgramPath();
std::size_t RaiseDescriptorLimit();
std::string SharedDocumentsFolder();
// The system's folder for the settings file, looked in after the program's own folder and
// before the maker's folder: Linux $QUARN_SETTINGS_FOLDER when set, else /etc/quarnhub;
// Windows "" (none). Never throws.
std::string SettingsFolder();

extern const char* const PlatformName;

extern const char PathDelimiter;
std::string JoinPath(std::string left, std::string_view right);

std::optional<std::string> ServiceCredential(std::string_view service, std::string_view name);
std::string ServiceCredentialName(std::string_view name);
extern const char* const SharedDocumentsVariable;
extern const char* const SharedDocumentsDefault;

bool IsTerminal(int stream);

// Makes what was written to a file, or the entries of a folder, durable (fsync; on Windows
// FlushFileBuffers for a file, nothing for a folder). Throws std::system_error.
void FlushToDisk(const std::string& path);

// Asks the system to back the memory [data, data + size), which the caller owns and has not
// touched yet, with large pages where it can (Linux: transparent huge pages, MADV_HUGEPAGE
// on the whole 2 MiB pages inside the range; nothing on Windows). For a buffer of many MiB
// filled at once: each of its 4 KiB pages would otherwise cost a page fault (on a virtual
// machine a 200 MiB buffer took over a second of faults, with large pages a tenth of that).
// Only advice: never fails, never changes what the memory holds.
void AdviseLargePages(void* data, std::size_t size) noexcept;

// Files and folders the process makes are for its user and group alone, whatever the umask
// it was started with: POSIX adds 027 to the umask (files 0640, folders 0750 at most);
// Windows: nothing (folders inherit their parent's access list). Call once, early in main.
void RestrictNewFileModes() noexcept;

// Why the running user cannot write the database file (or make its journal beside it), with
// the command that mends it, e.g. "the user quarnhub cannot write /var/lib/MQ2V/Data/x.sdb
// (Permission denied): as root, run chown quarnhub:quarnhub /var/lib/MQ2V/Data/x.sdb"; "" when
// it can, or when the file does not exist yet (POSIX). Windows: always "" (the service runs as
// the local system account). Never throws.
std::string DatabaseWriteProblem(const std::string& file);

// Memory straight from the system (Linux mmap, Windows VirtualAlloc), zeroed, given back to it
// by FreePages at once: for a large buffer used briefly by many threads in turn, which the heap
// would keep (per thread) after it is freed. Null when the system refuses. FreePages takes
// what AllocatePages gave, with the same size; any thread.
void* AllocatePages(std::size_t size) noexcept;
void FreePages(void* data, std::size_t size) noexcept;

class TEchoOff {
public:
    TEchoOff();
    ~TEchoOff();
    TEchoOff(const TEchoOff&) = delete;
    TEchoOff& operator=(const TEchoOff&) = delete;

    struct TState; // the terminal and its settings before (the platform's own)

private:
    std::unique_ptr<TState> FState;
};

std::optional<std::string> PromptHidden(std::string_view prompt);
extern const char* const TerminalName;

} // namespace System
