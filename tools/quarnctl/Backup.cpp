#include "Backup.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "Error.h"
#include "FireDAC.Backup.h"
#include "FireDAC.h"
#include "ManagerProtocol.h"

namespace Quarnctl {

namespace {

namespace fs = std::filesystem;

// Reads the members of a ustar stream as it arrives: the header of each, its bytes (to the
// member's file), the padding to 512, and the two zero blocks at the end.
class TTarReader {
public:
    explicit TTarReader(std::vector<std::string> targets) : targets_(std::move(targets)) {}

    void Feed(const char* data, std::size_t size) {
        while (size > 0) {
            if (ended_) return; // bytes after the end blocks are ignored
            if (left_ > 0) {    // member bytes
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, size));
                if (std::fwrite(data, 1, n, out_.get()) != n) throw WriteFailure(errno);
                data += n;
                size -= n;
                left_ -= n;
                if (left_ == 0) Close();
                continue;
            }
            if (padding_ > 0) {
                const std::size_t n = std::min<std::size_t>(padding_, size);
                data += n;
                size -= n;
                padding_ -= n;
                continue;
            }
            const std::size_t n = std::min<std::size_t>(512 - block_.size(), size);
            block_.append(data, n);
            data += n;
            size -= n;
            if (block_.size() == 512) Header();
        }
    }

    // The members were complete and the stream ended properly.
    void Finish() const {
        if (!ended_ || members_ == 0)
            throw Error(ExitCode::ServiceError,
                        "the backup stream ended early: the service or the connection broke off");
    }
    std::size_t Members() const { return members_; }
    std::uint64_t MemberSize(std::size_t i) const { return sizes_.at(i); }

private:
    void Header() {
        const std::string header = std::move(block_);
        block_.clear();
        if (header.find_first_not_of('\0') == std::string::npos) {
            ended_ = true; // the first of the two zero blocks: the end
            return;
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i < 512; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
        const std::uint64_t stored = std::strtoull(header.substr(148, 8).c_str(), nullptr, 8);
        if (stored != sum || header.compare(257, 5, "ustar") != 0)
            throw Error(ExitCode::ServiceError, "the backup stream is damaged (a tar header does not check)");
        if (members_ >= targets_.size())
            throw Error(ExitCode::ServiceError, "the backup stream holds more files than a database and its history");
        const std::uint64_t size = std::strtoull(header.substr(124, 12).c_str(), nullptr, 8);
        errno = 0;
        out_.reset(std::fopen(targets_[members_].c_str(), "wb"));
        ++members_;
        if (!out_) throw WriteFailure(errno);
        sizes_.push_back(size);
        left_ = size;
        padding_ = static_cast<std::size_t>((512 - size % 512) % 512);
        if (size == 0) Close();
    }

    // Closing writes what the C library still holds: a full disk often shows only here.
    void Close() {
        errno = 0;
        if (std::fclose(out_.release()) != 0) throw WriteFailure(errno);
    }

    // A file of the backup that cannot be written: the system's reason, exit code 1 as for
    // any failed backup (nothing is left under a final name).
    Error WriteFailure(int error) const {
        const std::string reason = error != 0 ? std::strerror(error) : "write failed";
        return Error(ExitCode::ServiceError, "cannot write " + targets_[members_ - 1] + ": " + reason);
    }

    struct TCloseFile {
        void operator()(std::FILE* file) const {
            if (file != nullptr) std::fclose(file);
        }
    };

    std::vector<std::string> targets_;
    std::vector<std::uint64_t> sizes_;
    std::string block_;
    std::unique_ptr<std::FILE, TCloseFile> out_;
    std::uint64_t left_ = 0;
    std::size_t padding_ = 0;
    std::size_t members_ = 0;
    bool ended_ = false;
};

void RemoveQuietly(const std::string& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

} // namespace

std::string BackupHistoryName(const std::string& file) { return ManagerProtocol::HistoryFileName(file); }

void SaveBackup(Session& session, const std::string& file, std::ostream& out) {
    const std::string history = BackupHistoryName(file);
    const std::vector<std::string> temporaries{file + ".tmp", history + ".tmp"};
    std::size_t members = 0;
    std::uint64_t sizes[2] = {0, 0};
    try {
        TTarReader reader(temporaries);
        session.Download("backup", [&reader](const char* data, std::size_t size) { reader.Feed(data, size); });
        reader.Finish();
        members = reader.Members();
        for (std::size_t i = 0; i < members && i < 2; ++i) sizes[i] = reader.MemberSize(i);
    } catch (...) {
        for (const std::string& t : temporaries) RemoveQuietly(t);
        throw;
    }
    try {
        FireDAC::PublishBackup({{temporaries[0], file, true}, {temporaries[1], history, members > 1}});
    } catch (const FireDAC::EFDException& e) {
        throw Error(ExitCode::ServiceError, e.what());
    }
    out << fmt::format("backup written: {} ({} bytes)\n", file, sizes[0]);
    if (members > 1) out << fmt::format("history written: {} ({} bytes)\n", history, sizes[1]);
}

} // namespace Quarnctl
