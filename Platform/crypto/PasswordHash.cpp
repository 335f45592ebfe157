#include "PasswordHash.h"

#include "CryptoLib.h"
#include "System.h"
#include "Text.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace PasswordHash {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::string_view kPrefix = "$argon2id$v=19$";

// The turns of the computations running now (MaxConcurrent at most).
class TTurns {
public:
    class TTurn {
    public:
        explicit TTurn(TTurns& turns) : turns_(turns) {
            std::unique_lock lock(turns_.mutex_);
            turns_.free_.wait(lock, [this] { return turns_.running_ < MaxConcurrent; });
            ++turns_.running_;
        }
        ~TTurn() {
            {
                std::lock_guard lock(turns_.mutex_);
                --turns_.running_;
            }
            turns_.free_.notify_one();
        }
        TTurn(const TTurn&) = delete;
        TTurn& operator=(const TTurn&) = delete;

    private:
        TTurns& turns_;
    };

private:
    std::mutex mutex_;
    std::condition_variable free_;
    unsigned running_ = 0;
};

TTurns& Turns() {
    static TTurns turns;
    return turns;
}

// Argon2's working memory (the verifier's memory cost) comes from the system and goes back to
// it at once: from the heap, each connection thread's arena would keep the 19 MiB it once
// used, and a burst of logins on many threads would leave that many times 19 MiB behind.
int AllocateWork(std::uint8_t** memory, std::size_t size) {
    *memory = static_cast<std::uint8_t*>(System::AllocatePages(size));
    return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}
void FreeWork(std::uint8_t* memory, std::size_t size) { System::FreePages(memory, size); }

// "m=19456,t=2,p=1$" after the version, in that order, each a plain decimal number; the rest
// after the "$" is left in text.
bool ReadCost(std::string_view& text, TCost& cost) {
    const auto number = [&text](std::string_view name, std::uint32_t& value) {
        if (text.substr(0, name.size()) != name) return false;
        text.remove_prefix(name.size());
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || end == text.data()) return false;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        return true;
    };
    if (!number("m=", cost.MemoryKiB) || !number(",t=", cost.Passes) || !number(",p=", cost.Lanes)) return false;
    if (text.empty() || text.front() != '$') return false;
    text.remove_prefix(1);
    return true;
}

// Base64 without its padding, as the PHC string form writes salt and hash.
std::string Unpadded(std::string_view bytes) {
    std::string text = Text::Base64Encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}
std::optional<std::string> FromUnpadded(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string padded(text);
    padded.append((4 - padded.size() % 4) % 4, '=');
    return Text::Base64Decode(padded);
}

// Argon2id of password under salt at cost into out; ARGON2_OK or libargon2's error.
int Compute(std::string_view password, std::string_view salt, const TCost& cost, std::uint8_t* out,
            std::size_t outBytes) {
    argon2_context context{};
    context.out = out;
    context.outlen = static_cast<std::uint32_t>(outBytes);
    context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    context.pwdlen = static_cast<std::uint32_t>(password.size());
    context.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt.data()));
    context.saltlen = static_cast<std::uint32_t>(salt.size());
    context.t_cost = cost.Passes;
    context.m_cost = cost.MemoryKiB;
    context.lanes = cost.Lanes;
    context.threads = cost.Lanes;
    context.version = ARGON2_VERSION_13;
    context.allocate_cbk = AllocateWork;
    context.free_cbk = FreeWork;
    context.flags = ARGON2_DEFAULT_FLAGS;
    TTurns::TTurn turn(Turns());
    return argon2_ctx(&context, Argon2_id);
}

} // namespace

bool CostOf(std::string_view verifier, TCost& cost) {
    if (verifier.substr(0, kPrefix.size()) != kPrefix) return false;
    verifier.remove_prefix(kPrefix.size());
    return ReadCost(verifier, cost);
}

std::string MakeVerifier(std::string_view password, const TCost& cost) {
    std::array<std::uint8_t, kSaltBytes> salt{};
    CryptoLib::RandomBytes(salt);
    const std::string_view saltText(reinterpret_cast<const char*>(salt.data()), salt.size());
    std::array<std::uint8_t, kHashBytes> hash{};
    const int result = Compute(password, saltText, cost, hash.data(), hash.size());
    if (result != ARGON2_OK) throw CryptoLib::ECryptoError(std::string("Argon2id: ") + argon2_error_message(result));
    std::string verifier = std::string(kPrefix) + "m=" + std::to_string(cost.MemoryKiB) +
                           ",t=" + std::to_string(cost.Passes) + ",p=" + std::to_string(cost.Lanes) + "$" +
                           Unpadded(saltText) + "$" +
                           Unpadded(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
    CryptoLib::Cleanse(hash.data(), hash.size());
    return verifier;
}

bool Verify(std::string_view verifier, std::string_view password) {
    if (verifier.substr(0, kPrefix.size()) != kPrefix) return false;
    std::string_view rest = verifier.substr(kPrefix.size());
    TCost cost;
    if (!ReadCost(rest, cost) || cost.MemoryKiB > MaxMemoryKiB || cost.Lanes == 0 || cost.Passes == 0) return false;
    const std::size_t dollar = rest.find('$');
    if (dollar == std::string_view::npos) return false;
    const std::optional<std::string> salt = FromUnpadded(rest.substr(0, dollar));
    const std::optional<std::string> want = FromUnpadded(rest.substr(dollar + 1));
    if (!salt || !want || salt->size() < ARGON2_MIN_SALT_LENGTH || want->size() < ARGON2_MIN_OUTLEN ||
        want->size() > 64)
        return false;
    std::array<std::uint8_t, 64> got{};
    if (Compute(password, *salt, cost, got.data(), want->size()) != ARGON2_OK) return false;
    const bool same = CRYPTO_memcmp(got.data(), want->data(), want->size()) == 0;
    CryptoLib::Cleanse(got.data(), got.size());
    return same;
}

} // namespace PasswordHash
