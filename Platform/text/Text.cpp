#include "Text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace Text {

namespace {

bool IsContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

constexpr std::array<std::int8_t, 256> Base64Values() {
    std::array<std::int8_t, 256> t{};
    // -1 marks characters outside the alphabet, "=" among them; the others hold their position, 0
    // to 63. Lookups cast to unsigned char, as a negative char would index before the table.
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i)
        t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kBase64Table = Base64Values();

} // namespace

// Hand-written: the libraries at hand validate UTF-8 only inside their own parsers.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = s[at];
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
    } else if (c == 0xED) {
        need = 2;
        hi = 0x9F; // no surrogates
    } else if (c == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3;
        hi = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at <= need) return 0;
    if (s[at + 1] < lo || s[at + 1] > hi) return 0;
    for (std::size_t k = 2; k <= need; ++k)
        if (!IsContinuation(s[at + k])) return 0;
    return need + 1;
}

std::string_view Utf8Prefix(std::string_view text, std::size_t limit, TUtf8Unit unit) noexcept {
    if (unit == TUtf8Unit::Byte) {
        if (text.size() <= limit) return text;
        std::size_t cut = limit;
        while (cut > 0 && IsContinuation(static_cast<unsigned char>(text[cut]))) --cut;
        return text.substr(0, cut);
    }
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (i > 0 && IsContinuation(c)) continue;
        const std::size_t cost = unit == TUtf8Unit::Utf16 && c >= 0xF0 ? 2 : 1;
        if (units + cost > limit) return text.substr(0, i);
        units += cost;
    }
    return text;
}

std::size_t CodePointCount(std::string_view text) noexcept {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuation(static_cast<unsigned char>(c)); }));
}

bool IsValidUtf8(std::string_view text) noexcept {
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // ASCII runs, eight bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t word;
            // memcpy reads the word at any alignment. The mask tests the top bit of each byte, so
            // byte order does not matter.
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= size) break;
        // Reached at a word holding a non-ASCII byte or with fewer than eight bytes left; one
        // sequence is taken, then the fast loop tries again.
        const std::size_t length = Utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string ReplaceInvalidUtf8(std::string_view text, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            out.append(replacement);
            // Moves on by a single byte, so the cut-off sequence E2 82 gives two replacements, and
            // a valid character right after a bad byte is kept.
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

bool SameText(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

bool StartsWithText(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

bool ContainsText(std::string_view haystack, std::string_view needle) noexcept {
    // Adding on the left avoids the unsigned wrap that a subtraction would give when needle is
    // longer than haystack. An empty needle is found at once, even in an empty haystack.
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (SameText(haystack.substr(i, needle.size()), needle)) return true;
    return false;
}

std::string_view Trim(std::string_view text, std::string_view blanks) noexcept {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    // For "  a b " first is 2 and last is 4, so three characters remain; blanks inside the text
    // stay.
    return text.substr(first, last - first + 1);
}

bool IsBase64Char(char c) noexcept { return kBase64Table[static_cast<unsigned char>(c)] >= 0; }

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    std::string_view rest = bytes;
    // EVP_EncodeBlock writes one line without breaks; feed it whole groups of at most INT_MAX.
    constexpr std::size_t kChunk = (INT_MAX / 4 / 3) * 3;
    do {
        const std::size_t chunk = std::min(rest.size(), kChunk);
        const std::size_t at = out.size();
        out.resize(at + 4 * ((chunk + 2) / 3) + 1);
        const int written =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(rest.data()), static_cast<int>(chunk));
        out.resize(at + static_cast<std::size_t>(written));
        rest.remove_prefix(chunk);
    } while (!rest.empty());
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text, TBase64Fault* fault) {
    const auto refuse = [fault](TBase64Fault why) -> std::optional<std::string> {
        if (fault != nullptr) *fault = why;
        return std::nullopt;
    };
    // First every character is checked and counted, then the text is decoded in pieces with
    // the line breaks dropped on the way.
    std::size_t chars = 0;
    std::size_t firstPad = std::string_view::npos;
    std::size_t pads = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            if (firstPad == std::string_view::npos) firstPad = chars;
            ++pads;
        } else if (!IsBase64Char(c)) {
            return refuse({TBase64Fault::TKind::BadCharacter, i, 0});
        }
        ++chars;
    }
    if (chars % 4 != 0) return refuse({TBase64Fault::TKind::Truncated, 0, chars});
    const std::size_t padding = firstPad == std::string_view::npos ? 0 : chars - firstPad;
    if (padding > 2 || pads != padding) return refuse({TBase64Fault::TKind::MisplacedPadding, firstPad, 0});

    std::string bytes(chars / 4 * 3, '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    constexpr std::size_t Piece = 16 * 1024; // Base64 characters per piece, a multiple of 4
    unsigned char piece[Piece];
    std::size_t used = 0;
    bool decoded = true;
    const auto flush = [&] {
        const int got = EVP_DecodeBlock(out, piece, static_cast<int>(used));
        if (got < 0)
            decoded = false;
        else
            out += got;
        used = 0;
    };
    for (const char c : text) {
        if (c == '\r' || c == '\n') continue;
        piece[used++] = static_cast<unsigned char>(c);
        if (used == Piece) flush();
    }
    if (used > 0) flush();
    if (!decoded) return refuse({TBase64Fault::TKind::BadCharacter, 0, 0});
    bytes.resize(bytes.size() - padding);
    return bytes;
}

} // namespace Text
