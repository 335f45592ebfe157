// FireDAC.Storage: the binary storage format of data sets and deltas (docs/wire-format.md),
// over the varints, zigzag integers and value tags of FireDAC.Coding.
//
// Contract
// - TWriter streams: it keeps a small staging buffer and hands full pieces to its sink, so a
//   data set is never held whole in memory as bytes. It checks that the metadata texts are
//   UTF-8 (EFDStorageException BadUtf8 naming the column) and that rows have one value per
//   column when given as TFDRow (EArgumentOutOfRangeException). Text values are stored byte for
//   byte: UTF-8 text as TEXT, other bytes as TEXT-BYTES.
// - Versions: a writer starts at the version it is given (1 by default) and writes version 2
//   only when the data needs it (TEXT-BYTES, an insert that gives only some columns). When that
//   is found after the header has left the staging buffer, it throws ENeedsVersion2 (not an
//   EFDException, so no OnError sees it); SaveWithVersion runs the save again from the start
//   with version 2. So everything version 1 can hold is still written as version 1.
// - The Load functions read versions 1 and 2 and accept only the one encoding a writer makes
//   of any content (shortest varints; version 2 only when used; TEXT-BYTES never UTF-8; an
//   insert-some never of every column). They check every record and throw
//   EFDStorageException with the kind of damage (truncation, bad magic, bad version, bad tag,
//   bad varint, wrong count, bad UTF-8, trailing bytes), the byte offset and the column (by
//   number and name where it is known). They never allocate more than the input can hold.
// - No shared state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FireDAC.Coding.h"
#include "FireDAC.h"

namespace FireDAC::Storage {

inline constexpr std::uint8_t Magic[4] = {'Q', 'D', 'S', 0x1A};
inline constexpr std::uint8_t FormatVersion1 = 1;
inline constexpr std::uint8_t FormatVersion2 = 2; // adds TagTextBytes and TagInsertSome
inline constexpr std::uint8_t LatestFormatVersion = FormatVersion2;

enum TKindTag : std::uint8_t { KindDataSet = 'D', KindDelta = 'C' };
// Value tags: those of FireDAC.Coding; TagTextBytes only from version 2 on.
using Coding::TagBlob;
using Coding::TagInteger;
using Coding::TagNull;
using Coding::TagReal;
using Coding::TagText;
using Coding::TagTextBytes;
using Coding::TValueTag;
enum TChangeTag : std::uint8_t {
    TagInsert = 'I',
    TagModify = 'U',
    TagDelete = 'D',
    TagInsertSome = 'i' // version 2: an insert that gives only some columns
};
inline constexpr std::uint8_t TagEnd = 0xFF;
enum TColumnFlags : std::uint8_t { FlagTableColumn = 1, FlagPrimaryKey = 2, FlagNotNull = 4 };

class IByteSink {
public:
    virtual void Write(const std::uint8_t* data, std::size_t size) = 0;

protected:
    ~IByteSink() = default;
};

class TStringSink final : public IByteSink {
public:
    void Write(const std::uint8_t* data, std::size_t size) override {
        Bytes.append(reinterpret_cast<const char*>(data), size);
    }
    std::string Bytes;
};

// Thrown by a writer that finds, after its header has gone to the sink, that the data needs
// version 2. The sink's content is then of no use.
class ENeedsVersion2 final : public std::exception {
public:
    const char* what() const noexcept override { return "the storage needs format version 2"; }
};

class TWriter {
public:
    explicit TWriter(IByteSink& sink, std::uint8_t version = FormatVersion1);
    TWriter(const TWriter&) = delete;
    TWriter& operator=(const TWriter&) = delete;

    // The metadata is copied for the column names in error messages.
    void BeginDataSet(const TFDTableMeta& meta);
    void BeginDelta(const TFDTableMeta& meta);

    // Values of one row of a data set, one per column, then EndRow.
    void Null() { Tag(TagNull); }
    void Integer(std::int64_t value);
    void Real(double value);
    void Text(const char* data, std::size_t size);
    void Blob(const void* data, std::size_t size);
    void Value(const TFDValue& value);
    void EndRow();

    void Row(const TFDRow& row);          // a data-set row
    void Change(const TFDChange& change); // a change-log entry of a delta
    void Finish();                        // end tag, count, and everything to the sink

    std::uint8_t Version() const noexcept { return version_; }

private:
    void NeedVersion2();
    void Begin(std::uint8_t kind, const TFDTableMeta& meta);
    void Tag(std::uint8_t tag) {
        Need(1);
        buf_[used_++] = tag;
        ++column_;
    }
    // A value encoded in place up to end: its length taken into the buffer.
    void At(const std::uint8_t* end) {
        used_ = static_cast<std::size_t>(end - buf_.get());
        ++column_;
    }
    void Varint(std::uint64_t value);
    void Bytes(const void* data, std::size_t size);
    void Need(std::size_t n) {
        if (capacity_ - used_ < n) Spill(n);
    }
    void Spill(std::size_t n);
    void CheckCount(const TFDRow& row) const;

    IByteSink& sink_;
    std::uint8_t version_;
    std::size_t versionAt_ = 0;    // position of the version byte in buf_ ...
    bool versionInBuffer_ = false; // ... while it has not gone to the sink
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    TFDTableMeta meta_;
    std::uint64_t records_ = 0; // rows or changes written
    std::size_t column_ = 0;    // value position within the current row
};

// Runs save(version) with version 1 and, when it throws ENeedsVersion2, once more with
// version 2; save makes a fresh sink and writer each time.
template <class Save>
auto SaveWithVersion(Save&& save) {
    try {
        return save(FormatVersion1);
    } catch (const ENeedsVersion2&) {
        return save(FormatVersion2);
    }
}

// Whole-buffer helpers.
std::string SaveDataSet(const TFDTableMeta& meta, const std::vector<TFDRow>& rows);
std::string SaveDelta(const TFDDelta& delta);
TFDMemTable LoadDataSet(std::string_view bytes);
TFDDelta LoadDelta(std::string_view bytes);
// The same, taking the buffer's room for the delta's largest text (of 1 MiB or more) instead
// of copying it: a change set carrying one large text is held once, not twice, while decoded.
TFDDelta LoadDelta(std::string&& bytes);

} // namespace FireDAC::Storage
