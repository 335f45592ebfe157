// HttpMessage: the conversions between an HTTP message and the web request and response the
// handlers see. Plain functions: no sockets, no state, callable from any thread.
// - ToWebRequest: the method, the target split at its first "?" into the raw path and the
//   query, every header field in order, the body. RemoteAddr is left to the caller.
// - ToHttpResponse: a status outside 100..999 becomes 500; the reason phrase, the content type
//   and custom header names and values lose their control characters (tab excepted), so no
//   field can end early and pose as another; a custom header whose name is then empty or holds
//   ":" is dropped, and so are "Content-Length" and "Connection" (the server sets both). No
//   content type: kDefaultContentType. Always "Connection: close" and the content's length;
//   the body only when the request was not HEAD. HTTP/1.0 requests get HTTP/1.0 answers.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "Web.h"

namespace Web {

inline constexpr const char* kDefaultContentType = "text/html; charset=utf-8";

// text without control characters other than tab.
std::string FieldSafe(std::string_view text);

TWebRequest ToWebRequest(boost::beast::http::request<boost::beast::http::string_body>&& message);
// Whether a request head that the parser accepted is one RFC 9112 lets a server take: no
// line folding (obs-fold) in rawHead (the bytes of the header block as received), one "Host"
// field (exactly one on HTTP/1.1), and transfer codings, if any, of "chunked" alone. What
// fails gets 400.
bool WellFormedHead(const boost::beast::http::request<boost::beast::http::string_body>& message,
                    std::string_view rawHead);

// The same without the body (Content empty): the head a request is admitted by.
TWebRequest ToWebRequestHead(const boost::beast::http::request<boost::beast::http::string_body>& message);

boost::beast::http::response<boost::beast::http::string_body> ToHttpResponse(TWebResponse&& response,
                                                                             unsigned requestVersion, bool head);

} // namespace Web
