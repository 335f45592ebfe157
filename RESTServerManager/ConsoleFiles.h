// ConsoleFiles: the browser console's files (folder console/), built into the program by
// cmake/EmbedFiles.cmake. Read-only data with static storage: any thread may read it.
#pragma once

#include <span>
#include <string_view>

namespace ConsoleFiles {

struct TFile {
    std::string_view Name;        // path below the console's folder, e.g. "index.html"
    std::string_view ContentType; // e.g. "text/javascript; charset=utf-8"
    std::string_view ETag;        // quoted entity tag derived from the bytes
    std::string_view Bytes;
    std::string_view Gzip;     // the bytes in gzip form; empty when that is not smaller
    std::string_view GzipETag; // the entity tag of the gzip form
};

std::span<const TFile> Files();

} // namespace ConsoleFiles
