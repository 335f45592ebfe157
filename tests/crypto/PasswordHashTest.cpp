#include "CryptoLib.h"
#include "PasswordHash.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A small cost keeps the tests quick; the form and the checks are the same at any cost.
constexpr PasswordHash::TCost kQuick{1024, 1, 1};

TEST(PasswordHashTest, VerifierHasThePhcFormAndTheDefaultCostIsOwaspsMinimum) {
    const std::string verifier = PasswordHash::MakeVerifier("correct horse");
    EXPECT_EQ(verifier.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << verifier;
    PasswordHash::TCost cost;
    ASSERT_TRUE(PasswordHash::CostOf(verifier, cost));
    EXPECT_EQ(cost.MemoryKiB, 19456u);
    EXPECT_TRUE(PasswordHash::Verify(verifier, "correct horse"));
}

TEST(PasswordHashTest, VerifiesOnlyTheSamePasswordBytes) {
    const std::string verifier = PasswordHash::MakeVerifier(std::string("p\0w", 3), kQuick);
    struct Case {
        std::string password;
        bool valid;
    };
    const Case cases[] = {
        {std::string("p\0w", 3), true}, {"p", false}, {std::string("p\0W", 3), false}, {"", false},
        {std::string("p\0w ", 4), false},
    };
    for (const Case& c : cases) EXPECT_EQ(PasswordHash::Verify(verifier, c.password), c.valid) << c.password.size();
}

TEST(PasswordHashTest, OurPhcFormIsTheOneLibargon2ReadsAndWrites) {
    const std::string ours = PasswordHash::MakeVerifier("interop", kQuick);
    EXPECT_EQ(argon2id_verify(ours.c_str(), "interop", 7), ARGON2_OK) << ours;
    char theirs[256] = {};
    const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(argon2id_hash_encoded(1, 1024, 1, "interop", 7, salt, sizeof salt, 32, theirs, sizeof theirs), ARGON2_OK);
    EXPECT_TRUE(PasswordHash::Verify(theirs, "interop")) << theirs;
    EXPECT_FALSE(PasswordHash::Verify(theirs, "interoP"));
}

TEST(PasswordHashTest, TwoVerifiersOfOnePasswordDiffer) {
    EXPECT_NE(PasswordHash::MakeVerifier("same", kQuick), PasswordHash::MakeVerifier("same", kQuick));
}

TEST(PasswordHashTest, MalformedOrCostlyVerifiersVerifyNothing) {
    const std::string good = PasswordHash::MakeVerifier("pw", kQuick);
    const std::string cases[] = {
        "",
        "plain text",
        "$argon2i$v=19$m=1024,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA", // another variant
        good.substr(0, good.size() - 4),                                 // cut short
        "$argon2id$v=19$m=4194304,t=1,p=1" + good.substr(good.find("$", 30)), // 4 GiB asked for
        "$argon2id$v=19$m=1024,t=0,p=1" + good.substr(good.find("$", 30)),
    };
    for (const std::string& verifier : cases) EXPECT_FALSE(PasswordHash::Verify(verifier, "pw")) << verifier;
}

TEST(PasswordHashTest, SimultaneousVerificationsAllAnswerRight) {
    const std::string verifier = PasswordHash::MakeVerifier("pw", kQuick);
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] { right += PasswordHash::Verify(verifier, i % 2 ? "pw" : "wrong") == (i % 2 == 1); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), 16);
}

TEST(CryptoLibTest, HmacSha256MatchesRfc4231Case2) {
    const auto digest = CryptoLib::HmacSha256(CryptoLib::AsBytes("Jefe"), CryptoLib::AsBytes("what do ya want for nothing?"));
    std::string hex;
    for (auto b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

} // namespace
