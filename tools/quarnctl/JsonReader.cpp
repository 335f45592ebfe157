#include "JsonReader.h"

#include <charconv>
#include <string>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

namespace Quarnctl {

namespace {

using boost::json::string_view;
using boost::system::error_code;

// Boost.JSON's parser grammar with its own value building (value_stack), except that the text
// of a fractional or exponent number is converted by std::from_chars. Hand-written because
// Boost.JSON 1.81 offers no exact conversion; later versions have an option for it.
class Handler {
public:
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) {
        stack.push_array(n);
        return true;
    }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t n, error_code&) {
        stack.push_object(n);
        return true;
    }
    bool on_string_part(string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        stack.push_string(s);
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        stack.push_key(s);
        return true;
    }
    bool on_number_part(string_view s, error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, string_view, error_code&) {
        number.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, string_view, error_code&) {
        number.clear();
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double d, string_view s, error_code&) {
        number.append(s.data(), s.size());
        double exact = d;
        const auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
        // Out of range keeps the parser's value (an infinity or zero), as Boost.JSON gives it.
        stack.push_double(r.ec == std::errc() ? exact : d);
        number.clear();
        return true;
    }
    bool on_bool(bool b, error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

    boost::json::value_stack stack;
    std::string number;
};

} // namespace

boost::json::value ReadJson(std::string_view text, error_code& ec, std::size_t& offset) {
    boost::json::basic_parser<Handler> parser(boost::json::parse_options{});
    parser.handler().stack.reset();
    ec = {};
    offset = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return nullptr;
    const std::size_t rest = text.find_first_not_of(" \t\r\n", offset);
    if (rest != std::string_view::npos) {
        offset = rest;
        ec = boost::json::error::extra_data;
        return nullptr;
    }
    return parser.handler().stack.release();
}

} // namespace Quarnctl
