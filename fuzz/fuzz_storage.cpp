// Fuzz target for the readers of the data-set and delta storage and of the transfer text.
// Every damaged input must end in EFDStorageException; every accepted storage must write back
// to exactly the same bytes (the format has one encoding per content, in version 2 too).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FireDAC.Storage.h"
#include "FireDAC.Transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const FireDAC::TFDMemTable table = FireDAC::Storage::LoadDataSet(bytes);
        if (FireDAC::Storage::SaveDataSet(table.Meta, table.Rows) != bytes) std::abort();
    } catch (const FireDAC::EFDStorageException&) {
    }
    try {
        const FireDAC::TFDDelta delta = FireDAC::Storage::LoadDelta(bytes);
        if (FireDAC::Storage::SaveDelta(delta) != bytes) std::abort();
    } catch (const FireDAC::EFDStorageException&) {
    }
    try {
        FireDAC::Transfer::DecodeStorage(bytes, 1 << 20);
    } catch (const FireDAC::EFDStorageException&) {
    }
    return 0;
}
