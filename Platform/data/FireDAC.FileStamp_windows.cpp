// ReadFileStamp on Windows: no stamp yet, so read results are never reused there and every
// read is a fresh one. (A stamp needs the file's identity and times taken through the handle
// SQLite has open; until that is written, correctness comes first.)
#include "FireDAC.ResultCache.h"

namespace FireDAC {

std::optional<TFDFileStamp> ReadFileStamp(sqlite3*) noexcept { return std::nullopt; }

} // namespace FireDAC
