// The Windows files behind the platform contracts: paths, the settings' locations and every
// setting read through the system's INI reader, the log files' sharing and encoding, and the
// message table the program carries for Event Viewer.
#include "LoggerPro.FileAppender.h"
#include "System.h"
#include "Utils.LicManSettings.h"

#include "../settings/SettingsCases.h"
#include "../settings/TempFolder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(WindowsPaths, ProgramPathSharedDocumentsAndBackslashJoins) {
    EXPECT_EQ(fs::path(System::ProgramPath()).extension().string(), ".exe");
    const std::string documents = System::SharedDocumentsFolder();
    EXPECT_FALSE(documents.empty());
    EXPECT_TRUE(fs::is_directory(documents)) << documents;
    EXPECT_EQ(System::JoinPath("C:\\a", "b"), "C:\\a\\b");
    EXPECT_EQ(System::JoinPath("C:\\a\\", "b"), "C:\\a\\b");
    EXPECT_EQ(System::JoinPath("", "MQ2V"), "\\MQ2V");
}

TEST(WindowsSettings, DefaultsUnderTheSharedDocumentsFolder) {
    TestSupport::TempFolder temp;
    const std::string program = (temp / "QuarnhubManagerService.exe").string();
    Utils::LicManSettings::TLicManSettings::LoadFor(program);
    const std::string data = System::SharedDocumentsFolder() + "\\MQ2V\\Data";
    EXPECT_EQ(Utils::LicManSettings::DataBaseName, data + "\\DBQuarnbase.sdb");
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_EQ(Utils::LicManSettings::SettingsFileName(),
              System::SharedDocumentsFolder() + "\\MQ2V\\QuarnhubManagerService.settings");

    std::ofstream(temp / "QuarnhubManagerService.settings") << "[General]\r\nPort=$1F90\r\nServerUser=admin\r\n";
    Utils::LicManSettings::TLicManSettings::LoadFor(program);
    EXPECT_EQ(Utils::LicManSettings::Port, 8080);
    EXPECT_EQ(Utils::LicManSettings::ServerUser, "admin");
    EXPECT_EQ(Utils::LicManSettings::SettingsFileName(), (temp / "QuarnhubManagerService.settings").string());
}

// Every setting's cases (tests/settings/SettingsCases.h) under the system's INI reader.
TEST(WindowsSettings, EverySettingUnderTheSystemsReader) {
    namespace S = Utils::LicManSettings;
    TestSupport::TempFolder temp;
    SettingsTest::ScopedEnv keyEnv{"QUARN_SETTINGS_KEY", "settings key of the tests"};
    const std::optional<std::string> key = S::SettingsKey(); // a stored credential would win
    ASSERT_TRUE(key);
    const std::string program = (temp / "QuarnhubManagerService.exe").string();
    const std::string settings = (temp / "QuarnhubManagerService.settings").string();
    const std::string defaultDataBase = System::SharedDocumentsFolder() + "\\MQ2V\\Data\\DBQuarnbase.sdb";
    for (const auto& c : SettingsTest::SettingsCases(*key, temp.Path().string(), temp / "abs", defaultDataBase)) {
        const auto loadWith = [&](const std::optional<std::string>& text) {
            std::ofstream(settings, std::ios::binary | std::ios::trunc)
                << "[General]\r\n" << (text ? c.key + ("=" + *text) + "\r\n" : std::string());
            SettingsTest::MakeStale(c.variable);
            S::TLicManSettings::LoadFor(program);
            return SettingsTest::ValueOf(c.variable);
        };
        EXPECT_EQ(loadWith(std::nullopt), c.fallback) << c.key << " missing";
        for (const auto& [text, value] : c.good) {
            const SettingsTest::TValue got = loadWith(text);
            EXPECT_EQ(got, value) << c.key << "=" << text << " gave " << SettingsTest::Shown(got);
        }
        for (const std::string& text : c.bad) {
            const SettingsTest::TValue got = loadWith(text);
            EXPECT_EQ(got, c.fallback) << c.key << "=" << text << " gave " << SettingsTest::Shown(got);
        }
    }
    S::Finalization();
}

TEST(WindowsLogFiles, OthersMayReadButNotWriteAndTextIsInTheAnsiCodePage) {
    TestSupport::TempFolder temp;
    LoggerPro::TFileAppenderOptions options;
    options.LogsFolder = temp.Path();
    options.ModuleName = "QuarnhubManagerService";
    LoggerPro::TLoggerProFileAppender appender(options);
    LoggerPro::TLogItem item;
    item.LogType = LoggerPro::TLogType::Error;
    item.LogMessage = "Kunde M\xC3\xBCller \xE2\x82\xAC \xE4\xB8\xAD";
    item.LogTag = "TWebModule1";
    item.ThreadID = 7;
    appender.WriteLog(item);
    ASSERT_FALSE(appender.Stopped());

    const fs::path file = temp / "QuarnhubManagerService.00.TWebModule1.log";
    const HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "another process may read the open log file";
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    const HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "but not write it";
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);

    const std::string text = ReadAll(file);
    if (GetACP() == 1252) {
        // The euro sign is 0x80 in Windows-1252; the CJK character has no place and becomes "?".
        EXPECT_NE(text.find("] Kunde M\xFCller \x80 ? [TWebModule1]\r\n"), std::string::npos) << text;
    } else {
        EXPECT_NE(text.find("] Kunde M"), std::string::npos) << text;
        EXPECT_EQ(text.find("\xC3\xBC"), std::string::npos) << "not UTF-8: " << text;
    }
}

// The program file is its event-log source's message file: Event Viewer formats an entry
// of id 1 from the program's message table, which must give the entry's own text.
TEST(WindowsEventLog, TheProgramsMessageTableGivesTheEntrysText) {
    const std::wstring program = (fs::path(QUARN_BUILD_DIR) / "QuarnhubManagerService.exe").wstring();
    const HMODULE module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << "cannot load " << fs::path(program).string();
    const wchar_t* inserts[] = {L"Service failed on start: port in use"};
    wchar_t text[256] = {};
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, 1, 0x409, text,
                       static_cast<DWORD>(std::size(text)), reinterpret_cast<va_list*>(const_cast<wchar_t**>(inserts)));
    FreeLibrary(module);
    ASSERT_GT(length, 0u) << "no message 1: " << GetLastError();
    std::wstring message(text, length);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
    EXPECT_TRUE(message == L"Service failed on start: port in use");
}

} // namespace
