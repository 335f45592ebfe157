/*
 * Joins path parts; an empty left part also gains a delimiter.
 */
#include "System.h"

namespace System {

std::string JoinPath(std::string left, std::string_view right) {
    if (left.empty() || left.back() != PathDelimiter) left += PathDelimiter;
    left += right;
    return left;
}

} // namespace System
