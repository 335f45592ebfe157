// ErrorOf: the quarnctl Error that work throws, or nothing when it succeeds.
#pragma once

#include <optional>
#include <utility>

#include "Error.h"

namespace Quarnctl {

template <class F>
std::optional<Error> ErrorOf(F&& work) {
    try {
        std::forward<F>(work)();
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace Quarnctl
