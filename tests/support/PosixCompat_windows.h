// The few POSIX calls the shared test sources use, for their Windows build (forced in with
// -include): mkdtemp, setenv and unsetenv.
#pragma once

#ifdef __cplusplus
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <direct.h>

inline char* mkdtemp(char* pattern) {
    const std::size_t length = std::strlen(pattern);
    if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = length - 6; i < length; ++i) pattern[i] = kLetters[random() % 36];
        if (::_mkdir(pattern) == 0) return pattern;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name) != nullptr) return 0;
    return ::_putenv_s(name, value);
}

inline int unsetenv(const char* name) { return ::_putenv_s(name, ""); }
#endif
