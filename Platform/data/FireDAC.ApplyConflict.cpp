// The conflict check of a checked apply: a row is written only while it still holds what the
// client read.
#include <fmt/format.h>

#include "FireDAC.ApplyParts.h"
#include "FireDAC.JSONText.h"
#include "Text.h"

namespace FireDAC::Apply {

namespace {

// What a conflict report shows of a value: all of it up to ShownLength characters (bytes for
// a blob or a text that is not UTF-8); of a longer one its first ShownLength, then its length,
// as in "abc..."... (262144 characters).
constexpr std::size_t ShownLength = 256;

std::string ShownValueJSON(const TFDValue& value) {
    std::string out;
    if (const auto* text = std::get_if<std::string>(&value); text && ::Text::IsValidUtf8(*text)) {
        const std::string_view shown = ::Text::Utf8Prefix(*text, ShownLength, ::Text::TUtf8Unit::CodePoint);
        if (shown.size() == text->size()) return ValueJSON(value);
        JSONText::AppendString(out, shown);
        return out + fmt::format("... ({} characters)", ::Text::CodePointCount(*text));
    }
    if (const auto* text = std::get_if<std::string>(&value); text && text->size() > ShownLength) {
        JSONText::AppendBytes(out, "$text", text->data(), ShownLength);
        return out + fmt::format("... ({} bytes)", text->size());
    }
    if (const auto* bytes = std::get_if<TBytes>(&value); bytes && bytes->size() > ShownLength) {
        JSONText::AppendBytes(out, "$blob", bytes->data(), ShownLength);
        return out + fmt::format("... ({} bytes)", bytes->size());
    }
    return ValueJSON(value);
}

// The primary key of a stored row as a JSON object.
std::string KeyJSON(const TTargetTable& table, const TFDRow& stored) {
    std::string out = "{";
    for (std::size_t j : table.DeltaKey()) {
        const auto k = static_cast<std::size_t>(table.TableColumnOf(j));
        if (out.size() > 1) out += ",";
        out += table.Columns()[k].Member;
        AppendValueJSON(out, stored[k]);
    }
    return out + "}";
}

} // namespace

void CheckUnchanged(const TTargetTable& table, const TFDChange& change, const TFDRow& stored,
                    const std::vector<bool>* picked) {
    std::string conflicts;
    for (std::size_t j = 0; j < table.DeltaColumnCount(); ++j) {
        if (table.TableColumnOf(j) < 0 || (picked && !(*picked)[j])) continue;
        const auto k = static_cast<std::size_t>(table.TableColumnOf(j));
        const TFDValue& current = stored[k];
        if (SameAsSqlite(current, change.Original[j])) continue;
        conflicts += conflicts.empty() ? "" : "; ";
        conflicts += "column ";
        JSONText::AppendString(conflicts, table.Columns()[k].Name);
        conflicts +=
            ": original " + ShownValueJSON(change.Original[j]) + ", current " + ShownValueJSON(current) +
            ", intended " +
            (change.Kind == TFDChangeKind::Deleted ? std::string("(row deleted)") : ShownValueJSON(change.Current[j]));
    }
    if (conflicts.empty()) return;
    throw EFDConflictException(
        fmt::format("Conflict in table \"{}\", key {}: the row was changed since it was read: {}", table.Name(),
                    KeyJSON(table, stored), conflicts));
}

} // namespace FireDAC::Apply
