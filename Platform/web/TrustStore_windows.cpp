#include "TrustStore.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace Web::Tls {

std::string UseSystemTrustStore(SSL_CTX* context) {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return "the Windows ROOT certificate store cannot be opened";
    X509_STORE* trusted = SSL_CTX_get_cert_store(context);
    int added = 0;
    for (PCCERT_CONTEXT item = CertEnumCertificatesInStore(store, nullptr); item != nullptr;
         item = CertEnumCertificatesInStore(store, item)) {
        const unsigned char* der = item->pbCertEncoded;
        if (X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(item->cbCertEncoded))) {
            if (X509_STORE_add_cert(trusted, certificate) == 1) ++added;
            X509_free(certificate);
        }
    }
    CertCloseStore(store, 0);
    return added > 0 ? std::string() : "the Windows ROOT certificate store holds no usable certificate";
}

} // namespace Web::Tls
