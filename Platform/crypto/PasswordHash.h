// PasswordHash: password verifiers for personal accounts, Argon2id on libargon2.
//
// Contract
// - A verifier is the PHC string form libargon2 writes and reads
//   ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>", salt and hash in unpadded Base64), with a
//   16-byte salt from OpenSSL's random source and a 32-byte hash. Only Argon2id verifiers are
//   made or accepted.
// - Every function may be called from any thread. At most MaxConcurrent computations run at
//   once in the process (a caller beyond waits for a turn), so simultaneous logins take at most
//   MaxConcurrent x the verifier's memory cost, whatever their number.
// - A verifier whose memory cost is above MaxMemoryKiB, or that is not well formed, verifies
//   nothing (Verify is false); MakeVerifier throws CryptoLib::ECryptoError when libargon2 or the
//   random source fails. The password is never copied beyond libargon2's own working memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace PasswordHash {

// OWASP's Password Storage Cheat Sheet minimum for Argon2id: 19 MiB, 2 passes, 1 lane.
struct TCost {
    std::uint32_t MemoryKiB = 19 * 1024;
    std::uint32_t Passes = 2;
    std::uint32_t Lanes = 1;
};

inline constexpr unsigned MaxConcurrent = 4;
inline constexpr std::uint32_t MaxMemoryKiB = 256 * 1024;

std::string MakeVerifier(std::string_view password, const TCost& cost = {});

bool Verify(std::string_view verifier, std::string_view password);

// The cost a verifier was made with; false when it is no Argon2id verifier of ours.
bool CostOf(std::string_view verifier, TCost& cost);

} // namespace PasswordHash
