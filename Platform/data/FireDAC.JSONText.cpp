// Values and names as JSON text (the history's and the conflict report's values).
#include "FireDAC.JSONText.h"

#include <array>
#include <cmath>
#include <iterator>

#include <fmt/compile.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "FireDAC.Model.h"
#include "Text.h"

namespace FireDAC {

namespace {

// Hand-written: Boost.JSON only serializes into a new string, once per value, and this runs
// for every value of every entry a history read gives. Runs that need no escape are copied
// whole.
constexpr std::array<bool, 256> NeedsEscape = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    table['"'] = table['\\'] = true;
    return table;
}();

void AppendIntegerJSON(std::string& out, std::int64_t v) {
    const fmt::format_int text(v);
    out.append(text.data(), text.size());
}

// A REAL in its shortest form that reads back exactly, always marked as REAL.
void AppendRealJSON(std::string& out, double d) {
    if (std::isnan(d)) {
        out += R"({"$real":"nan"})";
        return;
    }
    if (std::isinf(d)) {
        out += d > 0 ? R"({"$real":"inf"})" : R"({"$real":"-inf"})";
        return;
    }
    char buffer[40];
    const std::string_view text(buffer,
                                static_cast<std::size_t>(fmt::format_to(buffer, FMT_COMPILE("{}"), d) - buffer));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Text as JSON: a string when it is well-formed UTF-8, else {"$text":"<Base64 of its bytes>"},
// so that what the service writes is always valid JSON and keeps every byte.
void AppendTextJSON(std::string& out, std::string_view text) {
    if (::Text::IsValidUtf8(text))
        JSONText::AppendString(out, text);
    else
        JSONText::AppendBytes(out, "$text", text.data(), text.size());
}

} // namespace

void JSONText::AppendString(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t run = 0; // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!NeedsEscape[static_cast<unsigned char>(c)]) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void JSONText::AppendBytes(std::string& out, const char* member, const void* data, std::size_t size) {
    out += R"({")";
    out += member;
    out += R"(":")";
    const std::size_t at = out.size();
    out.resize(at + 4 * ((size + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                  static_cast<const unsigned char*>(data), static_cast<int>(size));
    out.resize(at + static_cast<std::size_t>(n));
    out += "\"}";
}

void AppendValueJSON(std::string& out, const TFDValue& value) {
    switch (StorageClassOf(value)) {
    case TFDStorageClass::Null: out += "null"; return;
    case TFDStorageClass::Integer: AppendIntegerJSON(out, std::get<std::int64_t>(value)); return;
    case TFDStorageClass::Real: AppendRealJSON(out, std::get<double>(value)); return;
    case TFDStorageClass::Text: AppendTextJSON(out, std::get<std::string>(value)); return;
    case TFDStorageClass::Blob: {
        const TBytes& b = std::get<TBytes>(value);
        JSONText::AppendBytes(out, "$blob", b.data(), b.size());
        return;
    }
    }
}

std::string ValueJSON(const TFDValue& value) {
    std::string out;
    AppendValueJSON(out, value);
    return out;
}

} // namespace FireDAC
