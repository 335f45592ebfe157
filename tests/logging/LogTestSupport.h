// Helpers shared by the logging tests: a temporary folder and whole-file reads.
#pragma once

#include "TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoggerPro.h"

namespace LogTest {

using TTempFolder = TestSupport::TempFolder;

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The lines of a file, split at CR LF (a lone LF stays inside its line).
inline std::vector<std::string> Lines(const std::string& content) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < content.size()) {
        const std::size_t end = content.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(content.substr(at));
            break;
        }
        lines.push_back(content.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// 2024-03-05 14:07:09.042 local time.
inline LoggerPro::TLogTimestamp SampleTime() {
    using namespace std::chrono;
    return LoggerPro::TLogTimestamp{local_days{2024y / March / 5} + 14h + 7min + 9s + 42ms};
}

} // namespace LogTest
