// Parameter lists and data-set lists, and a data set's transfer text.
#include "FireDAC.h"

#include <fmt/format.h>

#include "FireDAC.JSON.h"
#include "FireDAC.Storage.h"
#include "FireDAC.Transfer.h"

namespace FireDAC {

namespace {

std::string_view WithoutPrefix(std::string_view name) noexcept {
    if (!name.empty() && (name.front() == ':' || name.front() == '@' || name.front() == '$')) name.remove_prefix(1);
    return name;
}

} // namespace

std::string TFDConnectionParams::Value(std::string_view name) const {
    for (const auto& [key, value] : items_)
        if (SameText(key, name)) return value;
    return {};
}

void TFDConnectionParams::SetValue(std::string_view name, std::string value) {
    for (auto& [key, old] : items_) {
        if (SameText(key, name)) {
            old = std::move(value);
            return;
        }
    }
    items_.emplace_back(std::string(name), std::move(value));
}

TFDParam& TFDParams::Add(std::string name, TFieldType dataType, int size) {
    TFDParam& p = items_.emplace_back();
    p.Name = std::move(name);
    p.DataType = dataType;
    p.Size = size;
    return p;
}

TFDParam* TFDParams::FindParam(std::string_view name) noexcept {
    name = WithoutPrefix(name);
    for (TFDParam& p : items_)
        if (SameText(WithoutPrefix(p.Name), name)) return &p;
    return nullptr;
}

TFDParam& TFDParams::ParamByName(std::string_view name) {
    if (TFDParam* p = FindParam(name)) return *p;
    throw EArgumentOutOfRangeException(fmt::format("Parameter \"{}\" not found", name));
}

// ---------------------------------------------------------------------------------------------

boost::json::string TFDDataSet::TransferText() {
    return Storage::SaveWithVersion([&](std::uint8_t version) {
        Transfer::TDeflateSink sink;
        {
            Storage::TWriter writer(sink, version);
            SaveToStorage(writer);
        }
        sink.Finish();
        return sink.ToBase64Lines();
    });
}

void TFDMemTable::SaveToStorage(Storage::TWriter& writer) {
    writer.BeginDataSet(Meta);
    for (const TFDRow& row : Rows) writer.Row(row);
    writer.Finish();
}

// ---------------------------------------------------------------------------------------------

void TFDJSONDataSetsWriter::ListAdd(TFDJSONDataSets& list, std::string_view name, TFDDataSet& dataSet) {
    for (const auto& pair : list.items_)
        if (pair.Name == name) throw EFDException(fmt::format("The data-set list already holds \"{}\"", name));
    list.items_.push_back({std::string(name), &dataSet});
}

void TFDJSONDataSetsWriter::ListAdd(TFDJSONDataSets& list, TFDDataSet& dataSet) {
    ListAdd(list, dataSet.Name, dataSet);
}

std::string TFDJSONErrors::Text() const {
    std::string text;
    for (const std::string& e : entries_) {
        text += e;
        text += "\r\n";
    }
    return text;
}

void TFDJSONErrors::Add(const EFDException& e) {
    entries_.push_back(std::string(e.ClassName()) + " " + e.what());
    if (dynamic_cast<const EFDConflictException*>(&e)) ++conflicts_;
}

} // namespace FireDAC
