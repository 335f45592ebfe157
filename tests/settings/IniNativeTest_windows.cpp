// The lookup cases of our INI reader run against the system's GetPrivateProfileStringW too
// (TIniFile on Windows). Where the two readers disagree, the test names the case and both
// answers, so every difference is seen.
#include "IniFile.h"
#include "IniCases.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(IniNativeReader, AgreesWithOurReaderOnTheLookupCases) {
    TestSupport::TempFolder temp;
    const std::string file = (temp / "cases.settings").string();
    for (const auto& c : IniTest::LookupCases()) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        const std::string missing = "<missing>";
        const std::string native = Ini::TIniFile(file).ReadString("General", c.key, missing);
        const std::string ours = Ini::GetPrivateProfileString("General", c.key, missing, file);
        EXPECT_EQ(ours, c.value.value_or(missing)) << "our reader: " << c.why;
        EXPECT_EQ(native, ours) << "the system's reader differs: " << c.why;
    }
}

TEST(IniNativeReader, ReadsEveryEncodingAndTheLengthLimit) {
    TestSupport::TempFolder temp;
    const std::string file = (temp / "x.settings").string();
    const std::u16string utf16 = u"[General]\r\nUser=J\u00F6rg \u20AC\r\n";
    std::string le = "\xFF\xFE";
    for (const char16_t u : utf16) le += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    std::ofstream(file, std::ios::binary | std::ios::trunc) << le;
    EXPECT_EQ(Ini::TIniFile(file).ReadString("General", "User", "?"), "J\xC3\xB6rg \xE2\x82\xAC");

    std::ofstream(file, std::ios::binary | std::ios::trunc) << "[General]\nUser=" + std::string(3000, 'a') + "\n";
    EXPECT_EQ(Ini::TIniFile(file).ReadString("General", "User", "?"), std::string(2047, 'a'));

    EXPECT_EQ(Ini::TIniFile((temp / "none.settings").string()).ReadInteger("General", "Port", 42), 42);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "[General]\nPort=$1F90\nLogLevel=abc\n";
    EXPECT_EQ(Ini::TIniFile(file).ReadInteger("General", "Port", 0), 8080);
    EXPECT_EQ(Ini::TIniFile(file).ReadInteger("General", "LogLevel", 3), 3);
}

} // namespace
