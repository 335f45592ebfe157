// Values: how quarnctl shows one value of a data set, and how it reads values a person wrote
// in JSON. The forms are chosen so that NULL, blobs and text never look alike:
//
//   table/TSV cell   NULL -> NULL, BLOB -> x'00ff' (hex), INTEGER -> 42, REAL -> 42.0 / 1e+300 /
//                    inf / -inf / nan (always with a point, an exponent or a word), TEXT -> the
//                    text with escapes: \\ \t \n \r, \xHH for other control bytes, \u{HHHH}
//                    for invisible, space-like and unprintable characters; text that would
//                    otherwise read as NULL, a blob, a quoted text or be invisible at its edges
//                    (empty, leading or trailing blank) is put in single quotes, ' doubled.
//   JSON value       NULL -> null, INTEGER -> number, REAL -> number ({"$real":"inf"} when not
//                    finite), TEXT -> string, BLOB -> {"$blob":"<base64>"}.
//
// TEXT whose bytes are not UTF-8 (stored by another program in another encoding) shows each
// such byte as \xHH in a cell, is CAST(x'4dfc' AS TEXT) in CSV and {"$text":"<base64>"} in
// JSON; FromJson reads the last back to the same bytes.
//
// Width: the number of terminal columns a shown cell takes (East Asian wide characters count
// two), for the aligned table. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "FireDAC.h"

namespace Quarnctl {

// The escaped form of UTF-8 text (see above), without the quoting rule.
std::string EscapeText(std::string_view text);

// The table/TSV form of a value.
std::string CellText(const FireDAC::TFDValue& value);

// True for TEXT whose bytes are not UTF-8.
bool IsTextBytes(const FireDAC::TFDValue& value);

// CAST(x'<hex>' AS TEXT): such text as an SQL expression of its bytes.
std::string TextBytesLiteral(std::string_view text);

// REAL in its shortest form that reads back to the same double, marked as REAL.
std::string RealText(double value);

// Terminal columns taken by text that CellText or EscapeText produced.
std::size_t DisplayWidth(std::string_view text);

boost::json::value ToJson(const FireDAC::TFDValue& value);

// ToJson as text, with a finite REAL written as RealText shows it (1.0, not 1E0), so that a
// reader still sees a REAL.
std::string JsonText(const FireDAC::TFDValue& value);

// {"name":value,...} in the order given.
std::string JsonObjectText(const std::vector<std::pair<std::string_view, const FireDAC::TFDValue*>>& members);

// The inverse of ToJson, also taking true/false as 1/0 and {"$text":"<base64>"} for any text. Throws Error(Usage) naming `where`
// for an array, an unknown object form, an integer beyond 64 bits or bad Base64.
FireDAC::TFDValue FromJson(const boost::json::value& json, std::string_view where);

} // namespace Quarnctl
