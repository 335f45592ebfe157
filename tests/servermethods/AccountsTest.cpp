#include "Accounts.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using Accounts::TRole;

class AccountsTest : public ::testing::Test {
protected:
    TestSupport::TempFolder folder{"quarn-accounts"};
    // An empty file is an empty SQLite database: the licence database beside which the
    // accounts are kept.
    const bool made = static_cast<bool>(std::ofstream(folder / "db.sdb"));
    Accounts::TAccountStore store{(folder / "db.sdb").string()};
};

TEST_F(AccountsTest, NoFileMeansNoAccountsAndNoLogin) {
    EXPECT_FALSE(store.HasAccounts());
    EXPECT_FALSE(store.Login("anne", "pw", "127.0.0.1"));
    EXPECT_TRUE(store.ListAccounts().empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "db.history.sdb")) << "a read must not create the file";
}

TEST_F(AccountsTest, AnAccountLogsInWithItsOwnPasswordOnlyWhileEnabled) {
    store.AddAccount("anne", TRole::Editor, "s3cret");
    EXPECT_TRUE(store.HasAccounts());
    const auto principal = store.Login("anne", "s3cret", "127.0.0.1");
    ASSERT_TRUE(principal);
    EXPECT_EQ(principal->UserName, "anne");
    EXPECT_EQ(principal->Role, TRole::Editor);
    EXPECT_FALSE(principal->IsToken);
    EXPECT_FALSE(store.Login("anne", "S3cret", "127.0.0.1"));
    EXPECT_FALSE(store.Login("Anne", "s3cret", "127.0.0.1"));
    EXPECT_FALSE(store.Login("anne", "", "127.0.0.1"));

    store.SetEnabled("anne", false);
    EXPECT_FALSE(store.Login("anne", "s3cret", "127.0.0.1")) << "a remembered login must be forgotten";
    store.SetEnabled("anne", true);
    EXPECT_TRUE(store.Login("anne", "s3cret", "127.0.0.1"));
    EXPECT_FALSE(store.FindAccount("anne")->LastLogin.empty());
}

TEST_F(AccountsTest, PasswordAndRoleChangesTakeEffectAtOnce) {
    store.AddAccount("bob", TRole::Administrator, "old");
    ASSERT_TRUE(store.Login("bob", "old", "a"));
    store.SetPassword("bob", "new");
    EXPECT_FALSE(store.Login("bob", "old", "a"));
    ASSERT_TRUE(store.Login("bob", "new", "a"));
    store.SetRole("bob", TRole::Reader);
    EXPECT_EQ(store.Login("bob", "new", "a")->Role, TRole::Reader);
    store.RemoveAccount("bob");
    EXPECT_FALSE(store.Login("bob", "new", "a"));
}

TEST_F(AccountsTest, ChangesThatMakeNoSenseAreRefusedWithAReason) {
    store.AddAccount("carl", TRole::Editor, "pw");
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* message;
    };
    const Case cases[] = {
        {"twice", [&] { store.AddAccount("carl", TRole::Reader, "x"); }, "exists already"},
        {"reserved name", [&] { store.AddAccount("token", TRole::Reader, "x"); }, "not allowed"},
        {"bad name", [&] { store.AddAccount("a b", TRole::Reader, "x"); }, "not allowed"},
        {"empty password", [&] { store.AddAccount("dora", TRole::Reader, ""); }, "must not be empty"},
        {"unknown", [&] { store.SetRole("nobody", TRole::Reader); }, "No account"},
        {"token above owner", [&] { store.CreateToken("carl", "t", TRole::Administrator, 90); }, "above its owner"},
        {"token without owner", [&] { store.CreateToken("nobody", "t", TRole::Reader, 90); }, "No enabled account"},
        {"token expiry", [&] { store.CreateToken("carl", "t", TRole::Reader, 0); }, "1 to 3650 days"},
        {"revoke unknown", [&] { store.RevokeToken("none"); }, "No token"},
    };
    for (const Case& c : cases) {
        try {
            c.change();
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const Accounts::EAccountError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST_F(AccountsTest, ATokenIsShownOnceStoredAsADigestAndActsAtMostAsItsOwner) {
    store.AddAccount("ops", TRole::Editor, "pw");
    const std::string token = store.CreateToken("ops", "feeder", TRole::Reader, 90);
    EXPECT_EQ(token.rfind("qh_", 0), 0u);
    EXPECT_EQ(token.size(), 3u + 43u);
    const auto principal = store.Login(Accounts::kTokenUser, token, "10.0.0.7");
    ASSERT_TRUE(principal);
    EXPECT_EQ(principal->UserName, "token:feeder");
    EXPECT_EQ(principal->Owner, "ops");
    EXPECT_EQ(principal->Role, TRole::Reader);
    EXPECT_TRUE(principal->IsToken);
    EXPECT_EQ(store.FindToken("feeder")->LastUsedFrom, "10.0.0.7");
    EXPECT_FALSE(store.Login("ops", token, "a")) << "a token is no password of its owner";

    // The owner's role lowered below the token's: the token acts at the owner's.
    const std::string editorToken = store.CreateToken("ops", "writer", TRole::Editor, 90);
    store.SetRole("ops", TRole::Reader);
    EXPECT_EQ(store.Login(Accounts::kTokenUser, editorToken, "a")->Role, TRole::Reader);
    // A disabled owner's tokens log in no more; revoked ones never again.
    store.SetEnabled("ops", false);
    store.Forget();
    EXPECT_FALSE(store.Login(Accounts::kTokenUser, token, "a"));
    store.SetEnabled("ops", true);
    ASSERT_TRUE(store.Login(Accounts::kTokenUser, token, "a"));
    store.RevokeToken("feeder");
    EXPECT_FALSE(store.Login(Accounts::kTokenUser, token, "a"));
    ASSERT_EQ(store.ListTokens("ops").size(), 1u);
    EXPECT_EQ(store.ListTokens().at(0).Name, "writer");
}

TEST_F(AccountsTest, EightSimultaneousLoginsOfSeveralAccountsAreEachTheirOwn) {
    for (int i = 0; i < 4; ++i) store.AddAccount("user" + std::to_string(i), TRole::Reader, "pw" + std::to_string(i));
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            const std::string name = "user" + std::to_string(i % 4);
            const auto principal = store.Login(name, "pw" + std::to_string(i % 4), "a");
            right += principal && principal->UserName == name && !store.Login(name, "pw" + std::to_string((i + 1) % 4), "a");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), 8);
}

} // namespace
