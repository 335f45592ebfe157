// TrustStore: the system's trusted certificates for quarnctl's https:// connections, one file
// per platform (TrustStore_posix.cpp: OpenSSL's default locations, /etc/ssl/certs on Debian;
// TrustStore_windows.cpp: the certificates of the Windows "ROOT" store).
#pragma once

#include <string>

struct ssl_ctx_st;

namespace Quarnctl {

// Adds the system's trusted certificates to the context; returns "" or why it could not.
std::string UseSystemTrustStore(ssl_ctx_st* context);

} // namespace Quarnctl
