// Quarn.Crypto: the password cipher of the settings file.
//
// Stored form of an encrypted text: Base64 (one line) of an 8-byte random nonce N followed by
// the body, which has exactly as many bytes as the UTF-8 plaintext. AES-256 with IV = N and
// 8 zero bytes; body by CFB-8 below 16 bytes, CBC at multiples of 16, ciphertext stealing
// otherwise (see CryptoLib::CbcStealEncrypt). The empty text is stored as the empty text.
// Key: a password of exactly 16 UTF-16 code units gives its 32 UTF-16LE bytes; any other
// password gives SHA-1 of its Windows-1252 bytes followed by the first 12 bytes of that digest.
//
// Both functions share nothing between calls; any thread may call them. Texts are UTF-8;
// TextEncoding::EEncodingError is thrown for a password or plaintext that is not valid UTF-8
// and when decryption gives bytes that are not valid UTF-8 (wrong password or damaged text).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Quarn::Crypto {

std::string Encrypt(std::string_view password, std::string_view plaintext);
std::string Decrypt(std::string_view password, std::string_view stored);

namespace Internal {

using Nonce = std::array<std::uint8_t, 8>;
using NonceSource = std::function<Nonce()>;

// Encrypt with the nonce drawn from nonceSource (tests inject fixed nonces).
std::string Encrypt(std::string_view password, std::string_view plaintext, const NonceSource& nonceSource);

// The 32-byte AES key derived from password.
std::array<std::uint8_t, 32> DeriveKey(std::string_view password);

} // namespace Internal
} // namespace Quarn::Crypto
