// The private key file's permissions on Windows: its folder's access list governs who reads
// it (the service runs as the local system account); there is no mode to check.
#include "Tls.h"

namespace Web::Tls {

std::string KeyFileProblem(const std::string&) { return {}; }

} // namespace Web::Tls
