#include "TrustStore.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace Web::Tls {

std::string UseSystemTrustStore(SSL_CTX* context) {
    if (SSL_CTX_set_default_verify_paths(context) == 1) return {};
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return text;
}

} // namespace Web::Tls
