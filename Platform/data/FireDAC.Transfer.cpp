// Transfer text of stored data: zlib (one pass, default level) and Base64 lines (OpenSSL).
#include "FireDAC.Transfer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>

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

constexpr std::array<std::int8_t, 256> Base64Values() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto Base64Table = Base64Values();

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
    // Checked and decoded in pieces: the line breaks are dropped on the way, and no cleaned
    // copy of the whole text is ever held beside the bytes.
    constexpr std::size_t Piece = 16 * 1024; // Base64 characters per piece, a multiple of 4
    std::size_t chars = 0;
    std::size_t firstPad = std::string_view::npos;
    std::size_t pads = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            if (firstPad == std::string_view::npos) firstPad = chars;
            ++pads;
        } else if (Base64Table[c] < 0) {
            throw EFDStorageException(
                TKind::BadBase64,
                fmt::format("Damaged transfer text: character 0x{:02X} at offset {} is not Base64", c, i));
        }
        ++chars;
    }
    if (chars % 4 != 0)
        throw EFDStorageException(
            TKind::Truncated,
            fmt::format("Damaged transfer text: truncated ({} Base64 characters, not a multiple of 4)", chars));
    const std::size_t padding = firstPad == std::string_view::npos ? 0 : chars - firstPad;
    if (padding > 2 || pads != padding)
        throw EFDStorageException(TKind::BadBase64, "Damaged transfer text: '=' inside the Base64 text");

    std::string bytes(chars / 4 * 3, '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    unsigned char piece[Piece];
    std::size_t used = 0;
    auto flush = [&] {
        const int got = EVP_DecodeBlock(out, piece, static_cast<int>(used));
        if (got < 0) throw EFDStorageException(TKind::BadBase64, "Damaged transfer text: not Base64");
        out += got;
        used = 0;
    };
    for (const char ch : text) {
        if (ch == '\r' || ch == '\n') continue;
        piece[used++] = static_cast<unsigned char>(ch);
        if (used == Piece) flush();
    }
    if (used > 0) flush();
    bytes.resize(bytes.size() - padding);
    return bytes;
}

std::string Deflate(std::string_view bytes) {
    TDeflateSink sink;
    sink.Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    sink.Finish();
    return sink.Bytes();
}

namespace {

// Runs the zlib stream to its end, checking it whole. With out null the data goes through a
// small window and is only counted; otherwise it fills out[0..outSize). TooLarge as soon as
// more than maxBytes come out. Returns the number of bytes the stream inflates to.
std::size_t RunInflate(std::string_view stream, std::size_t maxBytes, char* out, std::size_t outSize) {
    z_stream z{};
    int rc = inflateInit(&z);
    if (rc != Z_OK) ZlibFailure("inflateInit", rc, z);
    struct TEnd {
        z_stream& z;
        ~TEnd() { inflateEnd(&z); }
    } end{z};

    constexpr std::size_t WindowBytes = 64 * 1024;
    std::unique_ptr<char[]> window(new char[WindowBytes]);
    std::size_t produced = 0;
    const auto* in = reinterpret_cast<const Bytef*>(stream.data());
    std::size_t inLeft = stream.size();
    for (;;) {
        if (produced > maxBytes)
            throw EFDStorageException(
                TKind::TooLarge,
                fmt::format("Damaged transfer text: the stored data exceeds {} bytes", maxBytes));
        if (z.avail_in == 0 && inLeft > 0) {
            z.next_in = const_cast<Bytef*>(in);
            z.avail_in = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT_MAX));
            in += z.avail_in;
            inLeft -= z.avail_in;
        }
        // Past the end of out (which holds exactly what the stream gave when counted), the
        // window catches anything a changed stream would add, and the limit still holds.
        const bool intoOut = out != nullptr && produced < outSize;
        z.next_out = reinterpret_cast<Bytef*>(intoOut ? out + produced : window.get());
        z.avail_out = static_cast<uInt>(intoOut ? std::min<std::size_t>(outSize - produced, UINT_MAX) : WindowBytes);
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
    return produced;
}

} // namespace

std::size_t InflatedSize(std::string_view stream, std::size_t maxBytes) {
    return RunInflate(stream, maxBytes, nullptr, 0);
}

std::string InflateExact(std::string_view stream, std::size_t size) {
    std::string out(size, '\0');
    const std::size_t produced = RunInflate(stream, size, out.data(), out.size());
    if (produced != size)
        throw EFDStorageException(TKind::Truncated, "Damaged transfer text: the zlib stream is truncated");
    return out;
}

std::string Inflate(std::string_view stream, std::size_t maxBytes) {
    return InflateExact(stream, InflatedSize(stream, maxBytes));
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
