// The password prompt on a Windows console (CONIN$/CONOUT$), with echo off.
#include "Password.h"

#include <windows.h>

#include "Error.h"

namespace Quarnctl {

std::string PromptPassword(const std::string& prompt) {
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE)
        throw Error(ExitCode::Usage, "no password: set QUARN_PASSWORD, use --password-file, or run quarnctl on a "
                                     "console to be asked");
    const HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD saved = 0;
    const bool quiet = GetConsoleMode(input, &saved) &&
                       SetConsoleMode(input, (saved | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    DWORD n = 0;
    if (output != INVALID_HANDLE_VALUE) WriteConsoleA(output, prompt.data(), static_cast<DWORD>(prompt.size()), &n, nullptr);
    std::wstring line;
    wchar_t c;
    while (ReadConsoleW(input, &c, 1, &n, nullptr) && n == 1 && c != L'\n') line.push_back(c);
    if (quiet) SetConsoleMode(input, saved);
    if (output != INVALID_HANDLE_VALUE) {
        WriteConsoleA(output, "\r\n", 2, &n, nullptr);
        CloseHandle(output);
    }
    CloseHandle(input);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    std::string password;
    if (!line.empty()) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0,
                                             nullptr, nullptr);
        password.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), password.data(), size, nullptr,
                            nullptr);
    }
    SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
    return password;
}

} // namespace Quarnctl
