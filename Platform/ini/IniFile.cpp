#include "IniFile.h"

#include "Text.h"
#include "TextEncoding.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

namespace Ini {
namespace {

std::string_view Trim(std::string_view s) { return Text::Trim(s, Text::kWhiteSpace); }

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string DecodeUtf16(std::string_view bytes, bool bigEndian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        units += static_cast<char16_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0);
    }
    return TextEncoding::Utf16ToUtf8(units);
}

std::optional<std::string> ReadFile(const std::string& fileName) {
    std::ifstream file(fileName, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return std::move(content).str();
}

} // namespace

std::string DecodeIniText(std::string_view raw) {
    if (StartsWith(raw, "\xFF\xFE")) return DecodeUtf16(raw.substr(2), false);
    if (StartsWith(raw, "\xFE\xFF")) return DecodeUtf16(raw.substr(2), true);
    if (StartsWith(raw, "\xEF\xBB\xBF")) raw.remove_prefix(3);
    if (TextEncoding::IsValidUtf8(raw)) return std::string(raw);
    return TextEncoding::Windows1252ToUtf8(raw);
}

std::optional<std::string> FindProfileString(std::string_view text, std::string_view section, std::string_view key) {
    section = Trim(section);
    key = Trim(key);
    enum class Where { BeforeSections, InOther, InWanted, PastWanted } where = Where::BeforeSections;
    while (!text.empty() && where != Where::PastWanted) {
        const auto end = text.find('\n');
        const std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            if (const auto close = line.rfind(']'); close != std::string_view::npos) {
                const bool wanted = Text::SameText(Trim(line.substr(1, close - 1)), section);
                // Only the first section of that name is searched.
                where = where == Where::InWanted ? Where::PastWanted : wanted ? Where::InWanted : Where::InOther;
                continue;
            }
        }
        if (where != Where::InWanted) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        if (!Text::SameText(Trim(line.substr(0, equals)), key)) continue;

        std::string_view value = Trim(line.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return std::string(Text::Utf8Prefix(value, kMaxValueLength, Text::TUtf8Unit::Utf16));
    }
    return std::nullopt;
}

std::optional<std::int32_t> ParseProfileInteger(std::string_view text) {
    unsigned base = 10;
    bool negative = false;
    if (StartsWith(text, "0x") || StartsWith(text, "0X")) {
        base = 16, text.remove_prefix(2);
    } else if (StartsWith(text, "$")) {
        base = 16, text.remove_prefix(1);
    } else if (StartsWith(text, "+") || StartsWith(text, "-")) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;

    // Magnitude limit: 2^31 - 1, or 2^31 for a negative decimal.
    const std::uint64_t limit = std::uint64_t{std::numeric_limits<std::int32_t>::max()} + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        magnitude = magnitude * base + digit;
        if (magnitude > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                              : static_cast<std::int64_t>(magnitude));
}

std::string GetPrivateProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                                    const std::string& fileName) {
    const auto raw = ReadFile(fileName);
    if (!raw) return std::string(defaultValue);
    auto value = FindProfileString(DecodeIniText(*raw), section, key);
    return value ? std::move(*value) : std::string(defaultValue);
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const {
    return ReadProfileString(section, key, defaultValue, FFileName);
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, std::int32_t defaultValue) const {
    return ParseProfileInteger(ReadString(section, key, "")).value_or(defaultValue);
}

} // namespace Ini
