/*
 * Binds the platform reader to the portable file parser, passing the arguments through unchanged.
 */
#include "IniFile.h"

namespace Ini {

std::string ReadProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                              const std::string& fileName) {
    return GetPrivateProfileString(section, key, defaultValue, fileName);
}

} // namespace Ini
