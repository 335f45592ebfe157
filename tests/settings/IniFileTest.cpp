// The profile-string rules of our INI reader: lookup, values, integers, file encodings.
#include "IniCases.h"
#include "IniFile.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

namespace {

using Ini::FindProfileString;
using Ini::ParseProfileInteger;
using SettingsTest::TempFolder;
using SettingsTest::WriteFile;

TEST(IniLookup, FollowsTheProfileStringRules) {
    for (const auto& c : IniTest::LookupCases()) {
        EXPECT_EQ(FindProfileString(c.text, "General", c.key), c.value) << c.why;
    }
}

TEST(IniLookup, ReturnsAtMost2047Utf16CodeUnits) {
    const std::string long3000 = "[General]\nUser=" + std::string(3000, 'a') + "\n";
    EXPECT_EQ(FindProfileString(long3000, "General", "User"), std::string(2047, 'a'));

    const std::string exact = "[General]\nUser=" + std::string(2047, 'b') + "\n";
    EXPECT_EQ(FindProfileString(exact, "General", "User"), std::string(2047, 'b'));

    // Three-byte characters count one unit each; a surrogate pair that does not fit is dropped.
    const std::string euros = "[General]\nUser=" + [] {
        std::string s;
        for (int i = 0; i < 2100; ++i) s += "\xE2\x82\xAC";
        return s;
    }() + "\n";
    EXPECT_EQ(FindProfileString(euros, "General", "User")->size(), 2047u * 3);

    const std::string straddling = "[General]\nUser=" + std::string(2046, 'c') + "\xF0\x9F\x98\x80\n";
    EXPECT_EQ(FindProfileString(straddling, "General", "User"), std::string(2046, 'c'));
}

TEST(IniInteger, DecimalOrHexadecimalWithinThe32BitRange) {
    const struct {
        const char* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"8080", 8080},
        {"+8080", 8080},
        {"-1", -1},
        {"0x1F90", 8080},
        {"0X1f90", 8080},
        {"$1F90", 8080},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"0x7FFFFFFF", 2147483647},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999", std::nullopt},
        {"0x80000000", std::nullopt},
        {"$FFFFFFFF", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"0x", std::nullopt},
        {"$", std::nullopt},
        {"12ab", std::nullopt},
        {"1F90", std::nullopt},
        {"-0x10", std::nullopt},
        {"8080 ", std::nullopt},
        {" 8080", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseProfileInteger(c.text), c.value) << '"' << c.text << '"';
}

TEST(IniFile, ReadsEveryEncodingAsUtf8) {
    // "User=Jörg €" in each encoding the settings files come in.
    const std::string expected = "J\xC3\xB6rg \xE2\x82\xAC";
    const std::u16string utf16 = u"[General]\r\nUser=J\u00F6rg \u20AC\r\n";
    std::string le = "\xFF\xFE", be = "\xFE\xFF";
    for (const char16_t u : utf16) {
        le += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
        be += {static_cast<char>(u >> 8), static_cast<char>(u & 0xFF)};
    }
    const struct {
        std::string bytes;
        const char* encoding;
    } cases[] = {
        {le, "UTF-16 LE with BOM"},
        {be, "UTF-16 BE with BOM"},
        {"\xEF\xBB\xBF[General]\nUser=J\xC3\xB6rg \xE2\x82\xAC\n", "UTF-8 with BOM"},
        {"[General]\nUser=J\xC3\xB6rg \xE2\x82\xAC\n", "UTF-8 without BOM"},
        {"[General]\nUser=J\xF6rg \x80\n", "Windows-1252"},
    };
    TempFolder temp;
    for (const auto& c : cases) {
        WriteFile(temp / "x.settings", c.bytes);
        EXPECT_EQ(Ini::TIniFile(temp / "x.settings").ReadString("General", "User", "?"), expected) << c.encoding;
    }
}

TEST(IniFile, MissingFileOrValueGivesTheDefault) {
    TempFolder temp;
    const Ini::TIniFile missing(temp / "none.settings");
    EXPECT_EQ(missing.ReadString("General", "User", "dflt"), "dflt");
    EXPECT_EQ(missing.ReadInteger("General", "Port", 42), 42);

    std::filesystem::create_directory(temp / "folder.settings");
    EXPECT_EQ(Ini::TIniFile(temp / "folder.settings").ReadInteger("General", "Port", 42), 42);

    WriteFile(temp / "x.settings", "[General]\nPort=abc\nLogLevel=\"2\"\n");
    const Ini::TIniFile ini(temp / "x.settings");
    EXPECT_EQ(ini.ReadInteger("General", "Port", 42), 42);
    EXPECT_EQ(ini.ReadInteger("General", "LogLevel", 3), 2) << "quotes go before the number is read";
    EXPECT_EQ(ini.ReadString("General", "Nothing", "dflt"), "dflt");
}

TEST(IniFile, EveryReadConsultsTheFile) {
    TempFolder temp;
    const Ini::TIniFile ini(temp / "x.settings");  // made before the file exists
    EXPECT_EQ(ini.ReadInteger("General", "Port", 0), 0);
    WriteFile(temp / "x.settings", "[General]\nPort=1\n");
    EXPECT_EQ(ini.ReadInteger("General", "Port", 0), 1);
    WriteFile(temp / "x.settings", "[General]\nPort=2\n");
    EXPECT_EQ(ini.ReadInteger("General", "Port", 0), 2);
}

} // namespace
