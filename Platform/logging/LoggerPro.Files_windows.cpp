#include "LoggerPro.Files.h"

#include "SystemWindows.h"

#include <windows.h>

namespace LoggerPro::Files {

int Open(const std::filesystem::path& path, bool truncate, THandle& handle, std::uint64_t& size) {
    // Others may read the file while it is open, but not write, rename or delete it.
    const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                    truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(file, &length)) {
        const int error = static_cast<int>(GetLastError());
        CloseHandle(file);
        return error;
    }
    handle = reinterpret_cast<THandle>(file);
    size = static_cast<std::uint64_t>(length.QuadPart);
    return 0;
}

int Write(THandle handle, std::string_view text, std::size_t& written) {
    const DWORD chunk = text.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(text.size());
    DWORD done = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle), text.data(), chunk, &done, nullptr)) {
        return static_cast<int>(GetLastError());
    }
    written = done;
    return 0;
}

int Close(THandle handle) {
    return CloseHandle(reinterpret_cast<HANDLE>(handle)) ? 0 : static_cast<int>(GetLastError());
}

int Remove(const std::filesystem::path& path, bool& missing) {
    missing = false;
    if (DeleteFileW(path.c_str())) return 0;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        missing = true;
        return 0;
    }
    return static_cast<int>(error);
}

int Rename(const std::filesystem::path& from, const std::filesystem::path& to, bool& missing) {
    missing = false;
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        missing = true;
        return 0;
    }
    return static_cast<int>(error);
}

std::string ErrorMessage(int error) { return std::system_category().message(error); }

std::string ToFileEncoding(std::string text) {
    if (text.empty()) return text;
    const std::wstring utf16 = System::Wide(text);
    const int wide = static_cast<int>(utf16.size());
    // No default character given: the code page's own is used for what it cannot represent.
    const int n = WideCharToMultiByte(CP_ACP, 0, utf16.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, utf16.data(), wide, ansi.data(), n, nullptr, nullptr);
    return ansi;
}

std::int64_t CurrentThreadId() { return static_cast<std::int64_t>(GetCurrentThreadId()); }

long LocalOffset(std::time_t seconds) {
    std::tm local{};
    std::tm utc{};
    if (localtime_s(&local, &seconds) != 0 || gmtime_s(&utc, &seconds) != 0) return 0;
    utc.tm_isdst = local.tm_isdst;
    return static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
}

void NameThisThread(const char*) {}

} // namespace LoggerPro::Files
