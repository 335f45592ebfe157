// FireDAC.Transfer: the text form of a stored data set or delta: zlib (RFC 1950; level 6, or
// level 1 from ParallelFrom bytes on, as below), then Base64 with CR LF after every full
// 76-character line.
//
// Contract
// - TDeflateSink gathers the stored bytes and, at Finish, compresses them in one go with
//   libdeflate at its level 6 (zlib's default level; the stream header says so and any zlib
//   inflater reads it). Each thread keeps one compressor of its own for all its calls. The text
//   is then written once into a buffer of its exact final size.
// - Data of ParallelFrom bytes and more (a table of some thousand licences on) is compressed
//   while it is still being written, on other cores: the bytes are cut into chunks of
//   ChunkBytes, each deflated on its own with ISA-L's igzip (ParallelLevel) and ended with a
//   full flush, and Finish joins them into one zlib stream (one header, 78 01 for the fastest
//   level, one Adler-32 over the whole, computed from the chunks' own). Any zlib inflater reads
//   it as one stream. Worker threads belong to the sink: started when the data turns out large,
//   joined by Finish (or the destructor); the writing thread helps at Finish.
// - Decoding accepts the text with or without its line breaks (CR and LF are skipped anywhere)
//   and throws EFDStorageException: BadBase64, BadCompression, Truncated, TrailingBytes or
//   TooLarge (more than maxBytes after decompression).
// - Memory of decoding: DecodeBase64 holds only the bytes (no cleaned copy of the text).
//   Inflating first counts what the stream gives through a small window (stopping at the
//   limit, so a stream that inflates without end costs no memory), then inflates into a buffer
//   of exactly that size (advised for large pages, System::AdviseLargePages), in one libdeflate
//   pass: the inflated data is held once, never as a growing copy.
// - No shared state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/string.hpp>

#include "FireDAC.Storage.h"

namespace FireDAC::Transfer {

inline constexpr std::size_t LineChars = 76; // Base64 characters per line
inline constexpr std::size_t LineBytes = 57; // input bytes per line
// From this many stored bytes on, chunks of ChunkBytes are compressed on other cores. Below it,
// one libdeflate pass costs at most a few milliseconds; above it, a read of 10,000 licences
// (1.5 MB) waited 17 ms for that pass on one core. A chunk this small costs under 0.1% of size
// against chunks of 1 MiB, and spreads such a read over the workers while it is written.
inline constexpr std::size_t ParallelFrom = 256 * 1024;
inline constexpr std::size_t ChunkBytes = 256 * 1024;
// igzip's level for those chunks: on a licence table about 3% larger than libdeflate's level 6,
// and six times as fast (five times zlib's fastest level, which is larger still), so the chunks
// keep up with the query that writes them.
inline constexpr int ParallelLevel = 1;

class TDeflateSink final : public Storage::IByteSink {
public:
    TDeflateSink();
    ~TDeflateSink();
    TDeflateSink(const TDeflateSink&) = delete;
    TDeflateSink& operator=(const TDeflateSink&) = delete;

    void Write(const std::uint8_t* data, std::size_t size) override;
    void Finish(); // ends the zlib stream
    std::size_t Size() const noexcept { return size_; }
    // The stream as text: Base64 lines with CR LF.
    boost::json::string ToBase64Lines() const;
    std::string Bytes() const; // the stream itself

private:
    struct TFree {
        void operator()(std::uint8_t* p) const noexcept;
    };
    using TBuffer = std::unique_ptr<std::uint8_t, TFree>;
    struct TParallel;
    struct TParallelEnd {
        void operator()(TParallel* p) const noexcept;
    };
    void WriteLarge(const std::uint8_t* data, std::size_t size);
    void FinishParallel();

    std::unique_ptr<TParallel, TParallelEnd> parallel_; // once the data is large
    TBuffer input_; // the stored bytes until Finish (the current chunk once parallel)
    std::size_t inputSize_ = 0;
    std::size_t inputCapacity_ = 0;
    TBuffer output_; // the zlib stream after Finish
    std::size_t size_ = 0;
    bool finished_ = false;
};

// Length of the Base64-with-lines text of n bytes: CR LF after every 76 characters, also
// after the last line when it has 76 (the padding counts).
std::size_t Base64LinesLength(std::size_t n) noexcept;
// Writes that text for data[0..n) to out, which must hold Base64LinesLength(n) + 1 characters
// (the encoder writes a terminating NUL after the text).
void EncodeBase64Lines(const std::uint8_t* data, std::size_t n, char* out);
std::string EncodeBase64Lines(std::string_view bytes);

std::string DecodeBase64(std::string_view text);
std::string Deflate(std::string_view bytes);
// What the stream inflates to, counted without keeping it; the stream is checked whole.
std::size_t InflatedSize(std::string_view stream, std::size_t maxBytes);
// The stream inflated into a buffer of size bytes, the count InflatedSize gave.
std::string InflateExact(std::string_view stream, std::size_t size);
// The same into out[0..size), which the stream must fill exactly, in one pass (libdeflate:
// the size is known, so no window is needed); every byte of stream must belong to it.
// BadCompression for a damaged stream (its Adler-32 included) or one cut off, TooLarge when it
// gives more than size, Truncated when less, TrailingBytes after its end.
void InflateExactInto(std::string_view stream, void* out, std::size_t size);
// bytes as one zlib stream at zlib's fastest level, compressed a chunk of CheckChunkBytes at a time
// into out (the stream in pieces of at most 64 KiB, in order), when that saves an eighth or
// more: false (out emptied) as soon as what came out so far is more than seven eighths of what
// went in, so that data which hardly compresses costs one chunk's work, and the pieces never
// hold more than seven eighths of bytes (no buffer of their whole is made).
inline constexpr std::size_t CheckChunkBytes = 1024 * 1024;
bool DeflateIfSmaller(std::string_view bytes, std::vector<std::string>& out);
// Both in one: count, then inflate.
std::string Inflate(std::string_view stream, std::size_t maxBytes);

// The whole text form of a storage and back.
std::string EncodeStorage(std::string_view storage);
std::string DecodeStorage(std::string_view text, std::size_t maxBytes);

} // namespace FireDAC::Transfer
