// Internal helpers shared by the REST, cache and tunnel handling of TDSHTTPWebDispatcher.
#pragma once

#include "DSServer.h"
#include "DSSession.h"
#include "Text.h"
#include "Web.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Datasnap::detail {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kBinaryContentType = "application/octet-stream";

// text with every byte that does not start a well-formed UTF-8 sequence (RFC 3629) replaced
// by U+FFFD, so that messages echoing request bytes still make valid UTF-8 JSON.
inline std::string ValidUtf8(std::string_view text) { return Text::ReplaceInvalidUtf8(text, "\xEF\xBF\xBD"); }

// Sets status, the JSON content type and the serialized value.
void JsonReply(Web::TWebResponse& response, int status, const boost::json::value& body);
// The same bytes; a body of StreamedReplyBytes or more (whole tables) is not serialized into
// Content but kept as the value and serialized piece by piece as the connection sends it
// (ContentStream), so a reply holds its transfer texts once, not also their JSON text.
inline constexpr std::size_t StreamedReplyBytes = 256 * 1024;
void JsonReply(Web::TWebResponse& response, int status, boost::json::value&& body);
// The JSON text of a value, as JsonReply sends it.
std::string JsonText(const boost::json::value& value);
// {"error":"message"} with the status (the message made valid UTF-8), and the kind for a
// client that asked for it (the dispatcher drops it for every other client at the end).
void ErrorReply(Web::TWebResponse& response, int status, std::string_view message);
void ErrorReply(Web::TWebResponse& response, int status, std::string_view message, TErrorKind kind);
// 403 "Session has expired" with {"SessionExpired":"..."}.
void SessionExpiredReply(Web::TWebResponse& response);
// Drops the kind from the reply unless the request asked for it (kErrorKindHeader).
void KeepErrorKindIfAsked(const Web::TWebRequest& request, Web::TWebResponse& response);

// A new login, checked through manager (nullptr: everyone is accepted) under the login
// throttle (DSLoginThrottle.h) of the request's peer address (none known, as in-process:
// not throttled). Throttled: the answer is set already (429 with Retry-After) and the
// credentials were not checked; Invalid: the caller answers.
enum class TLoginResult { Valid, Invalid, Throttled };
TLoginResult CheckLogin(TDSAuthenticationManager* manager, std::string_view protocol, std::string_view context,
                        const Web::TWebRequest& request, std::string_view user, std::string_view password,
                        Web::TWebResponse& response);
// A session for a login CheckLogin found valid: under the name and account the manager's
// handler gave, with its roles.
std::shared_ptr<TDSSession> CreateLoginSession(TDSAuthenticationManager* manager, std::string_view user,
                                               std::chrono::milliseconds timeout);

// The values of a call's results, in order.
boost::json::array ResultArray(std::vector<TDSResult>& results);

// Runs the call on server for the session's caller, once manager (nullptr: everyone)
// authorizes the session's roles for it (else EDSServerError 403, kind Forbidden, naming the
// roles that may); a failure is reported through server.ReportError and rethrown.
std::vector<TDSResult> InvokeReported(TDSServer& server, const TDSAuthenticationManager* manager,
                                      const TDSSession& session, std::string_view className,
                                      std::string_view methodName, std::vector<TDSArgument> args);

struct TTunnelSettings {
    TDSServer* Server;
    TDSAuthenticationManager* AuthenticationManager;
    std::chrono::milliseconds SessionTimeout;
};
// The tunnel sub-protocol (/{context}/tunnel?dss=..&c=..).
void ServeTunnel(const TTunnelSettings& settings, Web::TWebRequest& request, Web::TWebResponse& response);

} // namespace Datasnap::detail
