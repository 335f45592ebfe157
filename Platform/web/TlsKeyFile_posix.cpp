// The private key file's permissions on Linux: a key that group or others may read is refused.
#include "Tls.h"

#include <sys/stat.h>

#include <cstdio>

namespace Web::Tls {

std::string KeyFileProblem(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {}; // the readability check reports it
    if ((info.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return "PrivateKeyFile " + path + " may be read by group or others (mode " + mode +
           "): allow only its owner, the service's user, to read it (chmod 600 " + path + ")";
}

} // namespace Web::Tls
