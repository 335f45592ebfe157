// Error: the one error type of quarnctl. Every failure that ends a run carries the exit code
// the run ends with; the message is printed once, by main, after "quarnctl: ".
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "DSProtocol.h"

namespace Quarnctl {

// The exit codes of the tool; scripts rely on them.
enum class ExitCode : int {
    Ok = 0,
    ServiceError = 1, // the service answered with an error (a failed operation, a row error)
    Usage = 2,        // bad command line, unreadable or invalid input; nothing was changed
    LoginRefused = 3, // wrong user name or password, or the session has expired
    Unreachable = 4,  // no connection, or no answer within the timeout
};

class Error : public std::runtime_error {
public:
    Error(ExitCode code, const std::string& message, std::string serviceText = {},
          std::optional<Datasnap::TErrorKind> serviceKind = std::nullopt)
        : std::runtime_error(message), code_(code), serviceText_(std::move(serviceText)), serviceKind_(serviceKind) {}
    ExitCode Code() const noexcept { return code_; }
    // The service's own error text, unchanged, when the service reported the error.
    const std::string& ServiceText() const noexcept { return serviceText_; }
    // The kind of the service's error reply (DSProtocol.h), when the service reported the error.
    std::optional<Datasnap::TErrorKind> ServiceKind() const noexcept { return serviceKind_; }

private:
    ExitCode code_;
    std::string serviceText_;
    std::optional<Datasnap::TErrorKind> serviceKind_;
};

} // namespace Quarnctl
