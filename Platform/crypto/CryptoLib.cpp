#include "CryptoLib.h"

#include "Text.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace CryptoLib {
namespace {

// The one place where OpenSSL's error queue becomes an exception.
[[noreturn]] void ThrowOpenSslError(const char* operation) {
    std::string message = std::string(operation) + " failed";
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        message += ": ";
        message += reason;
    }
    ERR_clear_error();
    throw ECryptoError(message);
}

void XorInto(Block& target, const std::uint8_t* other) {
    for (std::size_t i = 0; i < kBlockSize; ++i) target[i] ^= other[i];
}

Block LoadBlock(const std::uint8_t* p) {
    Block b;
    std::memcpy(b.data(), p, kBlockSize);
    return b;
}

void RequireWholeBlocks(ByteView data, const char* mode) {
    if (data.size() % kBlockSize != 0) {
        throw std::invalid_argument(std::string(mode) + ": length must be a multiple of 16");
    }
}

void RequireStealingLength(ByteView data) {
    if (data.size() < kBlockSize || data.size() % kBlockSize == 0) {
        throw std::invalid_argument("ciphertext stealing: length must be 16k + m, k >= 1, 1 <= m <= 15");
    }
}

// Wipes a block on scope exit.
struct WipedBlock {
    Block value{};
    ~WipedBlock() { Cleanse(value.data(), value.size()); }
};

} // namespace

void Cleanse(void* data, std::size_t size) {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

ByteView AsBytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

std::string_view AsText(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

bool SameSecret(std::string_view a, std::string_view b) noexcept {
    unsigned char da[SHA256_DIGEST_LENGTH];
    unsigned char db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// --- AES-256 ----------------------------------------------------------------------------

void Aes256::ContextFree::operator()(EVP_CIPHER_CTX* ctx) const noexcept {
    EVP_CIPHER_CTX_free(ctx); // also wipes the key schedule
}

Aes256::Aes256(const Key256& key) : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
    if (!encrypt_ || !decrypt_) ThrowOpenSslError("EVP_CIPHER_CTX_new");
    if (EVP_EncryptInit_ex(encrypt_.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(encrypt_.get(), 0) != 1) {
        ThrowOpenSslError("AES-256 encryption setup");
    }
    if (EVP_DecryptInit_ex(decrypt_.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(decrypt_.get(), 0) != 1) {
        ThrowOpenSslError("AES-256 decryption setup");
    }
}

Aes256::~Aes256() = default;

Block Aes256::Encrypt(const Block& in) {
    Block out;
    int written = 0;
    if (EVP_EncryptUpdate(encrypt_.get(), out.data(), &written, in.data(), kBlockSize) != 1 ||
        written != static_cast<int>(kBlockSize)) {
        ThrowOpenSslError("AES-256 block encryption");
    }
    return out;
}

Block Aes256::Decrypt(const Block& in) {
    Block out;
    int written = 0;
    if (EVP_DecryptUpdate(decrypt_.get(), out.data(), &written, in.data(), kBlockSize) != 1 ||
        written != static_cast<int>(kBlockSize)) {
        ThrowOpenSslError("AES-256 block decryption");
    }
    return out;
}

// --- Block modes ------------------------------------------------------------------------

Bytes Cfb8Encrypt(Aes256& aes, const Block& iv, ByteView plaintext) {
    Bytes out(plaintext.size());
    WipedBlock reg{iv};
    for (std::size_t i = 0; i < plaintext.size(); ++i) {
        const std::uint8_t c = plaintext[i] ^ aes.Encrypt(reg.value)[0];
        std::memmove(reg.value.data(), reg.value.data() + 1, kBlockSize - 1);
        reg.value[kBlockSize - 1] = c;
        out[i] = c;
    }
    return out;
}

Bytes Cfb8Decrypt(Aes256& aes, const Block& iv, ByteView ciphertext) {
    Bytes out(ciphertext.size());
    WipedBlock reg{iv};
    for (std::size_t i = 0; i < ciphertext.size(); ++i) {
        const std::uint8_t c = ciphertext[i];
        out[i] = c ^ aes.Encrypt(reg.value)[0];
        std::memmove(reg.value.data(), reg.value.data() + 1, kBlockSize - 1);
        reg.value[kBlockSize - 1] = c;
    }
    return out;
}

Bytes CbcEncrypt(Aes256& aes, const Block& iv, ByteView plaintext) {
    RequireWholeBlocks(plaintext, "CBC encryption");
    Bytes out(plaintext.size());
    Block chain = iv;
    for (std::size_t at = 0; at < plaintext.size(); at += kBlockSize) {
        WipedBlock block{LoadBlock(plaintext.data() + at)};
        XorInto(block.value, chain.data());
        chain = aes.Encrypt(block.value);
        std::memcpy(out.data() + at, chain.data(), kBlockSize);
    }
    return out;
}

Bytes CbcDecrypt(Aes256& aes, const Block& iv, ByteView ciphertext) {
    RequireWholeBlocks(ciphertext, "CBC decryption");
    Bytes out(ciphertext.size());
    Block chain = iv;
    for (std::size_t at = 0; at < ciphertext.size(); at += kBlockSize) {
        const Block cipher = LoadBlock(ciphertext.data() + at);
        WipedBlock plain{aes.Decrypt(cipher)};
        XorInto(plain.value, chain.data());
        std::memcpy(out.data() + at, plain.value.data(), kBlockSize);
        chain = cipher;
    }
    return out;
}

Bytes CbcStealEncrypt(Aes256& aes, const Block& iv, ByteView plaintext) {
    RequireStealingLength(plaintext);
    const std::size_t m = plaintext.size() % kBlockSize;
    const std::size_t full = plaintext.size() - m; // k whole blocks
    const std::size_t lead = full - kBlockSize;    // blocks 1..k-1

    Bytes out = CbcEncrypt(aes, iv, plaintext.first(lead));
    const Block chain = lead == 0 ? iv : LoadBlock(out.data() + lead - kBlockSize);

    WipedBlock x{LoadBlock(plaintext.data() + lead)};
    XorInto(x.value, chain.data());
    x.value = aes.Encrypt(x.value);

    WipedBlock y{x.value};
    std::memcpy(y.value.data(), plaintext.data() + full, m);
    XorInto(y.value, chain.data());
    const Block z = aes.Encrypt(y.value);

    out.resize(plaintext.size());
    std::memcpy(out.data() + lead, z.data(), kBlockSize);
    std::memcpy(out.data() + full, x.value.data(), m);
    return out;
}

Bytes CbcStealDecrypt(Aes256& aes, const Block& iv, ByteView ciphertext) {
    RequireStealingLength(ciphertext);
    const std::size_t m = ciphertext.size() % kBlockSize;
    const std::size_t full = ciphertext.size() - m;
    const std::size_t lead = full - kBlockSize;

    Bytes out = CbcDecrypt(aes, iv, ciphertext.first(lead));
    const Block chain = lead == 0 ? iv : LoadBlock(ciphertext.data() + lead - kBlockSize);

    WipedBlock y{aes.Decrypt(LoadBlock(ciphertext.data() + lead))};
    XorInto(y.value, chain.data());

    WipedBlock x{y.value};
    std::memcpy(x.value.data(), ciphertext.data() + full, m);
    WipedBlock last{aes.Decrypt(x.value)};
    XorInto(last.value, chain.data());

    out.resize(ciphertext.size());
    std::memcpy(out.data() + lead, last.value.data(), kBlockSize);
    std::memcpy(out.data() + full, y.value.data(), m);
    return out;
}

// --- Digest, randomness, Base64 ---------------------------------------------------------

Sha1Digest Sha1(ByteView data) {
    Sha1Digest digest;
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
        length != digest.size()) {
        ThrowOpenSslError("SHA-1");
    }
    return digest;
}

Sha256Digest Sha256(ByteView data) {
    Sha256Digest digest;
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        ThrowOpenSslError("SHA-256");
    }
    return digest;
}

Sha256Digest HmacSha256(ByteView key, ByteView data) {
    Sha256Digest digest;
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), digest.data(),
             &length) == nullptr ||
        length != digest.size()) {
        ThrowOpenSslError("HMAC-SHA256");
    }
    return digest;
}

void RandomBytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) ThrowOpenSslError("RAND_bytes");
        out = out.subspan(chunk);
    }
}

std::string Base64Encode(ByteView data) {
    return Text::Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Bytes Base64DecodeLenient(std::string_view text) {
    std::array<std::uint8_t, 256> value{}; // characters outside the alphabet count as 0
    for (std::size_t i = 0; i < Text::kBase64Alphabet.size(); ++i) {
        value[static_cast<unsigned char>(Text::kBase64Alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at + 4 <= text.size(); at += 4) {
        std::uint32_t bits = 0;
        std::size_t count = 0;
        while (count < 4 && text[at + count] != '=') {
            bits = (bits << 6) | value[static_cast<unsigned char>(text[at + count])];
            ++count;
        }
        bits <<= 6 * (4 - count);
        for (std::size_t i = 0; i < count * 6 / 8; ++i) {
            out.push_back(static_cast<std::uint8_t>(bits >> (16 - 8 * i)));
        }
    }
    return out;
}

} // namespace CryptoLib
