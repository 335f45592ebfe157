// SettingsKeyCommand: "QuarnhubManagerService --store-settings-key", run by the packages'
// install steps (the Debian package's postinst, the Windows installer) to put the settings
// key where the installed service reads it, as /INSTALL stores it: Linux the root-only
// credential file /etc/credstore/QuarnRestSrvcManager.settings-key (QUARN_CREDSTORE_DIR
// moves the folder), Windows the machine-protected value under the service's Parameters key.
//
// - QUARN_SETTINGS_KEY set and not empty: that key is stored, replacing a stored one (how an
//   operator brings the key of an existing installation).
// - Otherwise a stored key is kept unchanged (upgrades, reinstalls).
// - Otherwise a new random key (32 random bytes as 64 hexadecimal digits) is stored.
// Prints one line saying which of the three happened (never the key) and returns 0; on a
// failure prints one line on the error stream and returns 1. Needs no loaded settings.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace SettingsKeyCommand {

int RunStoreSettingsKey(std::ostream& out, std::ostream& err);

// "QuarnhubManagerService --rekey-settings": the stored "ServerPassword" of the loaded settings
// file encrypted anew under a fresh random settings key, which is stored where
// --store-settings-key stores it; the file's other lines stay as they are (a UTF-16 file is
// refused). The new file is written beside the old one first and takes its place only once
// the key is stored. Needs the loaded settings (the password decrypted). Prints one line and
// returns 0, or one line on the error stream and returns 1; never the key or the password.
int RunRekeySettings(std::ostream& out, std::ostream& err);

// The settings key every installation had before it was a setting of its own: anyone with the
// program knows it. Whether the key in use is that one (the service warns at start).
bool IsEarlierInstallationsKey(std::string_view key);

namespace Internal {
// The command for a given service name and key from the environment (nullopt: none).
int RunStoreSettingsKey(const std::string& service, const std::optional<std::string>& given, std::ostream& out,
                        std::ostream& err);
// The settings file's text with the value of ServerPassword in section [General] replaced;
// nullopt when the section holds no such key.
std::optional<std::string> WithServerPassword(const std::string& text, const std::string& stored);
} // namespace Internal

} // namespace SettingsKeyCommand
