// Values, rows and change sets: comparisons and the checked building of deltas.
#include "FireDAC.Model.h"

#include <bit>
#include <cmath>

#include <fmt/format.h>

namespace FireDAC {

bool SameValue(const TFDValue& a, const TFDValue& b) noexcept {
    if (a.index() != b.index()) return false;
    if (const double* x = std::get_if<double>(&a))
        return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
    return a == b;
}

bool SameAsSqlite(const TFDValue& a, const TFDValue& b) noexcept {
    if (SameValue(a, b)) return true;
    const auto* ai = std::get_if<std::int64_t>(&a);
    const auto* bi = std::get_if<std::int64_t>(&b);
    const auto* ad = std::get_if<double>(&a);
    const auto* bd = std::get_if<double>(&b);
    // An INTEGER and a REAL are the same when the REAL is exactly that whole number.
    const auto same = [](std::int64_t i, double d) {
        return std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
               static_cast<std::int64_t>(d) == i;
    };
    if (ai && bd) return same(*ai, *bd);
    if (ad && bi) return same(*bi, *ad);
    if (ad && bd) return *ad == *bd; // 0.0 and -0.0
    return false;
}

int TFDTableMeta::IndexOf(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < Columns.size(); ++i)
        if (SameText(Columns[i].Name, name)) return static_cast<int>(i);
    return -1;
}

// ---------------------------------------------------------------------------------------------

namespace {

void CheckWidth(const TFDTableMeta& meta, const TFDRow& row, const char* what) {
    if (row.size() != meta.Columns.size())
        throw EArgumentOutOfRangeException(
            fmt::format("The {} row has {} values for {} columns", what, row.size(), meta.Columns.size()));
}

} // namespace

void TFDDelta::AppendInsert(TFDRow values) {
    CheckWidth(Meta, values, "inserted");
    TFDChange& c = Changes.emplace_back();
    c.Kind = TFDChangeKind::Inserted;
    c.Current = std::move(values);
}

void TFDDelta::AppendInsert(TFDRow values, std::vector<bool> given) {
    CheckWidth(Meta, values, "inserted");
    if (given.size() != Meta.Columns.size())
        throw EArgumentOutOfRangeException(
            fmt::format("{} given-column flags for {} columns", given.size(), Meta.Columns.size()));
    TFDChange& c = Changes.emplace_back();
    c.Kind = TFDChangeKind::Inserted;
    c.Current = std::move(values);
    c.Changed = std::move(given);
}

void TFDDelta::AppendModify(TFDRow original, TFDRow current) {
    CheckWidth(Meta, original, "original");
    CheckWidth(Meta, current, "modified");
    std::vector<bool> changed(current.size());
    for (std::size_t i = 0; i < current.size(); ++i) changed[i] = !SameValue(original[i], current[i]);
    AppendModify(std::move(original), std::move(current), std::move(changed));
}

void TFDDelta::AppendModify(TFDRow original, TFDRow current, std::vector<bool> changed) {
    CheckWidth(Meta, original, "original");
    CheckWidth(Meta, current, "modified");
    if (changed.size() != Meta.Columns.size())
        throw EArgumentOutOfRangeException(
            fmt::format("{} changed-column flags for {} columns", changed.size(), Meta.Columns.size()));
    TFDChange& c = Changes.emplace_back();
    c.Kind = TFDChangeKind::Modified;
    c.Original = std::move(original);
    c.Current = std::move(current);
    c.Changed = std::move(changed);
}

void TFDDelta::AppendDelete(TFDRow original) {
    CheckWidth(Meta, original, "deleted");
    TFDChange& c = Changes.emplace_back();
    c.Kind = TFDChangeKind::Deleted;
    c.Original = std::move(original);
}

// ---------------------------------------------------------------------------------------------

TFDDelta& TFDJSONDeltas::Add(std::string name, TFDDelta delta) {
    for (const auto& pair : items_)
        if (pair.Name == name) throw EFDException(fmt::format("The change set already holds \"{}\"", name));
    return items_.emplace_back(TPair{std::move(name), std::move(delta)}).Delta;
}

const TFDDelta* TFDJSONDeltas::Find(std::string_view name) const noexcept {
    for (const auto& pair : items_)
        if (SameText(pair.Name, name)) return &pair.Delta;
    return nullptr;
}

} // namespace FireDAC
