// "--encrypt-password": reading the password, the settings key, errors, and a stored form
// that the settings loading reads back.
#include "PasswordCommand.h"
#include "SettingsKeyCommand.h"
#include "Quarn.Crypto.h"
#include "TempFolder.h"
#include "Utils.LicManSettings.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using PasswordCommand::Internal::TOptions;
using SettingsTest::ScopedEnv;

constexpr const char* kKey = "settings key of the tests";

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

Outcome Command(const std::string& input, const TOptions& options) {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int code = PasswordCommand::Internal::RunEncryptPassword(in, out, err, options);
    return {code, out.str(), err.str()};
}

std::string StoredLine(const Outcome& run) {
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    return run.out.substr(0, run.out.size() - 1);
}

TEST(EncryptPassword, PipedInputGivesItsFirstLine) {
    const TOptions options{false, kKey};
    const std::pair<std::string, std::string> cases[] = {
        {"secret", "secret"},
        {"secret\n", "secret"},
        {"secret\r\n", "secret"},
        {"secret\nsecond line\n", "secret"},
        {" with blanks ", " with blanks "},
        {"J\xC3\xB6rg \xE2\x82\xAC", "J\xC3\xB6rg \xE2\x82\xAC"},
    };
    for (const auto& [input, password] : cases) {
        const Outcome run = Command(input, options);
        EXPECT_EQ(Quarn::Crypto::Decrypt(kKey, StoredLine(run)), password) << input;
        EXPECT_EQ(run.err, "");
    }
}

TEST(EncryptPassword, TerminalInputIsAskedTwice) {
    const Outcome same = Command("secret\nsecret\n", {true, kKey});
    EXPECT_EQ(Quarn::Crypto::Decrypt(kKey, StoredLine(same)), "secret");
    EXPECT_EQ(same.err, "Password: \nRepeat password: \n");

    const Outcome differ = Command("secret\nsecreT\n", {true, kKey});
    EXPECT_EQ(differ.code, 1);
    EXPECT_EQ(differ.out, "");
    EXPECT_NE(differ.err.find("The passwords do not match."), std::string::npos);
    EXPECT_EQ(differ.err.find("secre"), std::string::npos) << "the password is never shown";
}

TEST(EncryptPassword, FailsClearlyOnBadInputOrMissingKey) {
    const struct {
        std::string input;
        TOptions options;
        const char* message;
    } cases[] = {
        {"secret\n", {false, std::nullopt}, "No settings key is available"},
        {"", {false, kKey}, "The password is empty"},
        {"\n", {false, kKey}, "The password is empty"},
        {"J\xF6rg\n", {false, kKey}, "The password is not valid UTF-8"},
        {std::string(PasswordCommand::kMaxPasswordBytes + 1, 'p'), {false, kKey}, "The password is too long"},
    };
    for (const auto& c : cases) {
        const Outcome run = Command(c.input, c.options);
        EXPECT_EQ(run.code, 1) << c.message;
        EXPECT_EQ(run.out, "") << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST(EncryptPassword, LongestPasswordStillFitsASettingsValueAndLoadsBack) {
    SettingsTest::TempFolder temp;
    ScopedEnv docs{"QUARN_COMMON_DOCUMENTS", temp / "docs"};
    ScopedEnv key{"QUARN_SETTINGS_KEY", kKey};
    ScopedEnv credentials{"CREDENTIALS_DIRECTORY", std::nullopt};

    const std::string password(PasswordCommand::kMaxPasswordBytes, 'p');
    std::istringstream in(password + "\n");
    std::ostringstream out, err;
    ASSERT_EQ(PasswordCommand::RunEncryptPassword(in, out, err), 0) << err.str();
    const std::string stored = out.str().substr(0, out.str().size() - 1);
    EXPECT_LE(stored.size(), 2047u);

    SettingsTest::WriteFile(temp / "Service.settings", "[General]\nServerPassword=" + stored + "\n");
    Utils::LicManSettings::TLicManSettings::LoadFor(temp / "Service");
    EXPECT_EQ(Utils::LicManSettings::ServerPassword, password);
    Utils::LicManSettings::Finalization();
}

TEST(RekeySettings, ReplacesTheOneServerPasswordValueOfSectionGeneralAndNothingElse) {
    using SettingsKeyCommand::Internal::WithServerPassword;
    struct Case {
        std::string what, text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"plain", "[General]\nPort=1\nServerPassword=old\nLogLevel=3\n",
         "[General]\nPort=1\nServerPassword=NEW\nLogLevel=3\n"},
        {"CR LF, blanks and letter case kept", "; c\r\n[ general ]\r\n  serverpassword = old \r\n",
         "; c\r\n[ general ]\r\n  serverpassword =NEW\r\n"},
        {"another section's key untouched", "[Other]\nServerPassword=x\n[General]\nServerPassword=old",
         "[Other]\nServerPassword=x\n[General]\nServerPassword=NEW"},
        {"only the first of two", "[General]\nServerPassword=a\nServerPassword=b\n",
         "[General]\nServerPassword=NEW\nServerPassword=b\n"},
        {"a commented line is no key", "[General]\n;ServerPassword=a\n", std::nullopt},
        {"no such key", "[General]\nServerUser=admin\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(WithServerPassword(c.text, "NEW"), c.want) << c.what;
}

TEST(RekeySettings, TheEarlierInstallationsKeyIsRecognised) {
    EXPECT_TRUE(SettingsKeyCommand::IsEarlierInstallationsKey("Hollow7Tide9Mirror4Basalt"));
    EXPECT_FALSE(SettingsKeyCommand::IsEarlierInstallationsKey("hollow7tide9mirror4basalt"));
    EXPECT_FALSE(SettingsKeyCommand::IsEarlierInstallationsKey(""));
}

} // namespace
