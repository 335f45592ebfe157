/*
 * Answers a lookup through the Windows profile API, converting the UTF-8 arguments to wide strings
 * and the result back.
 */
#include "IniFile.h"

#include "SystemWindows.h"

#include <windows.h>

#include <array>

namespace Ini {

std::string ReadProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                              const std::string& fileName) {
    const std::wstring wideSection = System::Wide(section);
    const std::wstring wideKey = System::Wide(key);
    const std::wstring wideDefault = System::Wide(defaultValue);
    const std::wstring wideFile = System::Wide(fileName);
    // The extra element holds the terminating null, which n does not count, so the view below ends
    // with the value.
    std::array<wchar_t, kMaxValueLength + 1> buffer{};
    const DWORD n = GetPrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), wideDefault.c_str(), buffer.data(),
                                             static_cast<DWORD>(buffer.size()), wideFile.c_str());
    return System::Narrow(std::wstring_view(buffer.data(), n));
}

} // namespace Ini
