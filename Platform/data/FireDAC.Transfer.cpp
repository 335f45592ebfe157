// Transfer text of stored data: zlib (one pass, default level) and Base64 lines (OpenSSL).
#include "FireDAC.Transfer.h"

#include "Text.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

namespace FireDAC::Transfer {

namespace {

using TKind = EFDStorageException::TKind;

// Each chunk holds a whole number of Base64 lines, so chunks encode independently.
constexpr std::size_t ChunkBytes = LineBytes * 1150;

[[noreturn]] void ZlibFailure(const char* what, int rc, const z_stream& z) {
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    throw EFDException(fmt::format("zlib {} failed: {}", what, z.msg ? z.msg : zError(rc)));
}

} // namespace

struct TDeflateSink::TState {
    z_stream z{};
};

TDeflateSink::TDeflateSink() : z_(std::make_unique<TState>()) {
    const int rc = deflateInit(&z_->z, Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) ZlibFailure("deflateInit", rc, z_->z);
}

TDeflateSink::~TDeflateSink() { deflateEnd(&z_->z); }

void TDeflateSink::Deflate(int flush) {
    z_stream& z = z_->z;
    for (;;) {
        if (z.avail_out == 0) {
            chunks_.emplace_back(new std::uint8_t[ChunkBytes]);
            z.next_out = chunks_.back().get();
            z.avail_out = ChunkBytes;
        }
        const uInt before = z.avail_out;
        const int rc = deflate(&z, flush);
        size_ += before - z.avail_out;
        if (rc == Z_STREAM_END) return;
        if (rc != Z_OK && rc != Z_BUF_ERROR) ZlibFailure("deflate", rc, z);
        if (flush == Z_NO_FLUSH && z.avail_in == 0 && z.avail_out != 0) return;
    }
}

void TDeflateSink::Write(const std::uint8_t* data, std::size_t size) {
    z_stream& z = z_->z;
    while (size > 0) {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = piece;
        Deflate(Z_NO_FLUSH);
        data += piece;
        size -= piece;
    }
}

void TDeflateSink::Finish() {
    if (finished_) return;
    z_->z.next_in = nullptr;
    z_->z.avail_in = 0;
    Deflate(Z_FINISH);
    finished_ = true;
}

boost::json::string TDeflateSink::ToBase64Lines() const {
    const std::size_t length = Base64LinesLength(size_);
    boost::json::string text;
    text.resize(length + 1); // room for the encoder's NUL
    char* out = text.data();
    std::size_t left = size_;
    for (const auto& chunk : chunks_) {
        const std::size_t n = std::min(left, ChunkBytes);
        EncodeBase64Lines(chunk.get(), n, out);
        out += Base64LinesLength(n);
        left -= n;
    }
    text.resize(length);
    return text;
}

std::string TDeflateSink::Bytes() const {
    std::string bytes;
    bytes.reserve(size_);
    std::size_t left = size_;
    for (const auto& chunk : chunks_) {
        const std::size_t n = std::min(left, ChunkBytes);
        bytes.append(reinterpret_cast<const char*>(chunk.get()), n);
        left -= n;
    }
    return bytes;
}

std::size_t Base64LinesLength(std::size_t n) noexcept {
    const std::size_t chars = (n + 2) / 3 * 4;
    return chars + 2 * (chars / LineChars);
}

void EncodeBase64Lines(const std::uint8_t* data, std::size_t n, char* out) {
    auto* o = reinterpret_cast<unsigned char*>(out);
    while (n >= LineBytes) {
        EVP_EncodeBlock(o, data, static_cast<int>(LineBytes));
        o[LineChars] = '\r';
        o[LineChars + 1] = '\n';
        o += LineChars + 2;
        data += LineBytes;
        n -= LineBytes;
    }
    if (n == 0) {
        *o = '\0';
        return;
    }
    // 55 or 56 bytes fill a line too (with padding): it gets its CR LF like any full line.
    const int chars = EVP_EncodeBlock(o, data, static_cast<int>(n));
    if (static_cast<std::size_t>(chars) == LineChars) {
        o[LineChars] = '\r';
        o[LineChars + 1] = '\n';
        o[LineChars + 2] = '\0';
    }
}

std::string EncodeBase64Lines(std::string_view bytes) {
    std::string text(Base64LinesLength(bytes.size()) + 1, '\0');
    EncodeBase64Lines(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), text.data());
    text.pop_back();
    return text;
}

std::string DecodeBase64(std::string_view text) {
    if (std::optional<std::string> bytes = Text::Base64Decode(text)) return std::move(*bytes);
    // Damaged: find what to tell.
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') continue;
        if (!Text::IsBase64Char(static_cast<char>(c)) && c != '=')
            throw EFDStorageException(
                TKind::BadBase64,
                fmt::format("Damaged transfer text: character 0x{:02X} at offset {} is not Base64", c, i));
        clean.push_back(static_cast<char>(c));
    }
    if (clean.size() % 4 != 0)
        throw EFDStorageException(
            TKind::Truncated,
            fmt::format("Damaged transfer text: truncated ({} Base64 characters, not a multiple of 4)",
                        clean.size()));
    std::size_t padding = 0;
    if (!clean.empty() && clean.back() == '=') padding = clean[clean.size() - 2] == '=' ? 2 : 1;
    const auto firstPad = clean.find('=');
    if (firstPad != std::string::npos && firstPad != clean.size() - padding)
        throw EFDStorageException(TKind::BadBase64,
                                  "Damaged transfer text: '=' inside the Base64 text");
    throw EFDStorageException(TKind::BadBase64, "Damaged transfer text: not Base64");
}

std::string Deflate(std::string_view bytes) {
    TDeflateSink sink;
    sink.Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    sink.Finish();
    return sink.Bytes();
}

std::string Inflate(std::string_view stream, std::size_t maxBytes) {
    z_stream z{};
    int rc = inflateInit(&z);
    if (rc != Z_OK) ZlibFailure("inflateInit", rc, z);
    struct TEnd {
        z_stream& z;
        ~TEnd() { inflateEnd(&z); }
    } end{z};

    // One byte beyond the limit tells a stream of exactly maxBytes from a longer one.
    const std::size_t limit = maxBytes + 1;
    std::string out;
    out.resize(std::min(limit, std::max<std::size_t>(stream.size() * 4, 4096)));
    std::size_t produced = 0;
    const auto* in = reinterpret_cast<const Bytef*>(stream.data());
    std::size_t inLeft = stream.size();
    for (;;) {
        if (produced > maxBytes)
            throw EFDStorageException(
                TKind::TooLarge,
                fmt::format("Damaged transfer text: the stored data exceeds {} bytes", maxBytes));
        if (produced == out.size()) out.resize(std::min(limit, out.size() * 2));
        if (z.avail_in == 0 && inLeft > 0) {
            z.next_in = const_cast<Bytef*>(in);
            z.avail_in = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT_MAX));
            in += z.avail_in;
            inLeft -= z.avail_in;
        }
        z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
        const uInt before = z.avail_out;
        rc = inflate(&z, Z_NO_FLUSH);
        produced += before - z.avail_out;
        if (rc == Z_STREAM_END && produced <= maxBytes) break;
        if (rc == Z_STREAM_END) continue; // reported as too large above
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR)
            throw EFDStorageException(
                TKind::BadCompression,
                fmt::format("Damaged transfer text: bad zlib stream ({})", z.msg ? z.msg : zError(rc)));
        if (z.avail_in == 0 && inLeft == 0 && z.avail_out != 0)
            throw EFDStorageException(TKind::Truncated,
                                      "Damaged transfer text: the zlib stream is truncated");
    }
    const std::size_t trailing = z.avail_in + inLeft;
    if (trailing != 0)
        throw EFDStorageException(
            TKind::TrailingBytes,
            fmt::format("Damaged transfer text: {} bytes after the end of the zlib stream", trailing));
    out.resize(produced);
    return out;
}

std::string EncodeStorage(std::string_view storage) {
    TDeflateSink sink;
    sink.Write(reinterpret_cast<const std::uint8_t*>(storage.data()), storage.size());
    sink.Finish();
    const boost::json::string text = sink.ToBase64Lines();
    return std::string(text.data(), text.size());
}

std::string DecodeStorage(std::string_view text, std::size_t maxBytes) {
    return Inflate(DecodeBase64(text), maxBytes);
}

} // namespace FireDAC::Transfer
