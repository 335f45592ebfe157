#include "IniFile.h"

#include "TextEncoding.h"

#include <windows.h>

#include <array>

namespace Ini {

namespace {

std::wstring Wide(std::string_view utf8) {
    const std::u16string units = TextEncoding::Utf8ToUtf16(utf8);
    return std::wstring(units.begin(), units.end());
}

} // namespace

std::string ReadProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                              const std::string& fileName) {
    const std::wstring wideSection = Wide(section);
    const std::wstring wideKey = Wide(key);
    const std::wstring wideDefault = Wide(defaultValue);
    const std::wstring wideFile = Wide(fileName);
    std::array<wchar_t, kMaxValueLength + 1> buffer{};
    const DWORD n = GetPrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), wideDefault.c_str(), buffer.data(),
                                             static_cast<DWORD>(buffer.size()), wideFile.c_str());
    return TextEncoding::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), n));
}

} // namespace Ini
