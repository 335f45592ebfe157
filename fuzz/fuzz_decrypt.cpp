// Fuzzes Decrypt on arbitrary stored texts: it either gives valid UTF-8 or throws the
// encoding error, and whatever it gives encrypts and decrypts back to itself.
#include "Quarn.Crypto.h"
#include "TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string stored(reinterpret_cast<const char*>(data), size);
    constexpr const char* kPassword = "fuzzing key";
    std::string plain;
    try {
        plain = Quarn::Crypto::Decrypt(kPassword, stored);
    } catch (const TextEncoding::EEncodingError&) {
        return 0;
    }
    if (!TextEncoding::IsValidUtf8(plain)) std::abort();
    if (Quarn::Crypto::Decrypt(kPassword, Quarn::Crypto::Encrypt(kPassword, plain)) != plain) std::abort();
    return 0;
}
