// Loading the settings: where the file is found, defaults, the data folder, the stored
// password and the settings key, and every row of the failure table.
#include "IniFile.h"
#include "SettingsCases.h"
#include "Quarn.Crypto.h"
#include "TempFolder.h"
#include "TextEncoding.h"
#include "Utils.LicManSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace S = Utils::LicManSettings;
using S::TLicManSettings;
using SettingsTest::MakeStale;
using SettingsTest::ScopedEnv;
using SettingsTest::SettingsCases;
using SettingsTest::Shown;
using SettingsTest::TSettingCases;
using SettingsTest::TValue;
using SettingsTest::ValueOf;
using SettingsTest::TempFolder;
using SettingsTest::WriteFile;

constexpr const char* kKey = "settings key of the tests";

class LicManSettings : public ::testing::Test {
protected:
    TempFolder temp;
    const std::string docs = temp / "docs";
    const std::string program = temp / "bin/QuarnhubManagerService";
    const std::string nextToProgram = program + ".settings";
    const std::string inMakersFolder = docs + "/MQ2V/QuarnhubManagerService.settings";
    const std::string dataFolder = docs + "/MQ2V/Data";
    const std::string defaultDataBase = docs + "/MQ2V/Data/DBQuarnbase.sdb";
    ScopedEnv docsEnv{"QUARN_COMMON_DOCUMENTS", docs};
    ScopedEnv keyEnv{"QUARN_SETTINGS_KEY", kKey};
    ScopedEnv credentialsEnv{"CREDENTIALS_DIRECTORY", std::nullopt};
    const std::string etc = temp / "etc/quarnhub";
    const std::string inSettingsFolder = etc + "/QuarnhubManagerService.settings";
    ScopedEnv settingsFolderEnv{"QUARN_SETTINGS_FOLDER", etc};

    void SetUp() override {
        // Values left over from an earlier load must not pass for defaults.
        S::Port = 99, S::LogLevel = 99;
        S::ServerUser = S::ServerPassword = S::PathInfo = S::DataBaseName = "stale";
    }
    void TearDown() override {
        S::UseSettingsFile({});
        S::Finalization();
    }

    void ExpectDefaults() {
        EXPECT_EQ(S::Port, 0);
        EXPECT_EQ(S::ServerUser, "");
        EXPECT_EQ(S::ServerPassword, "");
        EXPECT_EQ(S::PathInfo, "");
        EXPECT_EQ(S::DataBaseName, defaultDataBase);
        EXPECT_EQ(S::LogLevel, 3);
    }
};

TEST_F(LicManSettings, NoFileAnywhereGivesDefaultsAndCreatesTheDataFolder) {
    TLicManSettings::LoadFor(program);
    ExpectDefaults();
    EXPECT_TRUE(fs::is_directory(dataFolder));
    EXPECT_EQ(S::SettingsFileName(), inMakersFolder);
}

TEST_F(LicManSettings, ReadsAllValuesFromTheFileNextToTheProgram) {
    WriteFile(nextToProgram,
              "[General]\nPort=8080\nServerUser=admin\nServerPassword=" +
                  Quarn::Crypto::Encrypt(kKey, "s3cr\xC3\xABt") +
                  "\nPathInfo=ds_manager/\nDataBaseName=/srv/q/Licences.sdb\nLogLevel=1\n");
    TLicManSettings::LoadFor(program);
    EXPECT_EQ(S::Port, 8080);
    EXPECT_EQ(S::ServerUser, "admin");
    EXPECT_EQ(S::ServerPassword, "s3cr\xC3\xABt");
    EXPECT_EQ(S::PathInfo, "ds_manager/");
    EXPECT_EQ(S::DataBaseName, "/srv/q/Licences.sdb");
    EXPECT_EQ(S::LogLevel, 1);
    EXPECT_EQ(S::SettingsFileName(), nextToProgram);
    EXPECT_TRUE(fs::is_directory(dataFolder)) << "created also when the file lies next to the program";
}

TEST_F(LicManSettings, FileNextToTheProgramWinsEvenWhenItLacksKeys) {
    WriteFile(nextToProgram, "[General]\nPathInfo=near/\n");
    WriteFile(inMakersFolder, "[General]\nPort=1\nServerUser=far\nLogLevel=0\n");
    TLicManSettings::LoadFor(program);
    EXPECT_EQ(S::PathInfo, "near/");
    EXPECT_EQ(S::Port, 0);
    EXPECT_EQ(S::ServerUser, "");
    EXPECT_EQ(S::LogLevel, 3);
}

TEST_F(LicManSettings, MakersFolderIsReadWhenNoFileIsNextToTheProgram) {
    fs::create_directories(nextToProgram);  // a folder of that name is no settings file
    WriteFile(inMakersFolder, "[General]\nPort=1\nServerUser=far\n");
    TLicManSettings::LoadFor(program);
    EXPECT_EQ(S::Port, 1);
    EXPECT_EQ(S::ServerUser, "far");
    EXPECT_EQ(S::SettingsFileName(), inMakersFolder);
}

// The lookup order: next to the program, the system's settings folder (/etc/quarnhub), the
// maker's folder; the first that exists is read whole. A file chosen with --settings is read
// whatever else exists, and one that does not exist is a start-up error.
TEST_F(LicManSettings, LookupNextToTheProgramThenTheSettingsFolderThenTheMakersFolder) {
    struct Case {
        bool near, system, maker;
        std::string expected;
    };
    for (const Case& c : {Case{true, true, true, nextToProgram}, Case{false, true, true, inSettingsFolder},
                          Case{false, false, true, inMakersFolder}, Case{false, true, false, inSettingsFolder}}) {
        fs::remove_all(temp / "bin");
        fs::remove_all(temp / "etc");
        fs::remove_all(docs);
        if (c.near) WriteFile(nextToProgram, "[General]\nPathInfo=near/\n");
        if (c.system) WriteFile(inSettingsFolder, "[General]\nPathInfo=system/\n");
        if (c.maker) WriteFile(inMakersFolder, "[General]\nPathInfo=maker/\n");
        TLicManSettings::LoadFor(program);
        EXPECT_EQ(S::SettingsFileName(), c.expected);
    }
    const std::string chosen = temp / "second.settings";
    WriteFile(chosen, "[General]\nPort=2\n");
    S::UseSettingsFile(chosen);
    TLicManSettings::LoadFor(program);
    EXPECT_EQ(S::SettingsFileName(), chosen);
    EXPECT_EQ(S::Port, 2);
    S::UseSettingsFile(temp / "missing.settings");
    EXPECT_THROW(TLicManSettings::LoadFor(program), S::ESettingsError);
    EXPECT_EQ(S::Port, 2) << "nothing changed";
}

TEST_F(LicManSettings, ProgramExtensionIsReplaced) {
    WriteFile(temp / "bin/Service.settings", "[General]\nPort=2\n");
    TLicManSettings::LoadFor(temp / "bin/Service.exe");
    EXPECT_EQ(S::Port, 2);
}

TEST_F(LicManSettings, IntegersThatAreNoNumbersGiveTheirDefaults) {
    const struct {
        const char* text;
        std::int32_t port;
        std::int32_t logLevel;
    } cases[] = {
        {"0x1F90", 8080, 0x1F90}, {"$1F90", 8080, 0x1F90},   {"  8080  ", 8080, 8080},
        {"abc", 0, 3},            {"99999999999", 0, 3},     {"", 0, 3},
        {"-1", -1, -1},           {"\"4\"", 4, 4},
    };
    for (const auto& c : cases) {
        WriteFile(nextToProgram, std::string("[General]\nPort=") + c.text + "\nLogLevel=" + c.text + "\n");
        TLicManSettings::LoadFor(program);
        EXPECT_EQ(S::Port, c.port) << c.text;
        EXPECT_EQ(S::LogLevel, c.logLevel) << c.text;
    }
}

TEST_F(LicManSettings, EmptyDataBaseNameGivesTheDefaultPathOtherwiseUnchanged) {
    WriteFile(nextToProgram, "[General]\nDataBaseName=\n");
    TLicManSettings::LoadFor(program);
    EXPECT_EQ(S::DataBaseName, defaultDataBase);

    WriteFile(nextToProgram, "[General]\nDataBaseName=no/such/folder/x.sdb\n");
    TLicManSettings::LoadFor(program);
    EXPECT_EQ(S::DataBaseName, "no/such/folder/x.sdb");
}

TEST_F(LicManSettings, DataFolderThatCannotBeCreatedIsIgnored) {
    WriteFile(docs, "a file where the shared documents folder should be");
    WriteFile(nextToProgram, "[General]\nPort=5\n");
    EXPECT_NO_THROW(TLicManSettings::LoadFor(program));
    EXPECT_EQ(S::Port, 5);
    EXPECT_EQ(S::DataBaseName, defaultDataBase);
}

TEST_F(LicManSettings, SharedDocumentsFolderEndingInSlashIsJoinedWithoutASecond) {
    ScopedEnv slash{"QUARN_COMMON_DOCUMENTS", docs + "/"};
    TLicManSettings::LoadFor(program);
    EXPECT_EQ(S::DataBaseName, defaultDataBase);
    EXPECT_EQ(S::SettingsFileName(), inMakersFolder);
}

TEST_F(LicManSettings, SaveCreatesTheDataFolderThenFailsWritingNothing) {
    const std::string content = "[General]\nPort=1\n";
    WriteFile(nextToProgram, content);
    try {
        TLicManSettings::SaveFor(program);
        FAIL() << "Save returned";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "This should never happen");
    }
    EXPECT_TRUE(fs::is_directory(dataFolder));
    std::ifstream file(nextToProgram);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), content);
}

TEST_F(LicManSettings, StoredPasswordWithoutSettingsKeyIsAStartUpError) {
    ScopedEnv noKey{"QUARN_SETTINGS_KEY", std::nullopt};
    WriteFile(nextToProgram, "[General]\nPort=1\nServerPassword=" + Quarn::Crypto::Encrypt(kKey, "pw") + "\n");
    try {
        TLicManSettings::LoadFor(program);
        FAIL() << "Load returned";
    } catch (const S::ESettingsError& e) {
        EXPECT_NE(std::string(e.what()).find("no settings key is available"), std::string::npos) << e.what();
    }
    EXPECT_EQ(S::Port, 99) << "no value is set by a failed load";

    WriteFile(nextToProgram, "[General]\nServerPassword=\n");
    EXPECT_NO_THROW(TLicManSettings::LoadFor(program)) << "an empty password needs no key";
}

TEST_F(LicManSettings, StoredPasswordOfEightBytesOrFewerIsEmpty) {
    WriteFile(nextToProgram, "[General]\nServerPassword=AQIDBAUGBwg=\n");
    TLicManSettings::LoadFor(program);
    EXPECT_EQ(S::ServerPassword, "");
}

TEST_F(LicManSettings, PasswordThatDecryptsToInvalidUtf8IsAnEncodingError) {
    // Bytes FF FE under "Quarn test key #1"; see tests/crypto/CipherTest.cpp.
    ScopedEnv key{"QUARN_SETTINGS_KEY", "Quarn test key #1"};
    WriteFile(nextToProgram, "[General]\nServerPassword=AQIDBAUGBwgP0g==\n");
    EXPECT_THROW(TLicManSettings::LoadFor(program), TextEncoding::EEncodingError);
}

TEST_F(LicManSettings, PasswordUnderAnotherKeyThatHappensToBeUtf8IsTaken) {
    // CFB-8 of one byte: about half of all keys give an ASCII byte; find one deterministically.
    const std::string stored = Quarn::Crypto::Encrypt("another key", "A");
    std::optional<std::string> key;
    std::string plain;
    for (int i = 0; i < 200 && !key; ++i) {
        try {
            plain = Quarn::Crypto::Decrypt("candidate " + std::to_string(i), stored);
            key = "candidate " + std::to_string(i);
        } catch (const TextEncoding::EEncodingError&) {
        }
    }
    ASSERT_TRUE(key);
    ScopedEnv env{"QUARN_SETTINGS_KEY", key};
    WriteFile(nextToProgram, "[General]\nServerPassword=" + stored + "\n");
    TLicManSettings::LoadFor(program);
    EXPECT_EQ(S::ServerPassword, plain);
}

TEST_F(LicManSettings, CredentialFileWinsOverTheEnvironment) {
    WriteFile(temp / "credentials/settings-key", "credential key\n");
    ScopedEnv credentials{"CREDENTIALS_DIRECTORY", temp / "credentials"};
    WriteFile(nextToProgram, "[General]\nServerPassword=" + Quarn::Crypto::Encrypt("credential key", "pw") + "\n");
    TLicManSettings::LoadFor(program);
    EXPECT_EQ(S::ServerPassword, "pw");
}

TEST_F(LicManSettings, FinalizationEmptiesTheTextsAndKeepsTheNumbers) {
    WriteFile(nextToProgram, "[General]\nPort=8080\nServerUser=u\nServerPassword=" +
                                 Quarn::Crypto::Encrypt(kKey, "pw") + "\nPathInfo=p/\nLogLevel=1\n");
    TLicManSettings::LoadFor(program);
    S::Finalization();
    EXPECT_EQ(S::ServerUser, "");
    EXPECT_EQ(S::ServerPassword, "");
    EXPECT_EQ(S::PathInfo, "");
    EXPECT_EQ(S::DataBaseName, "");
    EXPECT_EQ(S::Port, 8080);
    EXPECT_EQ(S::LogLevel, 1);
}

class SettingsTable : public LicManSettings {
protected:
    const std::string bin = temp / "bin";
    const std::vector<TSettingCases> cases = SettingsCases(kKey, bin, temp / "abs", defaultDataBase);

    // Loads a file that sets key to text (nullopt: a file without the key) and returns what
    // the variable holds afterwards.
    TValue LoadWith(const TSettingCases& c, const std::optional<std::string>& text) {
        WriteFile(nextToProgram, "[General]\n" + (text ? std::string(c.key) + "=" + *text + "\n" : std::string()));
        MakeStale(c.variable);
        TLicManSettings::LoadFor(program);
        return ValueOf(c.variable);
    }
};

TEST_F(SettingsTable, EverySettingHasItsCases) {
    for (const S::TSetting& setting : S::Settings()) {
        const bool found = std::any_of(cases.begin(), cases.end(),
                                       [&](const TSettingCases& c) { return std::string(c.key) == setting.Name; });
        EXPECT_TRUE(found) << setting.Name << " has no cases in tests/settings/SettingsCases.h";
    }
    for (const TSettingCases& c : cases) {
        const bool declared = std::any_of(S::Settings().begin(), S::Settings().end(),
                                          [&](const S::TSetting& setting) { return c.key == std::string(setting.Name); });
        EXPECT_TRUE(declared) << c.key << " has cases but no row in the settings table";
    }
}

TEST_F(SettingsTable, MissingKeyGoodValuesAndBadValues) {
    for (const TSettingCases& c : cases) {
        EXPECT_EQ(LoadWith(c, std::nullopt), c.fallback) << c.key << " missing";
        for (const auto& [text, value] : c.good) {
            const TValue got = LoadWith(c, text);
            EXPECT_EQ(got, value) << c.key << "=" << text << " gave " << Shown(got);
        }
        for (const std::string& text : c.bad) {
            const TValue got = LoadWith(c, text);
            EXPECT_EQ(got, c.fallback) << c.key << "=" << text << " gave " << Shown(got);
        }
    }
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(SettingsRows, AreWellFormed) {
    std::set<std::string> names;
    for (const S::TSetting& setting : S::Settings()) {
        EXPECT_TRUE(names.insert(Lower(setting.Name)).second)
            << setting.Name << " twice (keys match without regard to case)";
        const bool integer = setting.Kind == S::TSettingKind::Integer;
        const bool flag = setting.Kind == S::TSettingKind::Flag;
        EXPECT_EQ(std::holds_alternative<std::int32_t*>(setting.Variable), integer) << setting.Name;
        EXPECT_EQ(std::holds_alternative<bool*>(setting.Variable), flag) << setting.Name;
        EXPECT_EQ(std::holds_alternative<std::string*>(setting.Variable), !integer && !flag) << setting.Name;
        if (integer || flag) {
            const auto fallback = Ini::ParseProfileInteger(setting.Default);
            ASSERT_TRUE(fallback) << setting.Name << ": default \"" << setting.Default << "\" is no integer";
            EXPECT_TRUE(*fallback >= setting.Minimum && *fallback <= setting.Maximum)
                << setting.Name << ": default outside its range";
        }
        const std::string help = setting.Help;
        EXPECT_TRUE(!help.empty() && help.find('\n') == std::string::npos) << setting.Name << ": one line of help";
    }
}

TEST(SettingsRows, ApplyToTheirPlatformsOnly) {
    std::int32_t unused = 0;
    const auto row = [&](S::TSettingPlatforms platforms) {
        return S::TSetting{.Name = "X", .Kind = S::TSettingKind::Integer, .Variable = &unused, .Platforms = platforms};
    };
    EXPECT_TRUE(S::AppliesHere(row(S::TSettingPlatforms::All)));
    EXPECT_TRUE(S::AppliesHere(row(S::TSettingPlatforms::Linux)));
    EXPECT_FALSE(S::AppliesHere(row(S::TSettingPlatforms::Windows)));
}

TEST(SettingsKey, ComesFromTheCredentialThenTheEnvironment) {
    TempFolder temp;
    WriteFile(temp / "full/settings-key", "from credential\n\n");
    WriteFile(temp / "empty/settings-key", "\n");
    const struct {
        std::optional<std::string> credentials;
        std::optional<std::string> env;
        std::optional<std::string> key;
        const char* why;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "neither"},
        {std::nullopt, "", std::nullopt, "empty variable"},
        {std::nullopt, "from env", "from env", "variable"},
        {temp / "full", "from env", "from credential\n", "credential first, one newline removed"},
        {temp / "empty", "from env", "from env", "empty credential"},
        {temp / "none", "from env", "from env", "credential folder without the file"},
        {temp / "none", std::nullopt, std::nullopt, "nothing at all"},
    };
    for (const auto& c : cases) {
        ScopedEnv credentials{"CREDENTIALS_DIRECTORY", c.credentials};
        ScopedEnv env{"QUARN_SETTINGS_KEY", c.env};
        EXPECT_EQ(S::SettingsKey(), c.key) << c.why;
    }
}

} // namespace
