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

namespace SettingsKeyCommand {

int RunStoreSettingsKey(std::ostream& out, std::ostream& err);

namespace Internal {
// The command for a given service name and key from the environment (nullopt: none).
int RunStoreSettingsKey(const std::string& service, const std::optional<std::string>& given, std::ostream& out,
                        std::ostream& err);
} // namespace Internal

} // namespace SettingsKeyCommand
