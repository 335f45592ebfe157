// settings_docs: the documents that list the settings, made from the settings table
// (Utils::LicManSettings::Settings()).
//
//   settings_docs check <source-dir>   exit 1, naming each document and key that differs
//   settings_docs write <source-dir>   rewrite the generated parts (`make settings-docs`)
//
// Generated parts: the settings templates after their "[General]" line (the Debian one with
// the settings that apply to Linux, the MSI one, in CR LF, with those that apply to Windows),
// README's settings table and the manual page's settings list between their marker lines.
// The text around them is written by hand. scripts/run-demo is only checked: every key its
// demo settings file sets must be a setting. The `settings_docs` test runs the check.
#include "Utils.LicManSettings.h"

#include <cctype>
#include <climits>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace S = Utils::LicManSettings;
using S::TSetting;
using S::TSettingKind;
using S::TSettingPlatforms;

constexpr const char* kRegenerate = "run `make settings-docs` to regenerate the settings documents";

bool AppliesTo(const TSetting& setting, TSettingPlatforms platform) {
    return setting.Platforms == TSettingPlatforms::All || platform == TSettingPlatforms::All ||
           setting.Platforms == platform;
}

std::string TypeOf(const TSetting& setting) {
    switch (setting.Kind) {
    case TSettingKind::Integer: return "integer";
    case TSettingKind::Flag: return "flag";
    case TSettingKind::Text: return "text";
    case TSettingKind::FileName: return "file name (a relative one from the settings file's folder)";
    case TSettingKind::Password: return "stored password";
    case TSettingKind::DataBase: return "file name";
    }
    return "";
}

std::string DefaultOf(const TSetting& setting) {
    return *setting.Default == '\0' ? "empty" : setting.Default;
}

std::string RangeOf(const TSetting& setting) {
    switch (setting.Kind) {
    case TSettingKind::Integer:
        if (setting.Minimum == INT32_MIN && setting.Maximum == INT32_MAX) return "";
        if (setting.Maximum == INT32_MAX) return std::to_string(setting.Minimum) + " or more";
        if (setting.Minimum == INT32_MIN) return std::to_string(setting.Maximum) + " or less";
        return std::to_string(setting.Minimum) + " to " + std::to_string(setting.Maximum);
    case TSettingKind::Flag: return "0 off, any other number on";
    default: return "";
    }
}

std::string PlatformsOf(const TSetting& setting) {
    switch (setting.Platforms) {
    case TSettingPlatforms::Linux: return "Linux";
    case TSettingPlatforms::Windows: return "Windows";
    default: return "all";
    }
}

// One comment paragraph of a settings template, wrapped.
std::string CommentLines(std::string_view text, std::size_t width = 92) {
    std::string out;
    std::string line = ";";
    std::istringstream words{std::string(text)};
    for (std::string word; words >> word;) {
        if (line.size() > 1 && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line = ";";
        }
        line += " " + word;
    }
    return out + line + "\n";
}

std::string TemplateBody(TSettingPlatforms platform) {
    std::string out;
    for (const TSetting& setting : S::Settings()) {
        if (!AppliesTo(setting, platform)) continue;
        std::string comment = setting.Help;
        if (setting.Kind == TSettingKind::FileName) comment += " A relative name is taken from this file's folder.";
        if (setting.Kind == TSettingKind::Integer && !RangeOf(setting).empty()) comment += " Range: " + RangeOf(setting) + ".";
        out += "\n" + CommentLines(comment);
        out += std::string(setting.Set ? "" : ";") + setting.Name + "=" +
               (setting.Example != nullptr ? setting.Example : setting.Default) + "\n";
    }
    return out;
}

// A table cell: "|" would end it and "<" open an HTML tag.
std::string MarkdownCell(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '|' || c == '<') out += '\\';
        out += c;
    }
    return out;
}

std::string ReadmeTable() {
    std::string out = "| Key | Type | Default | Range | Platforms | Meaning |\n|---|---|---|---|---|---|\n";
    for (const TSetting& setting : S::Settings()) {
        const std::string range = RangeOf(setting);
        out += "| `" + std::string(setting.Name) + "` | " + TypeOf(setting) + " | " + MarkdownCell(DefaultOf(setting)) +
               " | " + (range.empty() && setting.Kind == TSettingKind::Integer ? "any" : MarkdownCell(range)) + " | " + PlatformsOf(setting) + " | " +
               MarkdownCell(setting.Help) + " |\n";
    }
    return out;
}

std::string Roff(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
    return out;
}

std::string ManualList() {
    std::string out;
    for (const TSetting& setting : S::Settings()) {
        if (!AppliesTo(setting, TSettingPlatforms::Linux)) continue;
        std::string facts = TypeOf(setting) + ", default " + DefaultOf(setting);
        if (const std::string range = RangeOf(setting); !range.empty()) facts += ", " + range;
        facts[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(facts[0])));
        out += ".TP\n.B " + std::string(setting.Name) + "\n" + Roff(facts + ". " + setting.Help) + "\n";
    }
    return out;
}

struct TDocument {
    const char* Path;
    // The generated part lies after the line Begin up to the line End (End empty: to the end).
    const char* Begin;
    const char* End;
    std::string Body;
    bool CrLf;
    // The keys a reader sees in a part, to name what is missing or stale.
    std::regex KeyLine;
};

std::vector<TDocument> Documents() {
    return {
        {"debian/QuarnhubManagerService.settings", "[General]", "", TemplateBody(TSettingPlatforms::Linux), false,
         std::regex(R"(^;?(\w+)=)")},
        {"msi/QuarnhubManagerService.settings.template", "[General]", "", TemplateBody(TSettingPlatforms::Windows),
         true, std::regex(R"(^;?(\w+)=)")},
        {"README.md", "<!-- settings table: generated from the settings table by `make settings-docs` -->",
         "<!-- end of the settings table -->", ReadmeTable(), false, std::regex(R"(^\| `(\w+)` \|)")},
        {"debian/man/QuarnhubManagerService.8", R"(.\" The keys: generated from the settings table by make settings-docs)",
         R"(.\" End of the keys)", ManualList(), false, std::regex(R"(^\.B (\w+)$)")},
    };
}

std::string ReadText(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& lines, bool crlf) {
    std::string out;
    for (const std::string& line : lines) out += line + (crlf ? "\r\n" : "\n");
    return out;
}

std::set<std::string> KeysIn(const std::vector<std::string>& lines, const std::regex& keyLine) {
    std::set<std::string> keys;
    std::smatch match;
    for (const std::string& line : lines) {
        if (std::regex_search(line, match, keyLine)) keys.insert(match[1]);
    }
    return keys;
}

std::string List(const std::set<std::string>& keys) {
    std::string out;
    for (const std::string& key : keys) out += (out.empty() ? "" : ", ") + key;
    return out;
}

// Checks (or rewrites) one document; false with the reasons on standard error when it differs.
bool Process(const TDocument& document, const std::string& sourceDir, bool write) {
    const std::string path = sourceDir + "/" + document.Path;
    bool ok = false;
    const std::string text = ReadText(path, ok);
    if (!ok) {
        std::cerr << document.Path << ": cannot be read\n";
        return false;
    }
    const std::vector<std::string> lines = Lines(text);
    std::size_t begin = 0;
    while (begin < lines.size() && lines[begin] != document.Begin) ++begin;
    std::size_t end = begin + 1;
    while (*document.End != '\0' && end < lines.size() && lines[end] != document.End) ++end;
    if (begin == lines.size() || (*document.End != '\0' && end == lines.size())) {
        std::cerr << document.Path << ": the line \"" << document.Begin << "\""
                  << (*document.End != '\0' ? std::string(" or \"") + document.End + "\"" : std::string())
                  << " that bounds the settings is missing\n";
        return false;
    }
    if (*document.End == '\0') end = lines.size();

    const std::vector<std::string> current(lines.begin() + static_cast<std::ptrdiff_t>(begin) + 1,
                                           lines.begin() + static_cast<std::ptrdiff_t>(end));
    const std::vector<std::string> wanted = Lines(document.Body);
    if (current == wanted && text == Joined(lines, document.CrLf)) return true;

    if (write) {
        std::vector<std::string> result(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(begin) + 1);
        result.insert(result.end(), wanted.begin(), wanted.end());
        result.insert(result.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << Joined(result, document.CrLf);
        std::cout << "settings_docs: wrote " << document.Path << "\n";
        return true;
    }

    const std::set<std::string> have = KeysIn(current, document.KeyLine);
    const std::set<std::string> want = KeysIn(wanted, document.KeyLine);
    std::set<std::string> missing, stale;
    for (const std::string& key : want)
        if (!have.contains(key)) missing.insert(key);
    for (const std::string& key : have)
        if (!want.contains(key)) stale.insert(key);
    std::cerr << document.Path << ":";
    if (!missing.empty()) std::cerr << " settings missing: " << List(missing) << ";";
    if (!stale.empty()) std::cerr << " keys that are no settings: " << List(stale) << ";";
    if (missing.empty() && stale.empty()) {
        std::size_t line = 0;
        while (line < current.size() && line < wanted.size() && current[line] == wanted[line]) ++line;
        if (current == wanted) {
            std::cerr << " line ends differ from " << (document.CrLf ? "CR LF" : "LF") << ";";
        } else {
            std::cerr << " line " << begin + 2 + line << " differs from the settings table ("
                      << (line < wanted.size() ? "wanted: \"" + wanted[line] + "\"" : "wanted: the end of the part")
                      << ");";
        }
    }
    std::cerr << " " << kRegenerate << "\n";
    return false;
}

// scripts/run-demo writes a settings file of its own: each key it sets must be a setting.
bool CheckDemo(const std::string& sourceDir) {
    bool ok = false;
    const std::vector<std::string> lines = Lines(ReadText(sourceDir + "/scripts/run-demo", ok));
    if (!ok) {
        std::cerr << "scripts/run-demo: cannot be read\n";
        return false;
    }
    std::set<std::string> known;
    for (const TSetting& setting : S::Settings()) known.insert(setting.Name);
    bool inFile = false, sawFile = false, good = true;
    const std::regex keyLine(R"(^(\w+)=)");
    std::smatch match;
    for (const std::string& line : lines) {
        if (line.find("<<INI") != std::string::npos) inFile = sawFile = true;
        else if (line == "INI") inFile = false;
        else if (inFile && std::regex_search(line, match, keyLine) && !known.contains(match[1])) {
            std::cerr << "scripts/run-demo: its settings file sets " << match[1] << ", which is no setting\n";
            good = false;
        }
    }
    if (!sawFile) std::cerr << "scripts/run-demo: no settings file (<<INI ... INI) found to check\n";
    return good && sawFile;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "check" && mode != "write") {
        std::cerr << "usage: settings_docs check|write <source-dir>\n";
        return 2;
    }
    const std::string sourceDir = argv[2];
    bool good = true;
    for (const TDocument& document : Documents()) good = Process(document, sourceDir, mode == "write") && good;
    good = CheckDemo(sourceDir) && good;
    if (good && mode == "check") std::cout << "settings_docs: every settings document matches the settings table\n";
    return good ? 0 : 1;
}
