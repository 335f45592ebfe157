// Fuzzes the INI reader on arbitrary file contents: decoding, lookup and integer parsing
// must never crash, and a value found must be UTF-8 of at most 2047 UTF-16 code units.
#include "IniFile.h"
#include "TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string text = Ini::DecodeIniText(raw);
    if (!TextEncoding::IsValidUtf8(text)) std::abort();
    for (const char* key : {"Port", "ServerUser", "ServerPassword", "PathInfo", "DataBaseName", "LogLevel"}) {
        if (const auto value = Ini::FindProfileString(text, "General", key)) {
            if (TextEncoding::Utf16Length(*value) > Ini::kMaxValueLength) std::abort();
            Ini::ParseProfileInteger(*value);
        }
    }
    Ini::ParseProfileInteger(raw);
    return 0;
}
