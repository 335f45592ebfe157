// A fresh folder under the system's temporary folder for one test, removed with everything in
// it afterwards. Shared by every test area.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace TestSupport {

class TempFolder {
public:
    explicit TempFolder(std::string_view prefix = "quarn-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // The path of a name inside the folder (converts to text where text is wanted).
#ifdef _WIN32
    // A Windows path by itself only converts to wide text; this one converts to UTF-8 too.
    struct TPath : std::filesystem::path {
        using std::filesystem::path::path;
        TPath(std::filesystem::path p) : std::filesystem::path(std::move(p)) {}
        operator std::string() const { return string(); }
    };
    TPath operator/(std::string_view name) const { return TPath(path_ / name); }
#else
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
#endif

private:
    std::filesystem::path path_;
};

} // namespace TestSupport
