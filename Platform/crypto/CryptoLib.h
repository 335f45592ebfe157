// CryptoLib: the cryptographic primitives of the password cipher, on OpenSSL libcrypto.
//
// Contract
// - AES-256 single-block operations, SHA-1 and random bytes come from OpenSSL; the block
//   modes (CFB-8, CBC, and the ciphertext-stealing form of the stored password) and the
//   lenient Base64 decoder are ours, because the stored form fixes details no library mode
//   has (stealing chained twice on the same block, decoding that ignores a short last group).
// - An Aes256 object belongs to one thread at a time; everything else is a pure function
//   and any thread may call it.
// - Every OpenSSL failure becomes ECryptoError with the operation and OpenSSL's reason;
//   misuse (wrong lengths for a mode) is std::invalid_argument.
// - Key material and plaintext live in Bytes, whose storage is wiped (OPENSSL_cleanse) when
//   it is released; Aes256 wipes its key schedule when destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace CryptoLib {

class ECryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Overwrites memory so that the compiler cannot drop the write.
void Cleanse(void* data, std::size_t size);

// Allocator that wipes memory before handing it back.
template <typename T>
struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() = default;
    template <typename U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        Cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const CleansingAllocator<U>&) const noexcept {
        return true;
    }
};

using Bytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;
constexpr std::size_t kBlockSize = 16;
using Block = std::array<std::uint8_t, kBlockSize>;
using Key256 = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

ByteView AsBytes(std::string_view text);
std::string_view AsText(ByteView bytes);

// Whether two secrets (passwords, user names) are equal, in time that depends on neither their
// contents nor their lengths: SHA-256 of both, then CRYPTO_memcmp of the digests. The one
// comparison of secrets in the system.
bool SameSecret(std::string_view a, std::string_view b) noexcept;

// AES-256 (FIPS-197) on single 16-byte blocks.
class Aes256 {
public:
    explicit Aes256(const Key256& key);
    ~Aes256();
    Aes256(const Aes256&) = delete;
    Aes256& operator=(const Aes256&) = delete;

    Block Encrypt(const Block& in);
    Block Decrypt(const Block& in);

private:
    struct ContextFree {
        void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
    };
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> encrypt_;
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> decrypt_;
};

// 8-bit cipher feedback from iv, any length.
Bytes Cfb8Encrypt(Aes256& aes, const Block& iv, ByteView plaintext);
Bytes Cfb8Decrypt(Aes256& aes, const Block& iv, ByteView ciphertext);

// Cipher block chaining from iv without padding; the length must be a multiple of 16.
Bytes CbcEncrypt(Aes256& aes, const Block& iv, ByteView plaintext);
Bytes CbcDecrypt(Aes256& aes, const Block& iv, ByteView ciphertext);

// Ciphertext stealing of the stored password form, for 16k + m bytes with k >= 1 and
// 1 <= m <= 15: blocks 1..k-1 by CBC; X = AES(Pk ^ C[k-1]); Y = Q followed by the last 16-m
// bytes of X; Z = AES(Y ^ C[k-1]) (chained on C[k-1] again, not on X); the output is
// C1..C[k-1], Z, then the first m bytes of X. Output length equals input length.
Bytes CbcStealEncrypt(Aes256& aes, const Block& iv, ByteView plaintext);
Bytes CbcStealDecrypt(Aes256& aes, const Block& iv, ByteView ciphertext);

Sha1Digest Sha1(ByteView data);

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest Sha256(ByteView data);
// HMAC-SHA256 (RFC 2104) of data under key.
Sha256Digest HmacSha256(ByteView key, ByteView data);

// Fills out from OpenSSL's random generator; throws ECryptoError when it fails.
void RandomBytes(std::span<std::uint8_t> out);

// RFC 4648 section 4 alphabet, "=" padding, one line.
std::string Base64Encode(ByteView data);

// Lenient decoding: the text is taken in groups of four characters and a last group of fewer
// than four is ignored; within a group decoding stops at the first "=" (a group of c
// characters before it gives floor(6c/8) bytes). Characters outside the alphabet are not
// rejected: each counts as the value 0 (as "A" would), so the groups after it keep their
// positions. Never throws for any input.
Bytes Base64DecodeLenient(std::string_view text);

} // namespace CryptoLib
