// Data-set lists and change sets to and from their JSON transfer form.
#include "FireDAC.JSON.h"

#include <fmt/format.h>

#include "FireDAC.Storage.h"
#include "FireDAC.Transfer.h"

namespace FireDAC {

namespace {

using TKind = EFDStorageException::TKind;

const boost::json::object& AsObject(const boost::json::value& json, const char* what) {
    if (!json.is_object())
        throw EFDStorageException(TKind::BadJson, fmt::format("A {} must be a JSON object", what));
    return json.get_object();
}

// Decodes one member, naming it in the error.
template <class Load>
auto LoadMember(const boost::json::key_value_pair& member, const char* what, std::size_t maxBytes,
                Load load) {
    if (!member.value().is_string())
        throw EFDStorageException(TKind::BadJson, fmt::format("{} \"{}\": the value is not a text",
                                                              what, std::string_view(member.key())));
    try {
        const boost::json::string& text = member.value().get_string();
        return load(Transfer::DecodeStorage(std::string_view(text), maxBytes));
    } catch (const EFDStorageException& e) {
        throw EFDStorageException(
            e.Kind(), fmt::format("{} \"{}\": {}", what, std::string_view(member.key()), e.what()));
    }
}

} // namespace

boost::json::object DataSetsToJSON(TFDJSONDataSets& list) {
    boost::json::object out;
    for (const auto& pair : list) {
        Transfer::TDeflateSink sink;
        {
            Storage::TWriter writer(sink);
            pair.DataSet->SaveToStorage(writer);
        }
        sink.Finish();
        out.emplace(pair.Name, sink.ToBase64Lines());
    }
    return out;
}

TFDJSONDeltas DeltasFromJSON(const boost::json::value& json, std::size_t maxStorageBytes) {
    TFDJSONDeltas deltas;
    for (const auto& member : AsObject(json, "change set")) {
        deltas.Add(std::string(member.key()),
                   LoadMember(member, "Delta", maxStorageBytes,
                              [](const std::string& bytes) { return Storage::LoadDelta(bytes); }));
    }
    return deltas;
}

TFDMemTableList DataSetsFromJSON(const boost::json::value& json, std::size_t maxStorageBytes) {
    TFDMemTableList list;
    for (const auto& member : AsObject(json, "data-set list")) {
        TFDMemTable table = LoadMember(member, "Data set", maxStorageBytes, [](const std::string& bytes) {
            return Storage::LoadDataSet(bytes);
        });
        table.Name = std::string(member.key());
        list.emplace_back(table.Name, std::move(table));
    }
    return list;
}

boost::json::object DeltasToJSON(const TFDJSONDeltas& deltas) {
    boost::json::object out;
    for (const auto& pair : deltas) {
        Transfer::TDeflateSink sink;
        {
            Storage::TWriter writer(sink);
            writer.BeginDelta(pair.Delta.Meta);
            for (const TFDChange& change : pair.Delta.Changes) writer.Change(change);
            writer.Finish();
        }
        sink.Finish();
        out.emplace(pair.Name, sink.ToBase64Lines());
    }
    return out;
}

} // namespace FireDAC
