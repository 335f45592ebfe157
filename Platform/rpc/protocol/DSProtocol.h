// DSProtocol: what a client and the DataSnap HTTP dispatcher must agree on, written once and
// used by both: the session marker, HTTP Basic credentials, the parameter types of operations
// and the kinds of error replies. The dispatcher (DSHTTPWebDispatcher) and the administration
// client (quarnctl) include this and nothing else of each other.
//
// Contract
// - Plain values and pure functions; any thread may call them at once. Nothing here owns or
//   keeps what it is given.
// - Session marker: every reply of a call that ran carries "Pragma: dssession=<id>,
//   dssessionexpires=<ms>"; a request names its session with "Pragma: dssession=<id>" (items
//   separated by ",", blanks around them ignored, the key matched without regard to ASCII case).
// - Basic credentials: "Basic " and the Base64 of user ":" password; read back split at the
//   first ":" (the password may hold ":"), empty when absent or malformed.
// - Error kinds: an addition to the protocol that a client asks for. A request carrying the
//   header "Quarn-Error-Kind" (any value) gets, on every error reply of the dispatcher, the
//   same header naming the kind of the failure; the status and body are those of every other
//   client. Without the request header the reply is unchanged. Described in docs/protocol.md.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Datasnap {

// ---- Session marker -----------------------------------------------------------------------

inline constexpr std::string_view kSessionHeader = "Pragma";
inline constexpr std::string_view kSessionKey = "dssession=";
inline constexpr std::string_view kSessionExpiresKey = "dssessionexpires=";

// The Pragma value of a reply: "dssession=<id>,dssessionexpires=<ms>".
std::string SessionPragma(std::string_view id, long long expiresMs);
// The Pragma value that names a session: "dssession=<id>".
std::string SessionRequestPragma(std::string_view id);
// The session a Pragma value names ("" when none).
std::string SessionIdOfPragma(std::string_view pragma);

// ---- HTTP Basic credentials ---------------------------------------------------------------

inline constexpr std::string_view kAuthorizationHeader = "Authorization";

struct TBasicCredentials {
    std::string User;
    std::string Password;
};

// The value of the "Authorization" header with which a client sends user and password.
std::string BasicAuthorization(std::string_view user, std::string_view password);
// The credentials of an "Authorization" header value; empty when absent or malformed.
TBasicCredentials ParseBasicAuthorization(std::string_view header);

// ---- Operations ---------------------------------------------------------------------------

// Transferable parameter types.
enum class TDSParamType {
    String,    // JSON string; NULL reads as ""
    Integer,   // 64-bit signed integer
    Boolean,   // true / false
    JSONValue, // any JSON value
    DataSets,  // data-set list: a result in its transfer form (JSON object)
    Deltas,    // change set: an argument in its transfer form (JSON object), decoded by the invoker
};

enum class TDSParamDirection { In, Out, InOut, ReturnValue };

std::string_view ParamTypeName(TDSParamType type);
std::string_view ParamDirectionName(TDSParamDirection direction);

// One parameter of an operation as both sides know it.
struct TDSParameterShape {
    std::string_view Name;
    TDSParamType Type = TDSParamType::String;
    TDSParamDirection Direction = TDSParamDirection::In;
};

// An operation: its name and parameters in declaration order (the return value last).
struct TDSOperationShape {
    std::string_view Name;
    std::span<const TDSParameterShape> Parameters;
};

// ---- Errors -------------------------------------------------------------------------------

// Members of the error replies' JSON bodies.
inline constexpr std::string_view kErrorMember = "error";
inline constexpr std::string_view kSessionExpiredMember = "SessionExpired";
// The status text of the reply to a session that is not open.
inline constexpr std::string_view kSessionExpiredReason = "Session has expired";

// The header a client sends to ask for kinds, and that error replies then carry.
inline constexpr std::string_view kErrorKindHeader = "Quarn-Error-Kind";

enum class TErrorKind {
    LoginRequired,  // 401: no user name was sent
    LoginRefused,   // 403: wrong user name or password
    SessionExpired, // 403: the named session is not open
    BadRequest,     // 400: a malformed path, body or argument
    NotFound,       // 404: a path or cache item that does not exist
    MethodNotFound, // 500: the class or method is not served (an older service, a typing error)
    Unsupported,    // 501: a protocol segment or HTTP method that is not served
    Failed,         // 500: the operation failed as a whole (of a change set nothing was written)
    RowErrors,      // 500: rows of a change set failed; the tables before the failing one and
                    //      the good rows of the failing table stay written
    Conflict,       // 500: RowErrors, among them rows changed since they were read
    Forbidden,      // 403: the caller's role may not make this call (nothing of it ran)
};

std::string_view ErrorKindName(TErrorKind kind);
std::optional<TErrorKind> ErrorKindOfName(std::string_view name);
// The kind a status stands for when the failure names none.
TErrorKind ErrorKindOfStatus(int status);

} // namespace Datasnap
