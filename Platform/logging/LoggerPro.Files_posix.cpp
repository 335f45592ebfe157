#include "LoggerPro.Files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace LoggerPro::Files {

int Open(const std::filesystem::path& path, bool truncate, THandle& handle, std::uint64_t& size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
    if (fd < 0) return errno;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    handle = fd;
    size = static_cast<std::uint64_t>(status.st_size);
    return 0;
}

int Write(THandle handle, std::string_view text, std::size_t& written) {
    for (;;) {
        const ssize_t n = ::write(static_cast<int>(handle), text.data(), text.size());
        if (n >= 0) {
            written = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int Close(THandle handle) {
    // On Linux the descriptor is released even when close reports EINTR.
    if (::close(static_cast<int>(handle)) != 0 && errno != EINTR) return errno;
    return 0;
}

int Remove(const std::filesystem::path& path, bool& missing) {
    missing = false;
    if (::unlink(path.c_str()) == 0) return 0;
    if (errno == ENOENT) {
        missing = true;
        return 0;
    }
    return errno;
}

int Rename(const std::filesystem::path& from, const std::filesystem::path& to, bool& missing) {
    missing = false;
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    if (errno == ENOENT) {
        missing = true;
        return 0;
    }
    return errno;
}

std::string ErrorMessage(int error) { return std::generic_category().message(error); }

std::string ToFileEncoding(std::string text) { return text; }

std::int64_t CurrentThreadId() { return ::gettid(); }

long LocalOffset(std::time_t seconds) {
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return 0; // no zone information: UTC
    return local.tm_gmtoff;
}

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

} // namespace LoggerPro::Files
