// TrustStore: the system's trusted certificates for outgoing https:// connections (quarnctl's
// and the webhook client's, HttpClient.h), one file per platform (TrustStore_posix.cpp:
// OpenSSL's default locations, /etc/ssl/certs on Debian; TrustStore_windows.cpp: the
// certificates of the Windows "ROOT" store). Any thread.
#pragma once

#include <string>

struct ssl_ctx_st;

namespace Web::Tls {

// Adds the system's trusted certificates to the context; returns "" or why it could not.
std::string UseSystemTrustStore(ssl_ctx_st* context);

} // namespace Web::Tls
