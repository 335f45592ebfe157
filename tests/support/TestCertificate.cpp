/*
 * Builds a key and a certificate signed with that same key in memory, then writes both as PEM
 * files. The certificate's fields and extensions are filled in first and the signature comes last,
 * because it covers all of them. The files are written only after signing has succeeded, and a
 * failed Check ends the work with an exception.
 */
#include "TestCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace TestSupport {

namespace {

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The callback returns 1 on success, as OpenSSL's PEM writers do. The file is closed before the
// result is checked, so a throw leaves no open handle.
void WritePem(const std::filesystem::path& file, const std::function<int(FILE*)>& write, mode_t mode) {
    FILE* out = std::fopen(file.c_str(), "wb");
    Check(out != nullptr, "cannot open the output file");
    const int ok = write(out);
    std::fclose(out);
    Check(ok == 1, "cannot write PEM");
    ::chmod(file.c_str(), mode);
}

} // namespace

TCertificateFiles MakeCertificate(const std::filesystem::path& folder, const std::string& stem,
                                  const TCertificateSpec& spec) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    Check(key != nullptr, "no key");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // The version field counts from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(spec.NotBefore.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(spec.NotAfter.count()));
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Without names the certificate is called "test" and gets no alternative names.
    const std::string common = spec.Names.empty() ? "test" : spec.Names.front();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1, 0);
    // Issuer and subject being equal is what makes it self-signed.
    X509_set_issuer_name(cert.get(), name);
    std::string alt;
    for (const std::string& n : spec.Names) {
        const bool ip = n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != std::string::npos;
        alt += (alt.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (!alt.empty()) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt.c_str());
        Check(ext != nullptr, "bad names");
        X509_add_ext(cert.get(), ext, -1);
        // X509_add_ext stores a copy, so the original is still freed here.
        X509_EXTENSION_free(ext);
    }
    X509_EXTENSION* basic = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert.get(), basic, -1);
    X509_EXTENSION_free(basic);
    Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "cannot sign");

    std::filesystem::create_directories(folder);
    TCertificateFiles files{folder / (stem + ".crt"), folder / (stem + ".key")};
    WritePem(files.Certificate, [&](FILE* f) { return PEM_write_X509(f, cert.get()); }, 0644);
    WritePem(files.Key, [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
             0600);
    return files;
}

} // namespace TestSupport
