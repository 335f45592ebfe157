// Self-signed test certificates made with libcrypto: an EC P-256 key and a certificate for the
// given names (DNS names, or IP addresses), valid from NotBefore to NotAfter (offsets from now,
// negative for the past). Written as PEM; the key file with mode 0600.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

struct TCertificateSpec {
    std::vector<std::string> Names{"localhost", "127.0.0.1"};
    std::chrono::seconds NotBefore{-3600};
    std::chrono::seconds NotAfter{std::chrono::hours(24 * 365)};
};

struct TCertificateFiles {
    std::filesystem::path Certificate;
    std::filesystem::path Key;
};

// Writes <folder>/<stem>.crt and <folder>/<stem>.key; throws std::runtime_error on failure.
TCertificateFiles MakeCertificate(const std::filesystem::path& folder, const std::string& stem,
                                  const TCertificateSpec& spec = {});

} // namespace TestSupport
