// TextEncoding: conversions between UTF-8, UTF-16 and Windows-1252 (the ANSI code page of
// the machines the settings files come from).
//
// Contract
// - Pure functions of their arguments; any thread may call them.
// - UTF-8 is strict: no overlong forms, no surrogate code points, nothing above U+10FFFF.
//   Functions that take UTF-8 throw EEncodingError on input that is not valid UTF-8; the
//   message names the byte offset, never the text.
// - Functions that produce UTF-8 from other encodings never fail: a lone UTF-16 surrogate
//   becomes U+FFFD.
// - Hand-written: the standard library's converters are deprecated and iconv's Windows-1252
//   table rejects the five bytes the code page leaves undefined, which Windows maps to the
//   C1 controls of the same value.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "Text.h"

namespace TextEncoding {

class EEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Text::IsValidUtf8; // the strict check of the text helpers

// Throws EEncodingError unless text is valid UTF-8; `what` names the text in the message.
void RequireUtf8(std::string_view text, std::string_view what);

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Number of UTF-16 code units of valid UTF-8 text.
std::size_t Utf16Length(std::string_view utf8);

// Bytes in Windows-1252 to UTF-8. Every byte maps; 0x81, 0x8D, 0x8F, 0x90 and 0x9D become
// the C1 controls U+0081, U+008D, U+008F, U+0090 and U+009D.
std::string Windows1252ToUtf8(std::string_view bytes);

// UTF-8 to Windows-1252 bytes. A code point the code page cannot represent becomes one "?".
std::string Utf8ToWindows1252(std::string_view utf8);

} // namespace TextEncoding
