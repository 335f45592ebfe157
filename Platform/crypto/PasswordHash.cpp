#include "PasswordHash.h"

#include "CryptoLib.h"

#include <argon2.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <vector>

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

// "m=19456,t=2,p=1" after the version, in that order, each a plain decimal number.
bool ReadCost(std::string_view text, TCost& cost) {
    const auto number = [&text](std::string_view name, std::uint32_t& value) {
        if (text.substr(0, name.size()) != name) return false;
        text.remove_prefix(name.size());
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || end == text.data()) return false;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        return true;
    };
    return number("m=", cost.MemoryKiB) && number(",t=", cost.Passes) && number(",p=", cost.Lanes) && !text.empty() &&
           text.front() == '$';
}

} // namespace

bool CostOf(std::string_view verifier, TCost& cost) {
    if (verifier.substr(0, kPrefix.size()) != kPrefix) return false;
    return ReadCost(verifier.substr(kPrefix.size()), cost);
}

std::string MakeVerifier(std::string_view password, const TCost& cost) {
    std::array<std::uint8_t, kSaltBytes> salt{};
    CryptoLib::RandomBytes(salt);
    const std::size_t length =
        argon2_encodedlen(cost.Passes, cost.MemoryKiB, cost.Lanes, kSaltBytes, kHashBytes, Argon2_id);
    std::vector<char> encoded(length + 1, '\0');
    int result;
    {
        TTurns::TTurn turn(Turns());
        result = argon2id_hash_encoded(cost.Passes, cost.MemoryKiB, cost.Lanes, password.data(), password.size(),
                                       salt.data(), salt.size(), kHashBytes, encoded.data(), encoded.size());
    }
    if (result != ARGON2_OK) throw CryptoLib::ECryptoError(std::string("Argon2id: ") + argon2_error_message(result));
    return std::string(encoded.data());
}

bool Verify(std::string_view verifier, std::string_view password) {
    TCost cost;
    if (!CostOf(verifier, cost) || cost.MemoryKiB > MaxMemoryKiB || cost.Lanes == 0 || cost.Passes == 0) return false;
    const std::string terminated(verifier); // libargon2 reads a C string
    TTurns::TTurn turn(Turns());
    return argon2id_verify(terminated.c_str(), password.data(), password.size()) == ARGON2_OK;
}

} // namespace PasswordHash
