#include "Quarn.Crypto.h"

#include "CryptoLib.h"
#include "TextEncoding.h"

#include <cstring>

namespace Quarn::Crypto {
namespace {

using CryptoLib::Block;
using CryptoLib::Bytes;
using CryptoLib::ByteView;

constexpr std::size_t kNonceSize = 8;
constexpr std::size_t kPasswordUnitsForDirectKey = 16;

// Key that is wiped when it goes out of scope.
struct WipedKey {
    CryptoLib::Key256 value{};
    ~WipedKey() { CryptoLib::Cleanse(value.data(), value.size()); }
};

Block InitialisationVector(ByteView nonce) {
    Block iv{};
    std::memcpy(iv.data(), nonce.data(), kNonceSize);
    return iv;
}

Bytes EncryptBody(CryptoLib::Aes256& aes, const Block& iv, ByteView plaintext) {
    if (plaintext.size() < CryptoLib::kBlockSize) return CryptoLib::Cfb8Encrypt(aes, iv, plaintext);
    if (plaintext.size() % CryptoLib::kBlockSize == 0) return CryptoLib::CbcEncrypt(aes, iv, plaintext);
    return CryptoLib::CbcStealEncrypt(aes, iv, plaintext);
}

Bytes DecryptBody(CryptoLib::Aes256& aes, const Block& iv, ByteView body) {
    if (body.size() < CryptoLib::kBlockSize) return CryptoLib::Cfb8Decrypt(aes, iv, body);
    if (body.size() % CryptoLib::kBlockSize == 0) return CryptoLib::CbcDecrypt(aes, iv, body);
    return CryptoLib::CbcStealDecrypt(aes, iv, body);
}

Internal::Nonce RandomNonce() {
    Internal::Nonce nonce;
    CryptoLib::RandomBytes(nonce);
    return nonce;
}

} // namespace

namespace Internal {

std::array<std::uint8_t, 32> DeriveKey(std::string_view password) {
    TextEncoding::RequireUtf8(password, "The password");
    CryptoLib::Key256 key{};
    if (TextEncoding::Utf16Length(password) == kPasswordUnitsForDirectKey) {
        std::u16string units = TextEncoding::Utf8ToUtf16(password);
        for (std::size_t i = 0; i < units.size(); ++i) {
            key[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
            key[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
        }
        CryptoLib::Cleanse(units.data(), units.size() * sizeof(char16_t));
        return key;
    }
    std::string ansi = TextEncoding::Utf8ToWindows1252(password);
    auto digest = CryptoLib::Sha1(CryptoLib::AsBytes(ansi));
    CryptoLib::Cleanse(ansi.data(), ansi.size());
    std::memcpy(key.data(), digest.data(), digest.size());
    std::memcpy(key.data() + digest.size(), digest.data(), key.size() - digest.size());
    CryptoLib::Cleanse(digest.data(), digest.size());
    return key;
}

std::string Encrypt(std::string_view password, std::string_view plaintext, const NonceSource& nonceSource) {
    TextEncoding::RequireUtf8(plaintext, "The text to encrypt");
    if (plaintext.empty()) return {};
    WipedKey key{DeriveKey(password)};
    CryptoLib::Aes256 aes(key.value);

    const Nonce nonce = nonceSource();
    const Bytes body = EncryptBody(aes, InitialisationVector(nonce), CryptoLib::AsBytes(plaintext));
    Bytes raw(nonce.begin(), nonce.end());
    raw.insert(raw.end(), body.begin(), body.end());
    return CryptoLib::Base64Encode(raw);
}

} // namespace Internal

std::string Encrypt(std::string_view password, std::string_view plaintext) {
    return Internal::Encrypt(password, plaintext, RandomNonce);
}

std::string Decrypt(std::string_view password, std::string_view stored) {
    const Bytes raw = CryptoLib::Base64DecodeLenient(stored);
    if (raw.size() <= kNonceSize) return {};
    WipedKey key{Internal::DeriveKey(password)};
    CryptoLib::Aes256 aes(key.value);

    const ByteView all(raw);
    const Bytes plain = DecryptBody(aes, InitialisationVector(all.first(kNonceSize)), all.subspan(kNonceSize));
    const std::string_view text = CryptoLib::AsText(plain);
    TextEncoding::RequireUtf8(text, "The decrypted text");
    return std::string(text);
}

} // namespace Quarn::Crypto
