#include "System.h"
#include "SystemWindows.h"

#include <windows.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <cstring>
#include <system_error>
#include <vector>

namespace System {

const char* const PlatformName = "windows";
const char PathDelimiter = '\\';

std::wstring Wide(std::string_view utf8) {
    // A length of zero is an error to MultiByteToWideChar, so empty text is answered here.
    // Otherwise the first call measures and the second fills; as the length is passed explicitly,
    // n counts no terminator.
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), result.data(), n);
    return result;
}

std::string Narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), result.data(), n, nullptr, nullptr);
    return result;
}

std::string ErrorText(unsigned long error) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 ? Narrow(std::wstring_view(buffer, n)) : "error " + std::to_string(error);
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string ProgramPath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "Cannot determine the program path");
        }
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves
        // it whole. The buffer then doubles, from 260 to 520 to 1040 characters, until it fits.
        if (n < buffer.size()) return Narrow(std::wstring_view(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string SharedDocumentsFolder() {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
    return Narrow(path);
}

std::optional<std::string> ServiceCredential(std::string_view service, std::string_view name) {
    const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + Wide(service) + L"\\Parameters";
    const std::wstring value = Wide(name);
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), RRF_RT_REG_BINARY, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size == 0) {
        return std::nullopt;
    }
    std::vector<BYTE> blob(size);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), RRF_RT_REG_BINARY, nullptr, blob.data(), &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    DATA_BLOB in{size, blob.data()};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return std::nullopt;
    }
    std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

std::string ServiceCredentialName(std::string_view name) {
    return "the credential " + std::string(name) + " that /INSTALL stores for the service";
}

std::string SettingsFolder() { return {}; }

const char* const SharedDocumentsVariable = nullptr;
const char* const SharedDocumentsDefault = "";

std::size_t RaiseDescriptorLimit() { return 0; } // sockets are not bounded per process

bool IsTerminal(int stream) {
    const DWORD which = stream == 0 ? STD_INPUT_HANDLE : stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    DWORD mode = 0;
    // GetConsoleMode succeeds only on console handles, so a stream redirected to a file or pipe
    // gives false. Any stream number but 0 and 1 is taken as standard error.
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

const char* const TerminalName = "console";

// Echo off on one console input, whole lines read.
struct TEchoOff::TState {
    explicit TState(HANDLE console) : input(console) {
        if (!GetConsoleMode(input, &saved)) return;
        // Line input is forced on because echo may only be enabled together with it and because
        // reads should wait for Enter, with editing keys handled by the console.
        active = SetConsoleMode(input, (saved | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    }
    ~TState() {
        // Without active the mode was never changed, as with redirected input, and there is
        // nothing to restore.
        if (active) SetConsoleMode(input, saved);
    }
    TState(const TState&) = delete;
    TState& operator=(const TState&) = delete;

    // Borrowed, not closed here; PromptHidden closes its own handle after the TState has restored
    // the mode.
    HANDLE input;
    DWORD saved = 0;
    bool active = false;
};

TEchoOff::TEchoOff() : FState(std::make_unique<TState>(GetStdHandle(STD_INPUT_HANDLE))) {}

TEchoOff::~TEchoOff() = default;

std::optional<std::string> PromptHidden(std::string_view prompt) {
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return std::nullopt;
    const HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    std::wstring line;
    {
        TEchoOff::TState quiet(input);
        DWORD n = 0;
        // Only the input is essential: without an output handle the prompt is left out and the
        // line is still read.
        if (output != INVALID_HANDLE_VALUE) {
            const std::wstring text = Wide(prompt);
            WriteConsoleW(output, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
        }
        wchar_t c;
        while (ReadConsoleW(input, &c, 1, &n, nullptr) && n == 1 && c != L'\n') line.push_back(c);
    }
    if (output != INVALID_HANDLE_VALUE) {
        DWORD n = 0;
        WriteConsoleW(output, L"\r\n", 2, &n, nullptr);
        CloseHandle(output);
    }
    CloseHandle(input);
    // Enter arrives as "\r\n"; the loop stopped at the "\n", so the "\r" is still at the end.
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    std::string result = Narrow(line);
    // Clears the UTF-16 text of what was typed; the UTF-8 result remains for the caller to handle.
    SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
    return result;
}

void FlushToDisk(const std::string& path) {
    const std::wstring wide = Wide(path);
    if (::GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_DIRECTORY) return; // folders: nothing to flush
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "cannot open " + path);
    const BOOL ok = ::FlushFileBuffers(file);
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (!ok) throw std::system_error(static_cast<int>(error), std::system_category(), "cannot flush " + path);
}

void* AllocatePages(std::size_t size) noexcept {
    return ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void FreePages(void* data, std::size_t) noexcept {
    if (data != nullptr) ::VirtualFree(data, 0, MEM_RELEASE);
}

void AdviseLargePages(void*, std::size_t) noexcept {} // large pages need a privilege the service lacks

void RestrictNewFileModes() noexcept {}

std::string DatabaseWriteProblem(const std::string&) { return {}; }

} // namespace System
