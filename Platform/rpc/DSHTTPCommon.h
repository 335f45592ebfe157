// Internal helpers shared by the REST, cache and tunnel handling of TDSHTTPWebDispatcher.
#pragma once

#include "DSServer.h"
#include "DSSession.h"
#include "Text.h"
#include "Web.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <any>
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
// The login throttle alone: true, with the 429 answer set, while the request's address is
// blocked.
bool ThrottledReply(const Web::TWebRequest& request, Web::TWebResponse& response);
// What the admission of a request found out about its caller (Web::TWebRequest::Admitted):
// the session it named, or a login whose credentials passed (the session is opened when the
// request is served).
struct TAdmittedLogin {
    std::string User;               // the name its session records calls under
    std::vector<std::string> Roles; // the roles the authentication handler gave
    std::string Account;            // the account it belongs to (TDSSession::Account)
};
// admitted: on Valid, who the login is (the handler's name for it, its roles and account).
TLoginResult CheckLogin(TDSAuthenticationManager* manager, std::string_view protocol, std::string_view context,
                        const Web::TWebRequest& request, std::string_view user, std::string_view password,
                        Web::TWebResponse& response, TAdmittedLogin& admitted);
// A session for a login CheckLogin found valid (secure: opened over HTTPS).
std::shared_ptr<TDSSession> CreateLoginSession(const TAdmittedLogin& login, std::chrono::milliseconds timeout,
                                               bool secure);
// The session or login the admission kept with the request; both null when there is none.
inline std::shared_ptr<TDSSession> AdmittedSession(const Web::TWebRequest& request) {
    const auto* session = std::any_cast<std::shared_ptr<TDSSession>>(&request.Admitted);
    return session != nullptr ? *session : nullptr;
}
inline const TAdmittedLogin* AdmittedLogin(const Web::TWebRequest& request) {
    return std::any_cast<TAdmittedLogin>(&request.Admitted);
}

// A request a page of another site made the browser send: its "Origin" names another origin
// than the request's own (scheme and "Host"), or its "Sec-Fetch-Site" says "cross-site" or
// "same-site". Such a request is answered 403 (CrossSiteReply) before anything runs: the
// browser would send the Basic login it holds with it. Clients that send neither header (every
// program but a browser) and a page's calls to its own origin are never affected.
bool IsCrossSite(const Web::TWebRequest& request);
void CrossSiteReply(Web::TWebResponse& response);

// The headers of every reply of the DataSnap paths and the backup: "Cache-Control: no-store"
// (replies carry licence data and sessions: no cache may keep them) and
// "X-Content-Type-Options: nosniff". A header the reply set already is left alone.
void NoStoreHeaders(Web::TWebResponse& response);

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
// Its admission (TDSHTTPWebDispatcher::Admit); may throw where ServeTunnel would answer the
// request without reading its body.
Web::TAdmission AdmitTunnel(const TTunnelSettings& settings, Web::TWebRequest& request, Web::TWebResponse& response);

} // namespace Datasnap::detail
