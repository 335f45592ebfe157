// FireDAC's value and change model: errors, values with their SQLite storage classes, rows
// and table metadata, change sets (deltas) and the rows an apply reports. This is what the
// storage format, the transfer form and the change history work on; the connection, queries
// and the apply object that writes a change set are in FireDAC.h, which includes this header.
//
// Contract
// - Ownership: values are plain copies (TFDValue), never pointers into SQLite; TFDJSONDeltas
//   owns its deltas. TFDAppliedRow refers to storage of the writer that reports it and to the
//   values of the delta it writes.
// - Threads: nothing here is shared; an object belongs to the thread that uses it.
// - Errors: every failure of the data layer is an EFDException subclass; ClassName() names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Text.h"

namespace FireDAC {

// ---------------------------------------------------------------------------------------------
// Errors

class EFDException : public std::runtime_error {
public:
    explicit EFDException(const std::string& message) : std::runtime_error(message) {}
    virtual const char* ClassName() const noexcept { return "EFDException"; }

private:
    friend class TFDConnection;
    bool reported_ = false; // OnError has seen this error already
};

// An error reported by SQLite; the message is SQLite's own text.
class EFDDBEngineException : public EFDException {
public:
    EFDDBEngineException(int errorCode, const std::string& message) : EFDException(message), errorCode_(errorCode) {}
    const char* ClassName() const noexcept override { return "EFDDBEngineException"; }
    int ErrorCode() const noexcept { return errorCode_; } // SQLite's extended result code

private:
    int errorCode_;
};

// Damaged or unacceptable input in the binary storage or the transfer form, or metadata that
// cannot be stored (a table name, column name or declared type that is not UTF-8).
class EFDStorageException : public EFDException {
public:
    enum class TKind {
        Truncated,
        BadMagic,
        BadVersion,
        BadTag,
        BadVarint,
        WrongCount,
        BadUtf8,
        TrailingBytes,
        BadBase64,
        BadCompression,
        TooLarge,
        BadJson
    };
    EFDStorageException(TKind kind, const std::string& message) : EFDException(message), kind_(kind) {}
    const char* ClassName() const noexcept override { return "EFDStorageException"; }
    TKind Kind() const noexcept { return kind_; }

private:
    TKind kind_;
};

// A name or index that is not in a list (a delta name missing from a change set).
class EArgumentOutOfRangeException : public EFDException {
public:
    using EFDException::EFDException;
    const char* ClassName() const noexcept override { return "EArgumentOutOfRangeException"; }
};

// A failed assertion of a module (for example "Server CONNECTED!").
class EAssertionFailed : public EFDException {
public:
    using EFDException::EFDException;
    const char* ClassName() const noexcept override { return "EAssertionFailed"; }
};

// A row refused by a checked apply because it changed since it was read (CheckOriginals of
// TFDJSONDeltasApplyUpdates). Its entry in the apply's errors reads as every row error's
// does ("EFDException Conflict in table ..."); the type is how callers tell it apart.
class EFDConflictException : public EFDException {
public:
    using EFDException::EFDException;
};

// ---------------------------------------------------------------------------------------------
// Values and metadata

using TBytes = std::vector<std::uint8_t>;

// One value with its SQLite storage class; the variant index is the TFDStorageClass.
using TFDValue = std::variant<std::monostate, std::int64_t, double, std::string, TBytes>;
enum class TFDStorageClass : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };

inline TFDStorageClass StorageClassOf(const TFDValue& value) noexcept {
    return static_cast<TFDStorageClass>(value.index());
}
// Same storage class and same value; REAL compared bit for bit (so NaN equals the same NaN).
bool SameValue(const TFDValue& a, const TFDValue& b) noexcept;
// Equal as SQLite's IS compares stored values under the BINARY collation: SameValue, or an
// INTEGER and a REAL that are the same number (49 and 49.0), or 0.0 and -0.0. Text and blobs
// compare byte for byte; a number never equals a text.
bool SameAsSqlite(const TFDValue& a, const TFDValue& b) noexcept;

using TFDRow = std::vector<TFDValue>;

struct TFDColumn {
    std::string Name;          // as the result names it
    std::string DeclaredType;  // declared type of the source column, "" when none
    bool TableColumn = false;  // the column comes straight from a table column
    bool InPrimaryKey = false; // only for table columns
    bool Nullable = true;      // false only for table columns declared NOT NULL

    bool operator==(const TFDColumn&) const = default;
};

struct TFDTableMeta {
    std::string TableName;          // the one table all columns come from; "" when not one table
    std::vector<TFDColumn> Columns; // in result order

    // Index of the first column with that name (ASCII case-insensitive), or -1.
    int IndexOf(std::string_view name) const noexcept;
    bool operator==(const TFDTableMeta&) const = default;
};

// ASCII case-insensitive comparison, as SQLite compares identifiers.
using Text::SameText;

// ---------------------------------------------------------------------------------------------
// Change sets

enum class TFDChangeKind : std::uint8_t { Inserted, Modified, Deleted };

struct TFDChange {
    TFDChangeKind Kind = TFDChangeKind::Inserted;
    TFDRow Original; // Modified, Deleted: every column's original value
    TFDRow Current;  // Inserted: the new row; Modified: the row after the change
    // Modified: which columns the change sets. Inserted: which columns the insert gives (the
    // others take their DEFAULT); empty when it gives every column.
    std::vector<bool> Changed;
};

// A delta: a data set's metadata and its change log.
class TFDDelta {
public:
    TFDDelta() = default;
    explicit TFDDelta(TFDTableMeta meta) : Meta(std::move(meta)) {}
    TFDTableMeta Meta;
    std::vector<TFDChange> Changes;

    // Each checks that the rows have one value per column (EArgumentOutOfRangeException).
    void AppendInsert(TFDRow values);
    // An insert of the given columns only; the values of the others are not sent.
    void AppendInsert(TFDRow values, std::vector<bool> given);
    // Changed columns: those whose current value is not SameValue as the original.
    void AppendModify(TFDRow original, TFDRow current);
    void AppendModify(TFDRow original, TFDRow current, std::vector<bool> changed);
    void AppendDelete(TFDRow original);
};

// A share of the process-wide budget for inflating change sets, given back when it ends.
class TFDInflateLease {
public:
    TFDInflateLease() = default;
    explicit TFDInflateLease(std::size_t bytes) noexcept : bytes_(bytes) {}
    TFDInflateLease(TFDInflateLease&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
    TFDInflateLease& operator=(TFDInflateLease&& other) noexcept;
    ~TFDInflateLease();
    std::size_t Bytes() const noexcept { return bytes_; }

private:
    std::size_t bytes_ = 0;
};

// Ordered (name, delta) pairs, owned.
class TFDJSONDeltas {
public:
    struct TPair {
        std::string Name;
        TFDDelta Delta;
    };
    // Adds the pair (EFDException when the name is already in the list); the reference stays
    // valid until the next Add.
    TFDDelta& Add(std::string name, TFDDelta delta);
    std::size_t Count() const noexcept { return items_.size(); }
    const TPair& operator[](std::size_t i) const { return items_.at(i); }
    auto begin() const noexcept { return items_.begin(); }
    auto end() const noexcept { return items_.end(); }
    // First pair whose name equals name without regard to ASCII case, or nullptr.
    const TFDDelta* Find(std::string_view name) const noexcept;
    // The inflation budget the decoded deltas hold (see DeltasFromJSON); kept while they live.
    TFDInflateLease Lease;

private:
    std::vector<TPair> items_;
};

// One row that TFDJSONDeltasApplyUpdates has written, as OnRowApplied sees it: rows as stored
// (after SQLite's conversions, with an assigned rowid, defaults, triggers and generated values),
// one value per table column in the table's order. Everything refers to the writer's own
// storage or to the delta's values (an inserted row's values are not copied, however large)
// and is valid during the call only.
using TFDRowRefs = std::vector<const TFDValue*>; // a row's values, each where it is held
struct TFDAppliedRow {
    std::string_view TableName; // the table's own spelling
    TFDChangeKind Kind = TFDChangeKind::Inserted;
    const std::vector<std::string>& ColumnNames; // the table's columns, in order
    std::span<const std::size_t> KeyColumns;     // the table's primary-key columns, in key order (also
                                                 // when the delta has no column for them); empty when
                                                 // the table declares no primary key
    std::span<const std::size_t> ChangedColumns; // update: the columns it set; insert, delete: every column
    const TFDRow* Before = nullptr;              // update, delete: the row before; insert: null
    const TFDRowRefs* After = nullptr;           // insert, update: the row after; delete: null
};

// A value as JSON text: null, an integer, a REAL in its shortest exact form always marked as
// REAL (1.0, 1e+300; {"$real":"inf"|"-inf"|"nan"} when not finite), a string for well-formed
// UTF-8 text, {"$text":"<Base64>"} for text whose bytes are not UTF-8, or {"$blob":"<Base64>"}.
// Always valid JSON.
std::string ValueJSON(const TFDValue& value);
void AppendValueJSON(std::string& out, const TFDValue& value);

} // namespace FireDAC
