// The shared byte-level coding of the binary formats. Hand-written: a few lines over our own
// grammar, for which no library offers the strict reading (shortest varints only).
#include "FireDAC.Coding.h"

#include <bit>
#include <cstring>

#include "Text.h"

namespace FireDAC::Coding {

std::uint8_t* EncodeVarint(std::uint8_t* p, std::uint64_t value) noexcept {
    while (value >= 0x80) {
        *p++ = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(value);
    return p;
}

std::uint8_t* EncodeFixed64(std::uint8_t* p, std::uint64_t value) noexcept {
    for (int i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>(value >> (8 * i));
    return p;
}

std::uint64_t DecodeFixed64(const std::uint8_t* p) noexcept {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{p[i]} << (8 * i);
    return value;
}

std::uint8_t* EncodeInteger(std::uint8_t* p, std::int64_t value) noexcept {
    *p++ = TagInteger;
    return EncodeVarint(p, ZigZag(value));
}

std::uint8_t* EncodeReal(std::uint8_t* p, double value) noexcept {
    *p++ = TagReal;
    return EncodeFixed64(p, std::bit_cast<std::uint64_t>(value));
}

std::uint8_t* EncodeBytesHead(std::uint8_t* p, TValueTag tag, std::size_t size) noexcept {
    *p++ = tag;
    return EncodeVarint(p, size);
}

TValueTag TextTag(TTextRule rule, std::string_view text) noexcept {
    return rule == TTextRule::Utf8OrBytes && !::Text::IsValidUtf8(text) ? TagTextBytes : TagText;
}

std::uint8_t* EncodeValueHead(std::uint8_t* p, const TFDValue& value, TTextRule rule,
                              std::string_view& payload) noexcept {
    payload = {};
    switch (StorageClassOf(value)) {
    case TFDStorageClass::Null: *p++ = TagNull; return p;
    case TFDStorageClass::Integer: return EncodeInteger(p, std::get<std::int64_t>(value));
    case TFDStorageClass::Real: return EncodeReal(p, std::get<double>(value));
    case TFDStorageClass::Text:
        payload = std::get<std::string>(value);
        return EncodeBytesHead(p, TextTag(rule, payload), payload.size());
    case TFDStorageClass::Blob: {
        const TBytes& bytes = std::get<TBytes>(value);
        payload = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return EncodeBytesHead(p, TagBlob, payload.size());
    }
    }
    return p;
}

TDecodeError DecodeVarint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) noexcept {
    const std::uint8_t* start = p;
    value = 0;
    for (int shift = 0;; shift += 7) {
        if (p == end) return TDecodeError::Truncated;
        const std::uint8_t b = *p++;
        if (shift == 63 && b > 1) {
            p = start;
            return TDecodeError::VarintTooLong;
        }
        value |= std::uint64_t{b & 0x7Fu} << shift;
        if (!(b & 0x80)) {
            if (b == 0 && p - start > 1) { // a last group of 0 only pads the number
                p = start;
                return TDecodeError::VarintNotShortest;
            }
            return TDecodeError::None;
        }
    }
}

TDecodeError DecodeLength(const std::uint8_t*& p, const std::uint8_t* end, std::size_t& length) noexcept {
    std::uint64_t n = 0;
    if (const TDecodeError e = DecodeVarint(p, end, n); e != TDecodeError::None) return e;
    if (n > static_cast<std::uint64_t>(end - p)) return TDecodeError::Truncated;
    length = static_cast<std::size_t>(n);
    return TDecodeError::None;
}

TDecodeError DecodeValueInPlace(const std::uint8_t*& p, const std::uint8_t* end, TTextRule rule, TFDValue& value,
                                std::string_view& bytes, std::uint8_t& tag, const char*& what) noexcept {
    what = "a value tag";
    if (p == end) return TDecodeError::Truncated;
    const std::uint8_t* tagAt = p;
    tag = *p++;
    const auto take = [&](const char* name) {
        what = name;
        std::size_t n = 0;
        const TDecodeError e = DecodeLength(p, end, n);
        if (e == TDecodeError::None) {
            bytes = std::string_view(reinterpret_cast<const char*>(p), n);
            p += n;
        }
        return e;
    };
    switch (tag) {
    case TagNull: value = std::monostate{}; return TDecodeError::None;
    case TagInteger: {
        what = "an integer";
        std::uint64_t z = 0;
        const TDecodeError e = DecodeVarint(p, end, z);
        if (e == TDecodeError::None) value = UnZigZag(z);
        return e;
    }
    case TagReal:
        what = "a real";
        if (end - p < 8) return TDecodeError::Truncated;
        value = std::bit_cast<double>(DecodeFixed64(p));
        p += 8;
        return TDecodeError::None;
    case TagText: {
        if (const TDecodeError e = take("a text value"); e != TDecodeError::None) return e;
        if (rule != TTextRule::AnyBytes && !::Text::IsValidUtf8(bytes)) {
            p = reinterpret_cast<const std::uint8_t*>(bytes.data());
            return TDecodeError::BadUtf8;
        }
        return TDecodeError::None;
    }
    case TagBlob: return take("a blob");
    case TagTextBytes:
        if (rule != TTextRule::Utf8OrBytes) break;
        if (const TDecodeError e = take("a text value"); e != TDecodeError::None) return e;
        if (::Text::IsValidUtf8(bytes)) {
            p = tagAt;
            return TDecodeError::Utf8AsTextBytes;
        }
        return TDecodeError::None;
    default: break;
    }
    p = tagAt;
    what = "a value tag";
    return TDecodeError::UnknownTag;
}

TDecodeError DecodeValue(const std::uint8_t*& p, const std::uint8_t* end, TTextRule rule, TFDValue& value,
                         std::uint8_t& tag, const char*& what) {
    std::string_view bytes;
    const TDecodeError e = DecodeValueInPlace(p, end, rule, value, bytes, tag, what);
    if (e != TDecodeError::None) return e;
    if (tag == TagBlob)
        value = TBytes(bytes.begin(), bytes.end());
    else if (tag == TagText || tag == TagTextBytes)
        value = std::string(bytes);
    return TDecodeError::None;
}

} // namespace FireDAC::Coding
