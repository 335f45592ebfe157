// Ini: reading values from INI files with the rules of the Windows profile-string service,
// which the settings files were written for.
//
// Hand-written: no INI library has these exact rules (first matching section only, one
// pair of quotes stripped at read time, 2047-character limit, Windows-1252 fallback,
// integers with "0x" / "$" prefixes and "missing" for anything malformed).
//
// Contract
// - File contents: UTF-16 LE or BE with a byte-order mark, UTF-8 with a byte-order mark,
//   UTF-8 without one when the bytes are valid UTF-8, otherwise Windows-1252. Every value
//   comes back as UTF-8.
// - Lines end with LF or CR LF. A line "[name]" opens a section (name = text up to the
//   last "]" of the line, blanks trimmed; without "]" the line is no section header); "key=value" belongs to the section above it; lines starting with ";",
//   blank lines, lines without "=" and lines before the first section are ignored.
// - Section and key names match ASCII-case-insensitively after trimming blanks (space, tab,
//   CR, VT, FF). Only the first section of a name is searched, and in it the first key.
// - A value is the text after the first "=", blanks trimmed; if it then is enclosed in one
//   matching pair of double or single quotes, they are removed. At most 2047 UTF-16 code
//   units are returned (a surrogate pair that does not fit is dropped whole).
// - A file that is missing or cannot be read gives every value its default; reading never
//   throws for file contents. TIniFile touches no disk when made; every read opens, reads
//   and closes the file, so a file changed between reads is seen changed.
// - Pure apart from reading the file; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Ini {

constexpr std::size_t kMaxValueLength = 2047;

// Converts the raw bytes of an INI file to UTF-8 text (see the encodings above).
std::string DecodeIniText(std::string_view raw);

// The value of key in section of decoded INI text, with the rules above; nullopt if absent.
std::optional<std::string> FindProfileString(std::string_view text, std::string_view section, std::string_view key);

// Decimal with an optional sign, or hexadecimal after "0x", "0X" or "$"; nullopt when the
// text is not such a number or lies outside the 32-bit signed range.
std::optional<std::int32_t> ParseProfileInteger(std::string_view text);

// Our reader: one value from the file, or defaultValue when the file, section or key is
// missing, with the rules above.
std::string GetPrivateProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                                    const std::string& fileName);

// The platform's reader, which TIniFile uses: on Linux our reader above; on Windows the
// system's GetPrivateProfileStringW (whose rules ours follow; the file name must be a full
// path), with a buffer of 2048 UTF-16 code units. UTF-8 in and out.
std::string ReadProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                              const std::string& fileName);

class TIniFile {
public:
    explicit TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

    const std::string& FileName() const { return FFileName; }
    std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
    // The value as an integer; defaultValue when missing or not a valid integer.
    std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t defaultValue) const;

private:
    std::string FFileName;
};

} // namespace Ini
