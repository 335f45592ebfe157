// Fuzzes the reading of a change set: its JSON transfer form (one member per delta, each the
// delta's binary storage deflated and written as Base64 lines, FireDAC.JSON.h) and the
// decoding of the deltas in it. The first byte chooses what the rest is: even, the request
// body's JSON text; odd, one delta's binary storage, sent as the member "License" the way a
// client sends it. Damaged input ends in EFDStorageException or EFDException; a change set
// that reads sends again (DeltasToJSON) and reads back to the same deltas, byte for byte.
#include "FireDAC.JSON.h"
#include "FireDAC.Storage.h"
#include "FireDAC.Transfer.h"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kMaxChangeSetBytes = 1 << 20;

void CheckSameDeltas(const FireDAC::TFDJSONDeltas& a, const FireDAC::TFDJSONDeltas& b) {
    if (a.Count() != b.Count()) std::abort();
    for (std::size_t i = 0; i < a.Count(); ++i)
        if (a[i].Name != b[i].Name ||
            FireDAC::Storage::SaveDelta(a[i].Delta) != FireDAC::Storage::SaveDelta(b[i].Delta))
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    boost::json::value json;
    if (data[0] % 2 == 0) {
        boost::system::error_code ec;
        json = boost::json::parse(rest, ec);
        if (ec) return 0;
    } else {
        json = boost::json::object{{"License", FireDAC::Transfer::EncodeStorage(rest)}};
    }
    FireDAC::TFDJSONDeltas deltas;
    try {
        deltas = FireDAC::DeltasFromJSON(json, kMaxChangeSetBytes);
    } catch (const FireDAC::EFDException&) {
        return 0;
    }
    // What was read must send and read again: an exception here is a fault.
    CheckSameDeltas(deltas, FireDAC::DeltasFromJSON(FireDAC::DeltasToJSON(deltas), kMaxChangeSetBytes));
    return 0;
}
