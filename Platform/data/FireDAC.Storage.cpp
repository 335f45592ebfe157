// Binary storage of data sets and deltas: the streaming writer and the checking reader.
#include "FireDAC.Storage.h"

#include "Text.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace FireDAC::Storage {

namespace {

constexpr std::size_t StagingBytes = 64 * 1024;

} // namespace

// ---------------------------------------------------------------------------------------------
// Writer

TWriter::TWriter(IByteSink& sink, std::uint8_t version)
    : sink_(sink), version_(version), buf_(new std::uint8_t[StagingBytes]), capacity_(StagingBytes) {
    if (version < FormatVersion1 || version > LatestFormatVersion)
        throw EArgumentOutOfRangeException(fmt::format("Storage format version {} is not known", version));
}

void TWriter::Spill(std::size_t n) {
    if (used_ > 0) {
        sink_.Write(buf_.get(), used_);
        used_ = 0;
        versionInBuffer_ = false;
    }
    if (n > capacity_) {
        buf_.reset(new std::uint8_t[n]);
        capacity_ = n;
    }
}

void TWriter::Varint(std::uint64_t value) {
    Need(Coding::MaxVarintBytes);
    used_ = static_cast<std::size_t>(Coding::EncodeVarint(buf_.get() + used_, value) - buf_.get());
}

void TWriter::Bytes(const void* data, std::size_t size) {
    if (size <= capacity_ / 4) {
        Need(size);
        if (size) std::memcpy(buf_.get() + used_, data, size);
        used_ += size;
        return;
    }
    // Large values go to the sink directly, without a copy in the staging buffer.
    Spill(0);
    sink_.Write(static_cast<const std::uint8_t*>(data), size);
}

void TWriter::Begin(std::uint8_t kind, const TFDTableMeta& meta) {
    meta_ = meta;
    records_ = 0;
    column_ = 0;
    Bytes(Magic, sizeof Magic);
    Need(2);
    versionAt_ = used_;
    versionInBuffer_ = true;
    const std::uint8_t head[2] = {version_, kind};
    Bytes(head, 2);
    auto name = [this](const std::string& text, const std::string& what) {
        if (!::Text::IsValidUtf8(text))
            throw EFDStorageException(EFDStorageException::TKind::BadUtf8,
                                      fmt::format("The {} is not valid UTF-8", what));
        Varint(text.size());
        Bytes(text.data(), text.size());
    };
    name(meta.TableName, "table name");
    if (meta.Columns.empty()) throw EArgumentOutOfRangeException("A data set needs at least one column");
    Varint(meta.Columns.size());
    for (std::size_t i = 0; i < meta.Columns.size(); ++i) {
        const TFDColumn& c = meta.Columns[i];
        name(c.Name, fmt::format("name of column {}", i + 1));
        name(c.DeclaredType, fmt::format("declared type of column {} \"{}\"", i + 1, c.Name));
        const std::uint8_t flags = (c.TableColumn ? FlagTableColumn : 0) | (c.InPrimaryKey ? FlagPrimaryKey : 0) |
                                   (c.Nullable ? 0 : FlagNotNull);
        Bytes(&flags, 1);
    }
}

void TWriter::BeginDataSet(const TFDTableMeta& meta) { Begin(KindDataSet, meta); }
void TWriter::BeginDelta(const TFDTableMeta& meta) { Begin(KindDelta, meta); }

void TWriter::Integer(std::int64_t value) {
    Need(Coding::MaxValueHeadBytes);
    At(Coding::EncodeInteger(buf_.get() + used_, value));
}

void TWriter::Real(double value) {
    Need(Coding::MaxValueHeadBytes);
    At(Coding::EncodeReal(buf_.get() + used_, value));
}

void TWriter::NeedVersion2() {
    if (version_ >= FormatVersion2) return;
    if (!versionInBuffer_) throw ENeedsVersion2();
    buf_[versionAt_] = FormatVersion2;
    version_ = FormatVersion2;
}

void TWriter::Text(const char* data, std::size_t size) {
    const Coding::TValueTag tag = Coding::TextTag(Coding::TTextRule::Utf8OrBytes, std::string_view(data, size));
    // Text another program stored in some other encoding is kept byte for byte (version 2).
    if (tag == TagTextBytes) NeedVersion2();
    Need(Coding::MaxValueHeadBytes);
    At(Coding::EncodeBytesHead(buf_.get() + used_, tag, size));
    Bytes(data, size);
}

void TWriter::Blob(const void* data, std::size_t size) {
    Need(Coding::MaxValueHeadBytes);
    At(Coding::EncodeBytesHead(buf_.get() + used_, TagBlob, size));
    Bytes(data, size);
}

void TWriter::Value(const TFDValue& value) {
    switch (StorageClassOf(value)) {
    case TFDStorageClass::Null: Null(); break;
    case TFDStorageClass::Integer: Integer(std::get<std::int64_t>(value)); break;
    case TFDStorageClass::Real: Real(std::get<double>(value)); break;
    case TFDStorageClass::Text: {
        const auto& s = std::get<std::string>(value);
        Text(s.data(), s.size());
        break;
    }
    case TFDStorageClass::Blob: {
        const auto& b = std::get<TBytes>(value);
        Blob(b.data(), b.size());
        break;
    }
    }
}

void TWriter::EndRow() {
    ++records_;
    column_ = 0;
}

void TWriter::CheckCount(const TFDRow& row) const {
    if (row.size() != meta_.Columns.size())
        throw EArgumentOutOfRangeException(
            fmt::format("Row {} has {} values for {} columns", records_ + 1, row.size(), meta_.Columns.size()));
}

void TWriter::Row(const TFDRow& row) {
    CheckCount(row);
    for (const TFDValue& v : row) Value(v);
    EndRow();
}

void TWriter::Change(const TFDChange& change) {
    const std::size_t n = meta_.Columns.size();
    auto values = [this](const TFDRow& row) {
        CheckCount(row);
        column_ = 0;
        for (const TFDValue& v : row) Value(v);
    };
    const auto one = [this](std::uint8_t tag) {
        Need(1);
        buf_[used_++] = tag;
    };
    auto flags = [&](const std::vector<bool>& set) {
        Need((n + 7) / 8);
        for (std::size_t i = 0; i < n; i += 8) {
            std::uint8_t bits = 0;
            for (std::size_t k = 0; k < 8 && i + k < n; ++k)
                if (set[i + k]) bits |= static_cast<std::uint8_t>(1u << k);
            buf_[used_++] = bits;
        }
    };
    auto someValues = [&](const std::vector<bool>& set) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!set[i]) continue;
            column_ = i;
            Value(change.Current[i]);
        }
    };
    switch (change.Kind) {
    case TFDChangeKind::Inserted:
        if (change.Changed.empty() ||
            std::find(change.Changed.begin(), change.Changed.end(), false) == change.Changed.end()) {
            one(TagInsert);
            values(change.Current);
            break;
        }
        CheckCount(change.Current);
        if (change.Changed.size() != n)
            throw EArgumentOutOfRangeException(fmt::format("Change {} has {} given-column flags for {} columns",
                                                           records_ + 1, change.Changed.size(), n));
        NeedVersion2();
        one(TagInsertSome);
        flags(change.Changed);
        someValues(change.Changed);
        break;
    case TFDChangeKind::Deleted:
        one(TagDelete);
        values(change.Original);
        break;
    case TFDChangeKind::Modified: {
        one(TagModify);
        values(change.Original);
        CheckCount(change.Current);
        if (change.Changed.size() != n)
            throw EArgumentOutOfRangeException(fmt::format("Change {} has {} changed-column flags for {} columns",
                                                           records_ + 1, change.Changed.size(), n));
        flags(change.Changed);
        someValues(change.Changed);
        break;
    }
    }
    EndRow();
}

void TWriter::Finish() {
    Need(1);
    buf_[used_++] = TagEnd;
    Varint(records_);
    Spill(0);
}

std::string SaveDataSet(const TFDTableMeta& meta, const std::vector<TFDRow>& rows) {
    return SaveWithVersion([&](std::uint8_t version) {
        TStringSink sink;
        TWriter w(sink, version);
        w.BeginDataSet(meta);
        for (const TFDRow& row : rows) w.Row(row);
        w.Finish();
        return std::move(sink.Bytes);
    });
}

std::string SaveDelta(const TFDDelta& delta) {
    return SaveWithVersion([&](std::uint8_t version) {
        TStringSink sink;
        TWriter w(sink, version);
        w.BeginDelta(delta.Meta);
        for (const TFDChange& change : delta.Changes) w.Change(change);
        w.Finish();
        return std::move(sink.Bytes);
    });
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

using TKind = EFDStorageException::TKind;

class TReader {
public:
    TReader(std::string_view bytes, const char* what)
        : begin_(reinterpret_cast<const std::uint8_t*>(bytes.data())), p_(begin_), end_(begin_ + bytes.size()),
          what_(what) {}

    // In a record, the message names it and, unless the damage is in no one column (a change
    // tag, the column flags), the column, counted from 1.
    [[noreturn]] void Fail(TKind kind, const std::string& message, bool inColumn = true) const {
        throw EFDStorageException(kind, fmt::format("Damaged {} storage at byte {}: {}{}", what_,
                                                    static_cast<std::size_t>(p_ - begin_), message, Where(inColumn)));
    }

    std::string Where(bool inColumn) const {
        if (record_ == 0) return {};
        if (!inColumn) return fmt::format(" ({} {})", recordName_, record_);
        return fmt::format(" (column {} of {} {})", column_ + 1, recordName_, record_);
    }

    void Header(std::uint8_t expectedKind) {
        const std::size_t have = std::min<std::size_t>(sizeof Magic, Remaining());
        if (std::memcmp(p_, Magic, have) != 0) Fail(TKind::BadMagic, "not a storage (bad magic)");
        if (have < sizeof Magic) Truncated("the magic");
        p_ += sizeof Magic;
        const std::uint8_t version = Byte("the format version");
        if (version < FormatVersion1 || version > LatestFormatVersion) {
            --p_;
            Fail(TKind::BadVersion, fmt::format("format version {} is not supported (expected {} to {})", version,
                                                FormatVersion1, LatestFormatVersion));
        }
        version_ = version;
        const std::uint8_t kind = Byte("the storage kind");
        if (kind != expectedKind) {
            --p_;
            const char* found = kind == KindDataSet ? "a data set" : kind == KindDelta ? "a delta" : "an unknown kind";
            Fail(TKind::BadTag,
                 fmt::format("expected {}, found {}", expectedKind == KindDataSet ? "a data set" : "a delta", found));
        }
    }

    TFDTableMeta Meta() {
        TFDTableMeta meta;
        meta.TableName = Text("the table name");
        const std::uint64_t count = Varint("the column count");
        if (count == 0) Fail(TKind::WrongCount, "the column count is 0");
        // Every column takes at least three bytes: reserve no more than the input can hold, so
        // a damaged count cannot make us allocate; a count too large shows as truncation.
        meta.Columns.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, Remaining() / 3)));
        for (std::uint64_t i = 0; i < count; ++i) {
            TFDColumn& c = meta.Columns.emplace_back();
            c.Name = Text(fmt::format("the name of column {}", i + 1));
            c.DeclaredType = Text(fmt::format("the declared type of column {} \"{}\"", i + 1, c.Name));
            const std::uint8_t flags = Byte("the column flags");
            if (flags & ~(FlagTableColumn | FlagPrimaryKey | FlagNotNull)) {
                --p_;
                Fail(TKind::BadTag, fmt::format("unknown flags 0x{:02X} of column {} \"{}\"", flags, i + 1, c.Name));
            }
            c.TableColumn = flags & FlagTableColumn;
            c.InPrimaryKey = flags & FlagPrimaryKey;
            c.Nullable = !(flags & FlagNotNull);
        }
        columns_ = meta.Columns.size();
        return meta;
    }

    // Reads the values of one row into row (sized to the column count).
    void Values(TFDRow& row) {
        row.resize(columns_);
        for (column_ = 0; column_ < columns_; ++column_) ValueInto(row[column_]);
    }

    // Reads one value into slot. When the reader may take the input's room (TakeLargest), the
    // largest text of at least TakenTextBytes is left empty here and filled by TakeLargest.
    void ValueInto(TFDValue& slot) {
        if (!mayTake_ || Remaining() == 0 || (*p_ != TagText && *p_ != TagTextBytes)) {
            slot = Value();
            return;
        }
        // Checked as Value() checks it, but not copied yet: where the text lies.
        TFDValue unused;
        std::string_view text;
        std::uint8_t tag = 0;
        const char* what = "";
        const Coding::TDecodeError e = Coding::DecodeValueInPlace(p_, end_, Rule(), unused, text, tag, what);
        Checked(e, tag, what);
        const auto offset = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(text.data()) - begin_);
        if (text.size() < TakenTextBytes || text.size() <= largest_.size) {
            slot = std::string(text);
            return;
        }
        if (largest_.slot)
            *largest_.slot = std::string(reinterpret_cast<const char*>(begin_) + largest_.offset, largest_.size);
        largest_ = {&slot, offset, text.size()};
        slot = std::string();
    }

    // Moves the largest text left out by ValueInto into its slot, in the room of input, which
    // is the buffer this reader read (and holds nothing else afterwards).
    void TakeLargest(std::string& input) {
        if (!largest_.slot) return;
        input.erase(0, largest_.offset);
        input.resize(largest_.size);
        *largest_.slot = std::move(input);
    }

    // The smallest text worth taking the input's room for (instead of a copy).
    static constexpr std::size_t TakenTextBytes = std::size_t{1} << 20;

    TFDValue Value() {
        TFDValue value;
        std::uint8_t tag = 0;
        const char* what = "";
        const Coding::TDecodeError e = Coding::DecodeValue(p_, end_, Rule(), value, tag, what);
        Checked(e, tag, what); // after the read: it sets tag and what
        return value;
    }

    std::uint8_t Version() const noexcept { return version_; }
    void UsedVersion2() noexcept { usedVersion2_ = true; }

    // Reads a record's leading tag; false (after reading the trailer count) at the end tag.
    bool NextRecord(std::uint8_t& tag, const char* recordName) {
        recordName_ = recordName;
        record_ = 0;
        tag = Byte(recordName_ == std::string_view("row") ? "a row or the end of the rows"
                                                          : "a change or the end of the changes");
        if (tag == TagEnd) {
            const std::uint64_t count = Varint("the record count");
            if (count != read_)
                Fail(TKind::WrongCount, fmt::format("the trailer counts {} records but {} were "
                                                    "stored",
                                                    count, read_));
            return false;
        }
        record_ = ++read_;
        column_ = 0;
        return true;
    }

    void Back() { --p_; }
    const std::uint8_t* Position() const noexcept { return p_; }
    void SetPosition(const std::uint8_t* p) noexcept { p_ = p; }

    // The column bits of a change: "changed" (an update) or "given" (an insert-some).
    std::vector<bool> ColumnFlags(const char* which) {
        const std::string what = fmt::format("the {}-column flags", which);
        const std::size_t bytes = (columns_ + 7) / 8;
        if (Remaining() < bytes) Fail(TKind::Truncated, fmt::format("truncated while reading {}", what), false);
        std::vector<bool> changed(columns_);
        for (std::size_t i = 0; i < bytes; ++i) {
            const std::uint8_t b = p_[i];
            for (std::size_t k = 0; k < 8; ++k) {
                if (!(b & (1u << k))) continue;
                if (i * 8 + k >= columns_)
                    Fail(TKind::WrongCount,
                         fmt::format("{} name column {} of {} (counted from 1)", what, i * 8 + k + 1, columns_), false);
                changed[i * 8 + k] = true;
            }
        }
        p_ += bytes;
        return changed;
    }

    void SetColumn(std::size_t c) { column_ = c; }

    void End() {
        record_ = 0;
        if (p_ != end_) Fail(TKind::TrailingBytes, fmt::format("{} bytes after the end", Remaining()));
        // One encoding per content: what version 1 can hold is stored as version 1.
        if (version_ >= FormatVersion2 && !usedVersion2_) {
            p_ = begin_ + sizeof Magic;
            Fail(TKind::BadVersion, "a version 2 storage that uses nothing of version 2 (stored as version 1)");
        }
    }

private:
    std::size_t Remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

    [[noreturn]] void Truncated(const char* what) const {
        Fail(TKind::Truncated, fmt::format("truncated while reading {}", what));
    }

    void Need(std::size_t n, const char* what) const {
        if (Remaining() < n) Truncated(what);
    }

    std::uint8_t Byte(const char* what) {
        Need(1, what);
        return *p_++;
    }

    // Fails with the kind of damage a varint or length read found.
    [[noreturn]] void Problem(Coding::TDecodeError e, const char* what) const {
        switch (e) {
        case Coding::TDecodeError::VarintTooLong:
            Fail(TKind::BadVarint, fmt::format("{} does not fit in 64 bits", what));
        case Coding::TDecodeError::VarintNotShortest:
            Fail(TKind::BadVarint, fmt::format("{} has a non-minimal encoding", what));
        default: Truncated(what);
        }
    }

    Coding::TTextRule Rule() const noexcept {
        return version_ >= FormatVersion2 ? Coding::TTextRule::Utf8OrBytes : Coding::TTextRule::Utf8Only;
    }

    // Fails with the damage a value read found; notes a version 2 value.
    void Checked(Coding::TDecodeError e, std::uint8_t tag, const char* what) {
        switch (e) {
        case Coding::TDecodeError::None:
            if (tag == TagTextBytes) usedVersion2_ = true;
            return;
        case Coding::TDecodeError::UnknownTag: Fail(TKind::BadTag, fmt::format("unknown value tag 0x{:02X}", tag));
        case Coding::TDecodeError::Utf8AsTextBytes:
            Fail(TKind::BadTag, "a text-bytes value holds UTF-8 text (stored with tag 0x03)");
        case Coding::TDecodeError::BadUtf8: Fail(TKind::BadUtf8, fmt::format("{} is not valid UTF-8", what));
        default: Problem(e, what); // truncation and bad varints
        }
    }

    std::uint64_t Varint(const char* what) {
        std::uint64_t value = 0;
        if (const auto e = Coding::DecodeVarint(p_, end_, value); e != Coding::TDecodeError::None) Problem(e, what);
        return value;
    }

    std::size_t Length(const char* what) {
        std::size_t n = 0;
        if (const auto e = Coding::DecodeLength(p_, end_, n); e != Coding::TDecodeError::None) Problem(e, what);
        return n;
    }

    std::string Text(const std::string& what) { return Text(what.c_str()); }
    std::string Text(const char* what) {
        const std::size_t n = Length(what);
        const char* s = reinterpret_cast<const char*>(p_);
        if (!::Text::IsValidUtf8(std::string_view(s, n)))
            Fail(TKind::BadUtf8, fmt::format("{} is not valid UTF-8", what));
        p_ += n;
        return std::string(s, n);
    }

public:
    bool mayTake_ = false; // see ValueInto

private:
    const std::uint8_t* begin_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    const char* what_;
    struct {
        TFDValue* slot = nullptr;
        std::size_t offset = 0;
        std::size_t size = 0;
    } largest_;
    std::uint8_t version_ = FormatVersion1;
    bool usedVersion2_ = false;
    std::size_t columns_ = 0;
    std::size_t column_ = 0;
    std::uint64_t record_ = 0; // 1-based number of the record being read, 0 outside records
    std::uint64_t read_ = 0;
    const char* recordName_ = "row";
};

} // namespace

TFDMemTable LoadDataSet(std::string_view bytes) {
    TReader r(bytes, "data set");
    r.Header(KindDataSet);
    TFDMemTable table;
    table.Meta = r.Meta();
    std::uint8_t tag;
    while (r.NextRecord(tag, "row")) {
        r.Back(); // a row starts with its first value's tag
        table.Rows.emplace_back();
        r.Values(table.Rows.back());
    }
    r.End();
    return table;
}

namespace {

TFDDelta LoadDelta(std::string_view bytes, std::string* room) {
    TReader r(bytes, "delta");
    r.mayTake_ = room != nullptr;
    r.Header(KindDelta);
    TFDDelta delta(r.Meta());
    std::uint8_t tag;
    while (r.NextRecord(tag, "change")) {
        const std::uint8_t* tagAt = r.Position() - 1;
        TFDChange change;
        switch (tag) {
        case TagInsert:
            change.Kind = TFDChangeKind::Inserted;
            r.Values(change.Current);
            break;
        case TagInsertSome:
            if (r.Version() < FormatVersion2) {
                r.Back();
                r.Fail(TKind::BadTag, fmt::format("unknown change tag 0x{:02X}", tag), false);
            }
            change.Kind = TFDChangeKind::Inserted;
            change.Changed = r.ColumnFlags("given");
            if (std::find(change.Changed.begin(), change.Changed.end(), false) == change.Changed.end()) {
                r.SetPosition(tagAt);
                r.Fail(TKind::BadTag, "an insert-some change gives every column (stored with tag 'I')", false);
            }
            r.UsedVersion2();
            change.Current.assign(change.Changed.size(), std::monostate{});
            for (std::size_t i = 0; i < change.Changed.size(); ++i) {
                if (!change.Changed[i]) continue;
                r.SetColumn(i);
                r.ValueInto(change.Current[i]);
            }
            break;
        case TagDelete:
            change.Kind = TFDChangeKind::Deleted;
            r.Values(change.Original);
            break;
        case TagModify: {
            change.Kind = TFDChangeKind::Modified;
            // The original values are copied into the current row below: none is left out.
            r.mayTake_ = false;
            r.Values(change.Original);
            r.mayTake_ = room != nullptr;
            change.Changed = r.ColumnFlags("changed");
            change.Current = change.Original;
            for (std::size_t i = 0; i < change.Changed.size(); ++i) {
                if (!change.Changed[i]) continue;
                r.SetColumn(i);
                r.ValueInto(change.Current[i]);
            }
            break;
        }
        default: r.Back(); r.Fail(TKind::BadTag, fmt::format("unknown change tag 0x{:02X}", tag), false);
        }
        delta.Changes.push_back(std::move(change));
    }
    r.End();
    if (room) r.TakeLargest(*room);
    return delta;
}

} // namespace

TFDDelta LoadDelta(std::string_view bytes) { return LoadDelta(bytes, nullptr); }

TFDDelta LoadDelta(std::string&& bytes) {
    std::string room = std::move(bytes);
    return LoadDelta(room, &room);
}

} // namespace FireDAC::Storage
