#include "Values.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <locale.h>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "CodePointWidth.h"
#include "Error.h"
#include "Text.h"

namespace Quarnctl {

namespace {

constexpr char32_t kBadByte = 0xFFFFFFFF;

// Decodes one code point at text[i], advancing i; kBadByte (consuming one byte) when the bytes
// are not well-formed UTF-8 (text another program stored in some other encoding).
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    const std::size_t length = Text::Utf8SequenceLength(text, i);
    if (length == 0) {
        ++i;
        return kBadByte;
    }
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    return c;
}

// Characters a reader cannot tell from a blank or from nothing at all.
bool IsInvisible(char32_t c) {
    return c == 0xA0 || c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x180E ||
           (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) ||
           c == 0x3000 || c == 0x3164 || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB);
}

bool NeedsQuotes(std::string_view shown) {
    if (shown.empty() || shown == "NULL" || shown.front() == '\'' || shown.front() == ' ' || shown.back() == ' ')
        return true;
    return shown.size() >= 2 && (shown[0] == 'x' || shown[0] == 'X') && shown[1] == '\'';
}

template <class Bytes>
std::string Hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2 + 3);
    out += "x'";
    for (const auto c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    out += '\'';
    return out;
}

bool IsUtf8(std::string_view text) { return ::Text::IsValidUtf8(text); }

const char* NonFiniteName(double value) {
    if (std::isnan(value)) return "nan";
    return value > 0 ? "inf" : "-inf";
}

} // namespace

std::string EscapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = NextCodePoint(text, i);
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
        }
        if (c == kBadByte) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
        } else if (c < 0x80 && CodePointWidth(c) < 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (c >= 0x80 && (IsInvisible(c) || CodePointWidth(c) < 0)) {
            out += fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(c));
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

bool IsTextBytes(const FireDAC::TFDValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    return text && !IsUtf8(*text);
}

std::string TextBytesLiteral(std::string_view text) { return "CAST(" + Hex(text) + " AS TEXT)"; }

std::string RealText(double value) {
    if (!std::isfinite(value)) return NonFiniteName(value);
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string CellText(const FireDAC::TFDValue& value) {
    using FireDAC::TFDStorageClass;
    switch (FireDAC::StorageClassOf(value)) {
    case TFDStorageClass::Null: return "NULL";
    case TFDStorageClass::Integer: return std::to_string(std::get<std::int64_t>(value));
    case TFDStorageClass::Real: return RealText(std::get<double>(value));
    case TFDStorageClass::Blob: return Hex(std::get<FireDAC::TBytes>(value));
    case TFDStorageClass::Text: break;
    }
    std::string shown = EscapeText(std::get<std::string>(value));
    if (!NeedsQuotes(shown)) return shown;
    std::string quoted = "'";
    for (char c : shown) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = NextCodePoint(text, i);
        const int w = c == kBadByte ? 1 : CodePointWidth(c);
        if (w > 0) width += static_cast<std::size_t>(w);
    }
    return width;
}

boost::json::value ToJson(const FireDAC::TFDValue& value) {
    using FireDAC::TFDStorageClass;
    switch (FireDAC::StorageClassOf(value)) {
    case TFDStorageClass::Null: return nullptr;
    case TFDStorageClass::Integer: return std::get<std::int64_t>(value);
    case TFDStorageClass::Real: {
        const double d = std::get<double>(value);
        if (std::isfinite(d)) return d;
        return boost::json::object{{"$real", NonFiniteName(d)}};
    }
    case TFDStorageClass::Text: {
        const std::string& text = std::get<std::string>(value);
        if (IsUtf8(text)) return boost::json::string(text);
        return boost::json::object{{"$text", ::Text::Base64Encode(text)}};
    }
    case TFDStorageClass::Blob: {
        const auto& bytes = std::get<FireDAC::TBytes>(value);
        return boost::json::object{
            {"$blob", Text::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))}};
    }
    }
    return nullptr;
}

std::string JsonText(const FireDAC::TFDValue& value) {
    if (const double* d = std::get_if<double>(&value); d && std::isfinite(*d)) return RealText(*d);
    return boost::json::serialize(ToJson(value));
}

std::string JsonObjectText(const std::vector<std::pair<std::string_view, const FireDAC::TFDValue*>>& members) {
    std::string out = "{";
    for (const auto& [name, value] : members) {
        if (out.size() > 1) out += ',';
        out += boost::json::serialize(boost::json::string_view(name.data(), name.size()));
        out += ':';
        out += JsonText(*value);
    }
    return out + "}";
}

FireDAC::TFDValue FromJson(const boost::json::value& json, std::string_view where) {
    switch (json.kind()) {
    case boost::json::kind::null: return std::monostate{};
    case boost::json::kind::bool_: return std::int64_t{json.get_bool() ? 1 : 0};
    case boost::json::kind::int64: return json.get_int64();
    case boost::json::kind::uint64:
        if (json.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw Error(ExitCode::Usage,
                        fmt::format("{}: {} does not fit in a 64-bit integer", where, json.get_uint64()));
        return static_cast<std::int64_t>(json.get_uint64());
    case boost::json::kind::double_: return json.get_double();
    case boost::json::kind::string: return std::string(json.get_string());
    case boost::json::kind::array: throw Error(ExitCode::Usage, fmt::format("{}: a value cannot be an array", where));
    case boost::json::kind::object: break;
    }
    const boost::json::object& object = json.get_object();
    if (object.size() == 1 && object.contains("$blob") && object.at("$blob").is_string()) {
        const std::optional<std::string> bytes = Text::Base64Decode(object.at("$blob").get_string());
        if (!bytes) throw Error(ExitCode::Usage, fmt::format("{}: \"$blob\" is not Base64", where));
        return FireDAC::TBytes(bytes->begin(), bytes->end());
    }
    if (object.size() == 1 && object.contains("$text") && object.at("$text").is_string()) {
        std::optional<std::string> text = ::Text::Base64Decode(std::string_view(object.at("$text").get_string()));
        if (!text) throw Error(ExitCode::Usage, fmt::format("{}: \"$text\" is not Base64", where));
        return std::move(*text);
    }
    if (object.size() == 1 && object.contains("$real") && object.at("$real").is_string()) {
        const std::string_view name = object.at("$real").get_string();
        if (name == "inf") return std::numeric_limits<double>::infinity();
        if (name == "-inf") return -std::numeric_limits<double>::infinity();
        if (name == "nan") return std::numeric_limits<double>::quiet_NaN();
    }
    throw Error(ExitCode::Usage, fmt::format("{}: an object value must be {{\"$blob\":\"<base64>\"}}, "
                                             "{{\"$text\":\"<base64>\"}} or {{\"$real\":\"inf\"|\"-inf\"|\"nan\"}}",
                                             where));
}

} // namespace Quarnctl
