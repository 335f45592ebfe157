// The lookup cases of the profile-string rules, shared by the tests of our INI reader and,
// on Windows, of the system's reader.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace IniTest {

struct TLookupCase {
    const char* text;
    const char* key;
    std::optional<std::string> value;
    const char* why;
};

inline const std::vector<TLookupCase>& LookupCases() {
    static const std::vector<TLookupCase> cases = {
        {"[General]\nPort=8080\n", "Port", "8080", "plain"},
        {"[general]\nport=8080\n", "PORT", "8080", "section and key without regard to case"},
        {"  [ General ]  \n  Port  =  8080  \n", "Port", "8080", "blanks around names and value"},
        {"[General]\r\nPort=8080\r\n", "Port", "8080", "CR LF line ends"},
        {"[General]\nPort=\t8080\t\n", "Port", "8080", "tabs are blanks too"},
        {"[General]\nUser=\"  admin  \"\n", "User", "  admin  ", "double quotes removed, blanks inside kept"},
        {"[General]\nUser='admin'\n", "User", "admin", "single quotes removed"},
        {"[General]\nUser=\"\"admin\"\"\n", "User", "\"admin\"", "only one pair removed"},
        {"[General]\nUser=\"admin'\n", "User", "\"admin'", "quotes that do not match stay"},
        {"[General]\nUser=\"\n", "User", "\"", "a lone quote stays"},
        {"[General]\nUser=a=b\n", "User", "a=b", "value is everything after the first ="},
        {"[General]\nUser=\n", "User", "", "empty value is present"},
        {"[General]\nUser=first\nUser=second\n", "User", "first", "first key wins"},
        {"[General]\nPort=1\n[General]\nUser=x\n", "User", std::nullopt, "only the first section of a name"},
        {"[Other]\nUser=x\n[General]\nPort=1\n", "User", std::nullopt, "keys of other sections"},
        {"User=x\n[General]\n", "User", std::nullopt, "lines before any section"},
        {"[General]\n;User=x\n", "User", std::nullopt, "comment line"},
        {"[General]\nUser\n", "User", std::nullopt, "line without ="},
        {"[General] ; main\nUser=x\n", "User", "x", "text after the ] of a section line"},
        {"[General]\nUser=x", "User", "x", "no line end at the end of the file"},
        {"", "User", std::nullopt, "empty file"},
    };
    return cases;
}

} // namespace IniTest
