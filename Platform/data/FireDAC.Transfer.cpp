// Transfer text of stored data: libdeflate (zlib stream, level 6), ISA-L's igzip (level 1) for the
// chunks of large data, Base64 lines (OpenSSL), and zlib's streaming inflater for reading.
#include "FireDAC.Transfer.h"

#include "System.h"
#include "Text.h"

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

namespace FireDAC::Transfer {

namespace {

using TKind = EFDStorageException::TKind;

[[noreturn]] void ZlibFailure(const char* what, int rc, const z_stream& z) {
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    throw EFDException(fmt::format("zlib {} failed: {}", what, z.msg ? z.msg : zError(rc)));
}

} // namespace

namespace {

// libdeflate's level 6 is zlib's default level (its zlib header says so).
constexpr int CompressionLevel = 6;

// The calling thread's compressor, made at its first use and freed when the thread ends. A
// compressor holds no data between calls, only its work tables.
libdeflate_compressor& ThreadCompressor() {
    struct THolder {
        libdeflate_compressor* compressor = nullptr;
        ~THolder() { libdeflate_free_compressor(compressor); }
    };
    thread_local THolder holder;
    if (!holder.compressor) {
        holder.compressor = libdeflate_alloc_compressor(CompressionLevel);
        if (!holder.compressor) throw std::bad_alloc();
    }
    return *holder.compressor;
}

constexpr std::size_t FirstInputCapacity = 64 * 1024;

} // namespace

void TDeflateSink::TFree::operator()(std::uint8_t* p) const noexcept { std::free(p); }

// The chunks of a large stream and the threads deflating them. A chunk is deflated raw (no
// header) by whichever thread takes it from the queue, ending with a full flush (byte-aligned,
// nothing refers back to an earlier chunk) or, for the last, with the final block.
//
// The writing thread makes every buffer (the compressor states, each chunk's output), so that
// they come from its heap arena as the rest of the read's buffers do, not from the arenas of
// the short-lived workers.
struct TDeflateSink::TParallel {
    struct TChunk {
        TBuffer input;
        std::size_t inputSize = 0;
        bool last = false;
        TBuffer output;
        std::size_t outputCapacity = 0;
        std::size_t outputSize = 0;
        uLong adler = 1;
    };

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<TChunk>> chunks; // in stream order; never shrinks until Join
    std::size_t next = 0;                       // the first chunk not yet taken
    bool closed = false;
    std::exception_ptr failure;
    struct TIgzip;
    std::vector<std::unique_ptr<TIgzip>> states; // one per worker, the last for the writing thread
    std::vector<std::thread> workers;

    TParallel() {
        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        const unsigned count = std::min(cores - 1, 3u);
        for (unsigned i = 0; i <= count; ++i) states.emplace_back(new TIgzip);
        workers.reserve(count);
        for (unsigned i = 0; i < count; ++i) workers.emplace_back([this, i] { Work(*states[i], false); });
    }

    ~TParallel() { Stop(); }

    void Submit(TBuffer input, std::size_t size, bool last) {
        if (size == 0 && !last) return;
        auto chunk = std::make_unique<TChunk>();
        chunk->input = std::move(input);
        chunk->inputSize = size;
        chunk->last = last;
        // Room for data that does not compress; grown by the worker should even that not do.
        chunk->outputCapacity = size + size / 8 + 1024;
        chunk->output.reset(static_cast<std::uint8_t*>(std::malloc(chunk->outputCapacity)));
        if (!chunk->output) throw std::bad_alloc();
        {
            std::lock_guard lock(mutex);
            chunks.push_back(std::move(chunk));
        }
        ready.notify_one();
    }

    // Takes chunks until none is left; a worker waits for more until closed, the caller of
    // Join (helping) returns when the queue is empty.
    void Work(TIgzip& state, bool helping) noexcept {
        for (;;) {
            TChunk* chunk = nullptr;
            {
                std::unique_lock lock(mutex);
                if (!helping) ready.wait(lock, [this] { return closed || next < chunks.size(); });
                if (next == chunks.size()) return;
                chunk = chunks[next++].get();
            }
            try {
                Deflate(*chunk, state);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
            }
        }
    }

    // ISA-L's stream state (with its history window) and its level's work buffer are too large
    // for a connection thread's stack: both live on the heap, one pair per thread deflating
    // chunks, reused for each chunk it takes.
    struct TIgzip {
        isal_zstream z{};
        std::uint8_t levelBuffer[ISAL_DEF_LVL1_DEFAULT]; // left uninitialised: the compressor sets it up
    };
    static_assert(ParallelLevel == 1, "the work buffer is sized for level 1");

    static void Deflate(TChunk& chunk, TIgzip& igzip) {
        isal_zstream& z = igzip.z;
        isal_deflate_init(&z);
        z.level = ParallelLevel;
        z.level_buf = igzip.levelBuffer;
        z.level_buf_size = sizeof igzip.levelBuffer;
        z.gzip_flag = IGZIP_DEFLATE; // raw: the joined stream gets one header and one checksum
        z.flush = FULL_FLUSH;        // byte-aligned, and nothing refers back into this chunk
        z.end_of_stream = chunk.last ? 1 : 0;
        z.next_in = chunk.input.get();
        z.avail_in = static_cast<std::uint32_t>(chunk.inputSize);
        std::size_t capacity = chunk.outputCapacity;
        TBuffer output = std::move(chunk.output);
        z.next_out = output.get();
        z.avail_out = static_cast<std::uint32_t>(capacity);
        for (;;) {
            const int rc = isal_deflate(&z);
            if (rc != COMP_OK) throw EFDException(fmt::format("ISA-L deflate failed: {}", rc));
            // A flushed chunk is complete once the compressor waits for a new block; the last
            // once the stream has ended.
            const bool complete = chunk.last ? z.internal_state.state == ZSTATE_END
                                             : z.avail_in == 0 && z.internal_state.state == ZSTATE_NEW_HDR;
            if (complete) break;
            if (z.avail_out != 0) throw EFDException("ISA-L deflate stopped before the end of its input");
            const std::size_t used = z.total_out;
            capacity *= 2;
            void* grown = std::realloc(output.get(), capacity);
            if (!grown) throw std::bad_alloc();
            output.release();
            output.reset(static_cast<std::uint8_t*>(grown));
            z.next_out = output.get() + used;
            z.avail_out = static_cast<std::uint32_t>(capacity - used);
        }
        chunk.adler = isal_adler32(1, chunk.input.get(), chunk.inputSize);
        chunk.outputSize = z.total_out;
        chunk.input.reset();
        // The room left for data that does not compress goes back until the chunks are joined.
        if (void* fitted = std::realloc(output.get(), std::max<std::size_t>(chunk.outputSize, 1))) {
            output.release();
            output.reset(static_cast<std::uint8_t*>(fitted));
        }
        chunk.output = std::move(output);
    }

    void Stop() noexcept {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        ready.notify_all();
        for (std::thread& t : workers)
            if (t.joinable()) t.join();
    }

    // All chunks deflated and joined: header, the chunks, the Adler-32 of the whole.
    TBuffer Join(std::size_t& size) {
        Work(*states.back(), true);
        Stop();
        if (failure) std::rethrow_exception(failure);
        std::size_t total = 2 + 4;
        for (const auto& c : chunks) total += c->outputSize;
        TBuffer stream(static_cast<std::uint8_t*>(std::malloc(total)));
        if (!stream) throw std::bad_alloc();
        std::uint8_t* o = stream.get();
        // CMF 0x78: deflate, 32 KiB window; FLG 0x01: the fastest level, no dictionary.
        *o++ = 0x78;
        *o++ = 0x01;
        uLong adler = adler32(0, nullptr, 0);
        for (auto& c : chunks) {
            std::memcpy(o, c->output.get(), c->outputSize);
            o += c->outputSize;
            adler = adler32_combine(adler, c->adler, static_cast<z_off_t>(c->inputSize));
            c->output.reset();
        }
        for (int shift = 24; shift >= 0; shift -= 8) *o++ = static_cast<std::uint8_t>(adler >> shift);
        size = total;
        return stream;
    }
};

void TDeflateSink::TParallelEnd::operator()(TParallel* p) const noexcept { delete p; }

TDeflateSink::TDeflateSink() = default;

TDeflateSink::~TDeflateSink() = default;

void TDeflateSink::WriteLarge(const std::uint8_t* data, std::size_t size) {
    if (!parallel_) {
        // The data turned out large: what is gathered so far is the first chunk.
        parallel_.reset(new TParallel);
        parallel_->Submit(std::move(input_), inputSize_, false);
        inputSize_ = inputCapacity_ = 0;
    }
    while (size > 0) {
        if (!input_) {
            input_.reset(static_cast<std::uint8_t*>(std::malloc(ChunkBytes)));
            if (!input_) throw std::bad_alloc();
            inputCapacity_ = ChunkBytes;
            inputSize_ = 0;
        }
        const std::size_t n = std::min(size, inputCapacity_ - inputSize_);
        std::memcpy(input_.get() + inputSize_, data, n);
        inputSize_ += n;
        data += n;
        size -= n;
        if (inputSize_ == inputCapacity_) {
            parallel_->Submit(std::move(input_), inputSize_, false);
            inputSize_ = inputCapacity_ = 0;
        }
    }
}

void TDeflateSink::FinishParallel() {
    parallel_->Submit(std::move(input_), inputSize_, true);
    inputSize_ = inputCapacity_ = 0;
    std::size_t size = 0;
    output_ = parallel_->Join(size);
    parallel_.reset();
    size_ = size;
    finished_ = true;
}

void TDeflateSink::Write(const std::uint8_t* data, std::size_t size) {
    if (finished_) throw EFDException("The compressed stream has ended already");
    if (size == 0) return;
    if (inputCapacity_ - inputSize_ < size && (parallel_ || inputSize_ + size >= ParallelFrom)) {
        WriteLarge(data, size);
        return;
    }
    if (inputCapacity_ - inputSize_ < size) {
        // realloc: large blocks are remapped by the C library, not copied.
        std::size_t capacity = std::max(inputCapacity_, FirstInputCapacity);
        while (capacity - inputSize_ < size) {
            if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
            capacity *= 2;
        }
        void* grown = std::realloc(input_.get(), capacity);
        if (!grown) throw std::bad_alloc();
        input_.release();
        input_.reset(static_cast<std::uint8_t*>(grown));
        inputCapacity_ = capacity;
    }
    std::memcpy(input_.get() + inputSize_, data, size);
    inputSize_ += size;
}

void TDeflateSink::Finish() {
    if (finished_) return;
    if (parallel_) {
        FinishParallel();
        return;
    }
    libdeflate_compressor& compressor = ThreadCompressor();
    const std::size_t bound = libdeflate_zlib_compress_bound(&compressor, inputSize_);
    TBuffer output(static_cast<std::uint8_t*>(std::malloc(bound)));
    if (!output) throw std::bad_alloc();
    const std::size_t size = libdeflate_zlib_compress(&compressor, input_.get(), inputSize_, output.get(), bound);
    if (size == 0) throw EFDException("libdeflate: the compressed stream does not fit its bound");
    // The stored bytes are of no further use; the stream gives back what it does not need.
    input_.reset();
    inputSize_ = inputCapacity_ = 0;
    if (void* fitted = std::realloc(output.get(), size)) {
        output.release();
        output.reset(static_cast<std::uint8_t*>(fitted));
    }
    output_ = std::move(output);
    size_ = size;
    finished_ = true;
}

boost::json::string TDeflateSink::ToBase64Lines() const {
    if (!finished_) throw EFDException("The compressed stream has not ended yet");
    const std::size_t length = Base64LinesLength(size_);
    boost::json::string text;
    text.resize(length + 1); // room for the encoder's NUL
    EncodeBase64Lines(output_.get(), size_, text.data());
    text.resize(length);
    return text;
}

std::string TDeflateSink::Bytes() const {
    if (!finished_) throw EFDException("The compressed stream has not ended yet");
    return std::string(reinterpret_cast<const char*>(output_.get()), size_);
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
    Text::TBase64Fault fault;
    if (std::optional<std::string> bytes = Text::Base64Decode(text, &fault)) return std::move(*bytes);
    switch (fault.Kind) {
    case Text::TBase64Fault::TKind::BadCharacter:
        if (fault.Offset >= text.size()) break;
        throw EFDStorageException(TKind::BadBase64,
                                  fmt::format("Damaged transfer text: character 0x{:02X} at offset {} is not Base64",
                                              static_cast<unsigned char>(text[fault.Offset]), fault.Offset));
    case Text::TBase64Fault::TKind::Truncated:
        throw EFDStorageException(
            TKind::Truncated,
            fmt::format("Damaged transfer text: truncated ({} Base64 characters, not a multiple of 4)",
                        fault.Characters));
    case Text::TBase64Fault::TKind::MisplacedPadding: break;
    }
    throw EFDStorageException(TKind::BadBase64, "Damaged transfer text: '=' inside the Base64 text");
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
            throw EFDStorageException(TKind::TooLarge,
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
            throw EFDStorageException(TKind::BadCompression, fmt::format("Damaged transfer text: bad zlib stream ({})",
                                                                         z.msg ? z.msg : zError(rc)));
        if (z.avail_in == 0 && inLeft == 0 && z.avail_out != 0)
            throw EFDStorageException(TKind::Truncated, "Damaged transfer text: the zlib stream is truncated");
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
    std::string out;
    // Reserved, then advised before it is first touched (by the zero fill).
    out.reserve(size);
    System::AdviseLargePages(out.data(), size);
    out.resize(size);
    InflateExactInto(stream, out.data(), out.size());
    return out;
}

void InflateExactInto(std::string_view stream, void* out, std::size_t size) {
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(libdeflate_alloc_decompressor(),
                                                                                   libdeflate_free_decompressor);
    if (!d) throw std::bad_alloc();
    std::size_t in = 0, produced = 0;
    switch (libdeflate_zlib_decompress_ex(d.get(), stream.data(), stream.size(), out, size, &in, &produced)) {
    case LIBDEFLATE_SUCCESS: break;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        throw EFDStorageException(TKind::TooLarge,
                                  fmt::format("Damaged transfer text: the stored data exceeds {} bytes", size));
    default:
        throw EFDStorageException(TKind::BadCompression, "Damaged transfer text: bad zlib stream (invalid or cut off)");
    }
    if (produced != size)
        throw EFDStorageException(TKind::Truncated, "Damaged transfer text: the zlib stream is truncated");
    if (in != stream.size())
        throw EFDStorageException(
            TKind::TrailingBytes,
            fmt::format("Damaged transfer text: {} bytes after the end of the zlib stream", stream.size() - in));
}

bool DeflateIfSmaller(std::string_view bytes, std::vector<std::string>& out) {
    out.clear();
    z_stream z{};
    int rc = deflateInit(&z, Z_BEST_SPEED);
    if (rc != Z_OK) ZlibFailure("deflateInit", rc, z);
    struct TEnd {
        z_stream& z;
        ~TEnd() { deflateEnd(&z); }
    } end{z};
    // Each round's output goes through this window into a piece of its exact size.
    constexpr std::size_t WindowBytes = 64 * 1024;
    std::unique_ptr<char[]> window(new char[WindowBytes]);
    const auto* in = reinterpret_cast<const Bytef*>(bytes.data());
    std::size_t done = 0, size = 0;
    for (;;) {
        const std::size_t n = std::min(CheckChunkBytes, bytes.size() - done);
        const int flush = done + n == bytes.size() ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = const_cast<Bytef*>(in + done);
        z.avail_in = static_cast<uInt>(n);
        done += n;
        do {
            z.next_out = reinterpret_cast<Bytef*>(window.get());
            z.avail_out = static_cast<uInt>(WindowBytes);
            rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) ZlibFailure("deflate", rc, z);
            const std::size_t produced = WindowBytes - z.avail_out;
            if (produced > 0) out.emplace_back(window.get(), produced);
            size += produced;
        } while (z.avail_in > 0 || z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (size > done / 8 * 7) {
            out.clear();
            return false;
        }
        if (flush == Z_FINISH) return true;
    }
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

std::string DecodeStorage(std::string_view text, std::size_t maxBytes) { return Inflate(DecodeBase64(text), maxBytes); }

} // namespace FireDAC::Transfer
