// FireDAC.Coding: the byte-level coding that every binary format of this layer shares -- the
// storage of data sets and deltas (FireDAC.Storage) and the change history's batches
// (RESTServerManager/ChangeHistory) -- so that both write and accept exactly the same forms
// (docs/wire-format.md gives the grammar of both).
//
//   varint   unsigned LEB128: 7 bits per byte, least significant group first, the high bit set
//            on every byte but the last; at most 10 bytes; only its shortest form is accepted
//   zigzag   a signed integer as a varint: 0, -1, 1, -2, ... as 0, 1, 2, 3, ...
//   fixed64  8 bytes, least significant first
//   value    a tag byte, then what the tag says: 00 NULL; 01 zigzag INTEGER; 02 fixed64 REAL
//            (IEEE 754 bits); 03 length + bytes TEXT; 04 length + bytes BLOB; 05 length + bytes
//            TEXT that is not well-formed UTF-8 (where the format's text rule allows it)
//
// Contract
// - Encoders write into room the caller provides (at most MaxVarintBytes / MaxValueHeadBytes)
//   and return the end of what they wrote; the payload of a TEXT or BLOB (its bytes) is the
//   caller's to append, so a streaming writer can hand large values on without a copy.
// - Decoders read from [p, end) and advance p past what they read. They never read past end
//   and never allocate more than the input holds. On failure they return the kind of damage
//   and leave p where the damage starts (the tag of a bad tag, the first byte of a bad varint,
//   the place where the input ran out), with `what` naming what was being read; the caller
//   words the message. They do not throw (but std::bad_alloc).
// - No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FireDAC.Model.h"

namespace FireDAC::Coding {

enum TValueTag : std::uint8_t {
    TagNull = 0,
    TagInteger = 1,
    TagReal = 2,
    TagText = 3,
    TagBlob = 4,
    TagTextBytes = 5 // a TEXT value whose bytes are not well-formed UTF-8
};

inline constexpr std::size_t MaxVarintBytes = 10;
inline constexpr std::size_t MaxValueHeadBytes = 1 + MaxVarintBytes;

constexpr std::uint64_t ZigZag(std::int64_t v) noexcept {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int64_t UnZigZag(std::uint64_t v) noexcept {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

std::uint8_t* EncodeVarint(std::uint8_t* p, std::uint64_t value) noexcept;
std::uint8_t* EncodeFixed64(std::uint8_t* p, std::uint64_t value) noexcept;
std::uint64_t DecodeFixed64(const std::uint8_t* p) noexcept;

// How a format stores TEXT.
enum class TTextRule {
    Utf8Only,    // 03 must hold well-formed UTF-8; 05 is an unknown tag
    Utf8OrBytes, // 03 for well-formed UTF-8, 05 for any other bytes (never UTF-8)
    AnyBytes     // 03 holds the bytes as they are, UTF-8 or not; 05 is an unknown tag
};

// The pieces of a value: a whole INTEGER or REAL (tag and number), the tag and length that
// precede the bytes of a TEXT or BLOB, and the tag a text takes under a rule.
std::uint8_t* EncodeInteger(std::uint8_t* p, std::int64_t value) noexcept;
std::uint8_t* EncodeReal(std::uint8_t* p, double value) noexcept;
std::uint8_t* EncodeBytesHead(std::uint8_t* p, TValueTag tag, std::size_t size) noexcept;
TValueTag TextTag(TTextRule rule, std::string_view text) noexcept;

// The tag and head of a value: for NULL, INTEGER and REAL the whole value; for TEXT and BLOB
// the tag and length, with payload set to the bytes the caller appends after it.
std::uint8_t* EncodeValueHead(std::uint8_t* p, const TFDValue& value, TTextRule rule,
                              std::string_view& payload) noexcept;

enum class TDecodeError {
    None,
    Truncated,     // the input ends inside the item, or a length points past its end
    VarintTooLong, // more than 64 bits
    VarintNotShortest,
    UnknownTag,
    BadUtf8,        // 03 under Utf8Only / Utf8OrBytes whose bytes are not well-formed UTF-8
    Utf8AsTextBytes // 05 whose bytes are well-formed UTF-8 (they belong under 03)
};

TDecodeError DecodeVarint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) noexcept;

// A length: a varint that the rest of the input can hold.
TDecodeError DecodeLength(const std::uint8_t*& p, const std::uint8_t* end, std::size_t& length) noexcept;

// One value. tag receives the tag read (also on failure, when one was read).
TDecodeError DecodeValue(const std::uint8_t*& p, const std::uint8_t* end, TTextRule rule, TFDValue& value,
                         std::uint8_t& tag, const char*& what);

// The same, with the same checks, but a TEXT or BLOB is not copied: bytes receives where its
// bytes lie in the input (tag tells which it is) and value is left as it was; NULL, INTEGER
// and REAL go to value. For a reader that hands a large value on without a copy.
TDecodeError DecodeValueInPlace(const std::uint8_t*& p, const std::uint8_t* end, TTextRule rule, TFDValue& value,
                                std::string_view& bytes, std::uint8_t& tag, const char*& what) noexcept;

} // namespace FireDAC::Coding
