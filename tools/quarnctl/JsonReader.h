// JsonReader: reads a whole JSON text into a boost::json::value, with every number that has a
// fraction or an exponent converted exactly (correctly rounded). Boost.JSON 1.81 can be one unit
// in the last place off for such numbers, which would change REAL values a person writes in a
// change set, and keys that name REAL columns would then match nothing.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

namespace Quarnctl {

// On failure ec is set and offset is the byte at which reading stopped; text after the value
// other than white space is an error too.
boost::json::value ReadJson(std::string_view text, boost::system::error_code& ec, std::size_t& offset);

} // namespace Quarnctl
