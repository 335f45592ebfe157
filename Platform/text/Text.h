// Text: the small text helpers every layer needs, in one place: UTF-8 checking, repair and cutting,
// ASCII case-insensitive comparison, blank trimming and Base64.
//
// Contract:
// - Plain functions over byte strings: no state, no locale, callable from any thread at once.
// - Nothing here owns or keeps what it is given; results are new strings or views into the
//   caller's text (the views live as long as that text).
// - UTF-8 is strict: no overlong forms, no surrogate code points, nothing above U+10FFFF, no
//   cut-off sequences. Case folding is ASCII only ("A"-"Z"), as SQLite and HTTP fold names.
// - Nothing throws but std::bad_alloc; malformed input is reported in the result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Text {

// ---- UTF-8 --------------------------------------------------------------------------------

// True when text is valid UTF-8. Runs of ASCII are checked eight bytes at a time.
bool IsValidUtf8(std::string_view text) noexcept;

// Length of the valid UTF-8 sequence starting at text[at] (1 for ASCII), or 0 when the bytes
// there start none. at must be below text.size().
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) noexcept;

// text with every byte that starts no valid UTF-8 sequence replaced by replacement.
std::string ReplaceInvalidUtf8(std::string_view text, std::string_view replacement);

// What a length limit counts when UTF-8 text is cut.
enum class TUtf8Unit {
    Byte,
    CodePoint,
    Utf16, // UTF-16 code units: two for a character above U+FFFF (a four-byte sequence)
};

// The longest start of text that holds at most limit units and ends at a character boundary:
// the cut never leaves a continuation byte (10xxxxxx) first in the rest. Meant for valid UTF-8;
// on other bytes every byte but a continuation byte counts as the start of a character.
std::string_view Utf8Prefix(std::string_view text, std::size_t limit, TUtf8Unit unit) noexcept;

// The number of characters of valid UTF-8 (bytes other than continuation bytes).
std::size_t CodePointCount(std::string_view text) noexcept;

// ---- ASCII case-insensitive comparison ----------------------------------------------------

constexpr char LowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(std::string_view a, std::string_view b) noexcept;
bool StartsWithText(std::string_view text, std::string_view prefix) noexcept;
bool ContainsText(std::string_view haystack, std::string_view needle) noexcept;

// ---- Trimming -----------------------------------------------------------------------------

inline constexpr std::string_view kSpaceTab = " \t";         // blanks of HTTP header values
inline constexpr std::string_view kWhiteSpace = " \t\r\v\f"; // blanks of a settings-file line

// text without leading and trailing characters from blanks.
std::string_view Trim(std::string_view text, std::string_view blanks = kSpaceTab) noexcept;

// ---- Base64 (RFC 4648 alphabet with "=" padding) -------------------------------------------

inline constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsBase64Char(char c) noexcept; // one of kBase64Alphabet (not "=")

// One line, padded, no line breaks.
std::string Base64Encode(std::string_view bytes);

// Why strict reading refused a text.
struct TBase64Fault {
    enum class TKind {
        BadCharacter,     // a character outside the alphabet, "=" and the line breaks
        Truncated,        // not a whole number of four-character groups
        MisplacedPadding, // "=" other than as the last one or two characters
    };
    TKind Kind = TKind::BadCharacter;
    std::size_t Offset = 0;     // BadCharacter: where the character stands in the text
    std::size_t Characters = 0; // Truncated: the Base64 characters counted (line breaks not)
};

// Strict reading, the one of the system: line breaks (CR, LF) are skipped anywhere; otherwise
// only the alphabet, a whole number of four-character groups, and "=" only as the last one or
// two characters. nullopt for anything else, with the reason in *fault when given (checked in
// this order: characters, length, padding). Decodes in pieces: no cleaned copy of the text is
// held beside the bytes. (The password cipher keeps its own lenient reader: see CryptoLib.)
std::optional<std::string> Base64Decode(std::string_view text, TBase64Fault* fault = nullptr);

} // namespace Text
