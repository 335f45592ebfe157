// The DataSnap HTTP dispatcher: routing, sessions, Basic authentication, REST calls and the
// result cache. The tunnel lives in DSTunnel.cpp.
#include "DSHTTPWebDispatcher.h"

#include "DSAdmin.h"
#include "DSHTTPCommon.h"
#include "DSLoginThrottle.h"
#include "DSSession.h"
#include "Metrics.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

namespace Datasnap {

namespace detail {

// About the length of a value's JSON text: string contents count in full, with room for the
// escapes of transfer texts (CR LF after every 76 characters).
std::size_t JsonSizeHint(const boost::json::value& value) {
    switch (value.kind()) {
    case boost::json::kind::string: return value.get_string().size() + value.get_string().size() / 32 + 2;
    case boost::json::kind::array: {
        std::size_t n = 2;
        for (const boost::json::value& v : value.get_array()) n += JsonSizeHint(v) + 1;
        return n;
    }
    case boost::json::kind::object: {
        std::size_t n = 2;
        for (const auto& member : value.get_object()) n += member.key().size() + 4 + JsonSizeHint(member.value());
        return n;
    }
    default: return 24;
    }
}

// The JSON text of a value. Boost.JSON's serialize() zero-fills its output string at every
// doubling; replies carrying whole tables are megabytes long, so the text is written here into
// one buffer of about its final size, piece by piece.
std::string JsonText(const boost::json::value& value) {
    boost::json::serializer serializer;
    serializer.reset(&value);
    std::string text;
    text.reserve(JsonSizeHint(value));
    char buffer[16 * 1024];
    while (!serializer.done()) {
        const std::string_view piece = serializer.read(buffer, sizeof buffer);
        if (text.capacity() - text.size() < piece.size())
            text.reserve(std::max(2 * text.capacity(), text.size() + piece.size()));
        text.append(piece);
    }
    return text;
}

void JsonReply(Web::TWebResponse& response, int status, const boost::json::value& body) {
    response.StatusCode = status;
    response.ContentType = std::string(kJsonContentType);
    response.Content = JsonText(body);
}

namespace {

// A reply body serialized from its value piece by piece while the connection sends it. Its
// length is taken by serializing once into a scratch buffer (the header goes first).
class TJsonStream {
public:
    explicit TJsonStream(boost::json::value&& value) : value_(std::move(value)) { serializer_.reset(&value_); }
    TJsonStream(const TJsonStream&) = delete;
    TJsonStream& operator=(const TJsonStream&) = delete;

    std::uint64_t Length() const {
        boost::json::serializer counter;
        counter.reset(&value_);
        char buffer[16 * 1024];
        std::uint64_t length = 0;
        while (!counter.done()) length += counter.read(buffer, sizeof buffer).size();
        return length;
    }

    std::size_t Read(char* buffer, std::size_t size) {
        if (serializer_.done()) return 0;
        return serializer_.read(buffer, size).size();
    }

private:
    boost::json::value value_;
    boost::json::serializer serializer_;
};

} // namespace

void JsonReply(Web::TWebResponse& response, int status, boost::json::value&& body) {
    if (JsonSizeHint(body) < StreamedReplyBytes) {
        JsonReply(response, status, std::as_const(body));
        return;
    }
    response.StatusCode = status;
    response.ContentType = std::string(kJsonContentType);
    response.Content.clear();
    auto stream = std::make_shared<TJsonStream>(std::move(body));
    response.ContentStreamLength = stream->Length();
    response.ContentStream = [stream](char* buffer, std::size_t size) { return stream->Read(buffer, size); };
}

void ErrorReply(Web::TWebResponse& response, int status, std::string_view message, TErrorKind kind) {
    JsonReply(response, status, boost::json::object{{kErrorMember, ValidUtf8(message)}});
    response.SetCustomHeader(std::string(kErrorKindHeader), std::string(ErrorKindName(kind)));
}

void ErrorReply(Web::TWebResponse& response, int status, std::string_view message) {
    ErrorReply(response, status, message, ErrorKindOfStatus(status));
}

namespace {

// Every decision on a login, by its outcome (never by user or address).
Metrics::TCounter& LoginsCounted(std::string_view result) {
    static Metrics::TCounter ok("quarnhub_logins_total", "Logins decided, by their outcome.",
                                Metrics::Labels({{"result", "ok"}}));
    static Metrics::TCounter refused("quarnhub_logins_total", "Logins decided, by their outcome.",
                                     Metrics::Labels({{"result", "refused"}}));
    static Metrics::TCounter throttled("quarnhub_logins_total", "Logins decided, by their outcome.",
                                       Metrics::Labels({{"result", "throttled"}}));
    return result == "ok" ? ok : result == "refused" ? refused : throttled;
}

// The logins let in, by the role they act in (never by user or address).
Metrics::TCounter& LoginsByRole(std::string_view role) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<Metrics::TCounter>, std::less<>> counters;
    std::lock_guard guard(lock);
    auto found = counters.find(role);
    if (found == counters.end())
        found = counters
                    .emplace(std::string(role), std::make_unique<Metrics::TCounter>(
                                                    "quarnhub_logins_by_role_total", "Logins let in, by their role.",
                                                    Metrics::Labels({{"role", std::string(role)}})))
                    .first;
    return *found->second;
}

bool ThrottledReply(const Web::TWebRequest& request, std::string_view user, Web::TWebResponse& response) {
    if (request.RemoteAddr.empty()) return false;
    const auto refusal = LoginThrottle().Refusal(request.RemoteAddr, user);
    if (!refusal) return false;
    LoginsCounted("throttled").Inc();
    ErrorReply(response, 429,
               refusal->Account ? "Too many failed logins for this user: try again later, or from an address that "
                                  "has logged in before"
                                : "Too many failed logins from this address: try again later");
    response.SetCustomHeader("Retry-After", std::to_string(refusal->Wait.count()));
    return true;
}

} // namespace

bool ThrottledReply(const Web::TWebRequest& request, Web::TWebResponse& response) {
    return ThrottledReply(request, {}, response);
}

std::shared_ptr<TDSSession> CreateLoginSession(const TAdmittedLogin& login, std::chrono::milliseconds timeout,
                                               bool secure) {
    return TDSSessionManager::GetInstance().CreateSession(login.User, timeout, secure, login.Roles, login.Account);
}

TLoginResult CheckLogin(TDSAuthenticationManager* manager, std::string_view protocol, std::string_view context,
                        const Web::TWebRequest& request, std::string_view user, std::string_view password,
                        Web::TWebResponse& response, TAdmittedLogin& admitted) {
    admitted = {std::string(user), {}, {}};
    if (manager == nullptr) return TLoginResult::Valid;
    const std::string& address = request.RemoteAddr;
    TDSLoginThrottle& throttle = LoginThrottle();
    if (ThrottledReply(request, user, response)) return TLoginResult::Throttled;
    std::vector<std::string> roles;
    bool valid;
    {
        // The handler knows the caller's address, as a method knows it during a call.
        TDSInvocationScope login({std::string(user), address, {}, {}});
        valid = manager->Authenticate(protocol, context, user, password, roles);
    }
    if (!user.empty() || !password.empty()) LoginsCounted(valid ? "ok" : "refused").Inc();
    if (valid) {
        admitted = {manager->AuthenticatedUserName, roles, manager->AuthenticatedAccount};
        if (!roles.empty()) LoginsByRole(roles.front()).Inc();
    }
    if (!address.empty()) {
        if (valid)
            throttle.Succeeded(address);
        else if (!user.empty() || !password.empty())
            throttle.Failed(address, user);
    }
    return valid ? TLoginResult::Valid : TLoginResult::Invalid;
}

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Text::LowerAscii(c);
    return out;
}

// "host[:port]" in lower case, without the scheme's default port.
std::string CanonicalHost(std::string_view host, bool secure) {
    std::string out = Lower(host);
    const std::string_view defaultPort = secure ? ":443" : ":80";
    if (out.size() > defaultPort.size() && out.ends_with(defaultPort)) out.resize(out.size() - defaultPort.size());
    return out;
}

} // namespace

bool IsCrossSite(const Web::TWebRequest& request) {
    const std::string site = Lower(request.GetFieldByName("Sec-Fetch-Site"));
    if (site == "cross-site" || site == "same-site") return true;
    const std::string origin = request.GetFieldByName("Origin");
    if (origin.empty()) return false;
    const std::string_view scheme = request.Secure ? "https://" : "http://";
    if (!Lower(origin).starts_with(scheme)) return true; // another scheme, or "null"
    return CanonicalHost(std::string_view(origin).substr(scheme.size()), request.Secure) !=
           CanonicalHost(request.GetFieldByName("Host"), request.Secure);
}

void CrossSiteReply(Web::TWebResponse& response) {
    ErrorReply(response, 403,
               "Cross-site request refused: this service takes no calls from pages of other sites; call it "
               "from its own console or from a program");
}

void NoStoreHeaders(Web::TWebResponse& response) {
    const auto has = [&](std::string_view name) {
        return std::any_of(response.CustomHeaders.begin(), response.CustomHeaders.end(),
                           [&](const auto& header) { return Text::SameText(header.first, name); });
    };
    if (!has("Cache-Control")) response.CustomHeaders.emplace_back("Cache-Control", "no-store");
    if (!has("X-Content-Type-Options")) response.CustomHeaders.emplace_back("X-Content-Type-Options", "nosniff");
}

void SessionExpiredReply(Web::TWebResponse& response) {
    JsonReply(response, 403, boost::json::object{{kSessionExpiredMember, "The session has expired or does not exist"}});
    response.ReasonString = std::string(kSessionExpiredReason);
    response.SetCustomHeader(std::string(kErrorKindHeader), std::string(ErrorKindName(TErrorKind::SessionExpired)));
}

// The kind of an error reply stays only for a client that asked for it: every other client
// gets the reply of the original protocol.
void KeepErrorKindIfAsked(const Web::TWebRequest& request, Web::TWebResponse& response) {
    if (!request.GetFieldByName(kErrorKindHeader).empty()) return;
    std::erase_if(response.CustomHeaders,
                  [](const auto& header) { return Text::SameText(header.first, kErrorKindHeader); });
}

boost::json::array ResultArray(std::vector<TDSResult>& results) {
    boost::json::array out;
    out.reserve(results.size());
    for (TDSResult& r : results) out.push_back(std::move(r.Value));
    return out;
}

namespace {
// "ApplyChangesChecked needs the role editor or administrator", from the role items applying.
std::string ForbiddenText(const TDSAuthenticationManager& manager, std::string_view className,
                          std::string_view methodName) {
    const std::vector<std::string> roles = manager.AuthorizedRoles(className, methodName);
    std::string text = std::string(methodName) + " needs the role ";
    for (std::size_t i = 0; i < roles.size(); ++i)
        text += (i == 0 ? "" : i + 1 == roles.size() ? " or " : ", ") + roles[i];
    return roles.empty() ? std::string(methodName) + " may not be called by this login" : text;
}
} // namespace

std::vector<TDSResult> InvokeReported(TDSServer& server, const TDSAuthenticationManager* manager,
                                      const TDSSession& session, std::string_view className,
                                      std::string_view methodName, std::vector<TDSArgument> args) {
    try {
        if (manager != nullptr && !manager->Authorize(className, methodName, session.Roles()))
            throw EDSServerError(403, ForbiddenText(*manager, className, methodName), TErrorKind::Forbidden);
        return server.Invoke(className, methodName, std::move(args));
    } catch (const std::exception& error) {
        server.ReportError(error);
        throw;
    } catch (...) {
        EDSServerError error(500, "Unknown failure in " + std::string(className) + "." + std::string(methodName));
        server.ReportError(error);
        throw error;
    }
}

} // namespace detail

namespace {

using detail::ErrorReply;
using detail::JsonReply;

constexpr std::string_view kTunnelContext = "tunnel";
constexpr std::string_view kCloseSession = "CloseSession";

bool IsServedVerb(std::string_view method) {
    return method == "GET" || method == "POST" || method == "PUT" || method == "DELETE";
}

// The raw path split at "/", without the leading "/".
std::vector<std::string> RawSegments(std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string PercentDecoded(std::string_view segment) {
    auto pct = boost::urls::make_pct_string_view(segment);
    if (!pct) throw EDSServerError(400, "Malformed percent-encoding in the request path");
    return pct->decode();
}

// The decoded segments after index first; one trailing empty segment (a final "/") is dropped.
std::vector<std::string> DecodedTail(const std::vector<std::string>& raw, std::size_t first) {
    std::vector<std::string> out;
    for (std::size_t i = first; i < raw.size(); ++i) out.push_back(PercentDecoded(raw[i]));
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// The session identifier the caller names: SESSIONID or SID query parameter first, then the
// Pragma item "dssession=". Empty when none is named.
std::string RequestedSessionId(const Web::TWebRequest& request) {
    for (std::string_view name : {"SESSIONID", "SID"}) {
        if (auto value = request.QueryField(name); value && !value->empty()) return *value;
    }
    return SessionIdOfPragma(request.GetFieldByName(kSessionHeader));
}

void SetSessionPragma(Web::TWebResponse& response, const TDSSession& session) {
    response.SetCustomHeader(std::string(kSessionHeader), SessionPragma(session.Id(), session.Timeout().count()));
}

// Complex results are the ones a cached call keeps in the session.
bool IsComplex(const TDSResult& r) {
    return r.Type == TDSParamType::DataSets || r.Type == TDSParamType::Deltas || r.Value.is_object() ||
           r.Value.is_array();
}

int CacheIndex(const std::string& segment) {
    int n = -1;
    auto [ptr, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), n);
    if (ec != std::errc() || ptr != segment.data() + segment.size() || n < 0)
        throw EDSServerError(400, "Cache identifiers are non-negative numbers, not \"" + segment + "\"");
    return n;
}

std::string CachePath(int cacheId, int cmdIndex) { return std::to_string(cacheId) + "/" + std::to_string(cmdIndex); }

std::string CachePath(int cacheId, int cmdIndex, int paramIndex) {
    return CachePath(cacheId, cmdIndex) + "/" + std::to_string(paramIndex);
}

EDSServerError CacheItemNotFound(const std::string& path) {
    return EDSServerError(404, "Cache item \"" + path + "\" not found");
}

// --- the steps of a REST call (ServeRest) ------------------------------------------------------

// What the path names: /{class}/{method}/{arguments...}, or /CloseSession.
struct TRestTarget {
    std::string ClassName;
    std::string MethodName;
    bool CloseSession = false;
};

TRestTarget RestTarget(const std::vector<std::string>& segments, const std::string& restContext) {
    if (segments.empty())
        throw EDSServerError(400, "The request names no server class: use /" + restContext + "/{class}/{method}");
    TRestTarget target;
    target.ClassName = segments[0];
    target.CloseSession = segments.size() == 1 && SameText(segments[0], kCloseSession);
    if (!target.CloseSession && segments.size() < 2)
        throw EDSServerError(400, "The request names no method of \"" + segments[0] + "\"");
    if (segments.size() >= 2) target.MethodName = segments[1];
    return target;
}

// The call's arguments: the path segments after the method ("null" is JSON null, anything else
// text), then the body of a POST or PUT: the items of {"_parameters": [...]}, or the body as
// one argument.
std::vector<TDSArgument> RestArguments(std::vector<std::string>& segments, const Web::TWebRequest& request) {
    std::vector<TDSArgument> args;
    for (std::size_t i = 2; i < segments.size(); ++i) {
        // A text argument becomes a JSON string, which holds UTF-8 only (a body's arguments are
        // checked by the JSON parser).
        if (!Text::IsValidUtf8(segments[i]))
            throw EDSServerError(400, "Argument " + std::to_string(i - 1) +
                                          " of the request path is not UTF-8 once percent-decoded");
        args.push_back(segments[i] == "null" ? TDSArgument::FromJson(nullptr)
                                             : TDSArgument::FromText(std::move(segments[i])));
    }
    if ((request.Method == "POST" || request.Method == "PUT") &&
        request.Content.find_first_not_of(" \t\r\n") != std::string::npos) {
        boost::system::error_code ec;
        boost::json::value body = boost::json::parse(request.Content, ec);
        if (ec) throw EDSServerError(400, "The request body is not valid JSON: " + ec.message());
        const boost::json::object* object = body.if_object();
        const boost::json::value* list =
            object != nullptr && object->size() == 1 ? object->if_contains("_parameters") : nullptr;
        if (list != nullptr && list->is_array()) {
            for (boost::json::value& v : body.as_object()["_parameters"].as_array())
                args.push_back(TDSArgument::FromJson(std::move(v)));
        } else {
            args.push_back(TDSArgument::FromJson(std::move(body)));
        }
    }
    return args;
}

void CloseSessionReply(const TDSSession& session, Web::TWebResponse& response) {
    TDSSessionManager::GetInstance().CloseSession(session.Id());
    JsonReply(response, 200, boost::json::object{{"result", boost::json::array{true}}});
}

// Verb mapping: POST calls update{Method}, PUT accept{Method}, DELETE cancel{Method}; a quoted
// name and the administrative class are called as given.
std::string MappedMethodName(const TRestTarget& target, const std::string& verb) {
    const std::string& name = target.MethodName;
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') return name.substr(1, name.size() - 2);
    if (SameText(target.ClassName, DSAdminClassName)) return name;
    if (verb == "POST") return "update" + name;
    if (verb == "PUT") return "accept" + name;
    if (verb == "DELETE") return "cancel" + name;
    return name;
}

// The method's results, or nothing when it failed: then the error reply is set.
std::optional<std::vector<TDSResult>> InvokeOrReplyError(TDSServer& server, const TDSAuthenticationManager* manager,
                                                         const TDSSession& session, const Web::TWebRequest& request,
                                                         const std::string& className, const std::string& methodName,
                                                         std::vector<TDSArgument> args, Web::TWebResponse& response) {
    try {
        TDSInvocationScope invocation({session.UserName(), request.RemoteAddr, session.Roles(), session.Account()});
        return detail::InvokeReported(server, manager, session, className, methodName, std::move(args));
    } catch (const EDSServerError& error) {
        ErrorReply(response, error.Status(), error.what(), error.Kind());
    } catch (const std::exception& error) {
        ErrorReply(response, 500, error.what());
    }
    return std::nullopt;
}

bool AsksForCachedResults(const Web::TWebRequest& request) {
    return Text::ContainsText(request.GetFieldByName("Accept"), "application/rest");
}

// Result caching: complex results stay in the session's cache under a new cache id, the reply
// names them by their cache paths; simple ones are answered in place.
void CachedResultsReply(TDSSession& session, std::vector<TDSResult>& results, int status, Web::TWebResponse& response) {
    std::lock_guard guard(session.Lock);
    TDSSessionCache& cache = session.Cache;
    const int cacheId = cache.NextCacheId++;
    const int cmdIndex = 0;
    TDSCacheCommand command;
    boost::json::array values;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (IsComplex(results[i])) {
            values.push_back(boost::json::string(CachePath(cacheId, cmdIndex, static_cast<int>(i))));
            command.Parameters.emplace(static_cast<int>(i), std::move(results[i]));
        } else {
            values.push_back(std::move(results[i].Value));
        }
    }
    cache.Items[cacheId].Commands.emplace(cmdIndex, std::move(command));
    JsonReply(response, status,
              boost::json::object{{"result", std::move(values)}, {"cacheId", cacheId}, {"cmdIndex", cmdIndex}});
}

} // namespace

std::chrono::milliseconds ConfiguredSessionTimeout() {
    const char* text = std::getenv("QUARN_SESSION_TIMEOUT_MS");
    if (text == nullptr) return DefaultSessionTimeout;
    std::string_view s(text);
    long long ms = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (ec != std::errc() || ptr != s.data() + s.size() || ms <= 0) return DefaultSessionTimeout;
    return std::chrono::milliseconds(ms);
}

TDSHTTPWebDispatcher::TDSHTTPWebDispatcher(Web::TWebModule& owner) { owner.RegisterDispatcher(this); }

void TDSHTTPWebDispatcher::SetDSContext(std::string_view context) {
    if (!context.empty() && context.back() == '/') context.remove_suffix(1);
    context_ = std::string(context);
}

bool TDSHTTPWebDispatcher::DispatchRequest(Web::TWebRequest& request, Web::TWebResponse& response) {
    try {
        Serve(request, response);
    } catch (const EDSServerError& error) {
        ErrorReply(response, error.Status(), error.what(), error.Kind());
    } catch (const std::exception& error) {
        ErrorReply(response, 500, error.what());
    } catch (...) {
        ErrorReply(response, 500, "Unknown failure");
    }
    detail::KeepErrorKindIfAsked(request, response);
    detail::NoStoreHeaders(response);
    return true;
}

void TDSHTTPWebDispatcher::Serve(Web::TWebRequest& request, Web::TWebResponse& response) {
    std::vector<std::string> raw = RawSegments(request.RawPathInfo);
    std::size_t next = 0;
    if (!context_.empty()) {
        if (!SameText(raw[0], context_)) {
            // Only reachable when the dispatch mask and the context disagree.
            ErrorReply(response, 404, "Not found: the path is outside the DataSnap context \"" + context_ + "\"");
            return;
        }
        next = 1;
    }
    const std::string protocol = next < raw.size() ? raw[next] : std::string();
    const bool rest = SameText(protocol, RESTContext);
    const bool cache = SameText(protocol, CacheContext);
    const bool tunnel = SameText(protocol, kTunnelContext);
    if (!rest && !cache && !tunnel) {
        ErrorReply(response, 501,
                   "Unsupported DataSnap protocol \"" + protocol + "\": use one of " + RESTContext + ", " +
                       CacheContext + ", " + std::string(kTunnelContext));
        return;
    }
    if (!IsServedVerb(request.Method)) {
        ErrorReply(response, 501, "HTTP method " + request.Method + " is not supported: use GET, POST, PUT or DELETE");
        return;
    }
    if (Server == nullptr) throw EDSServerError(500, "The DataSnap dispatcher has no server");
    if (tunnel) {
        detail::ServeTunnel({Server, AuthenticationManager, SessionTimeout}, request, response);
        return;
    }
    std::vector<std::string> segments = DecodedTail(raw, next + 1);
    if (rest)
        ServeRest(segments, request, response);
    else
        ServeCache(segments, request, response);
}

namespace {

// The answer to a refused REST login: 401 with the Basic challenge when no user name was sent,
// else 403.
void LoginRefusedReply(const TBasicCredentials& credentials, Web::TWebResponse& response) {
    if (credentials.User.empty()) {
        ErrorReply(response, 401, "Authentication required");
        response.SetCustomHeader("WWW-Authenticate", "Basic realm=\"REST\"");
    } else {
        ErrorReply(response, 403, "The user name or password is not valid");
    }
}

} // namespace

TBasicCredentials TDSHTTPWebDispatcher::Credentials(const Web::TWebRequest& request) const {
    const std::string authorization = request.GetFieldByName(kAuthorizationHeader);
    if (constexpr std::string_view bearer = "Bearer ";
        !BearerUser.empty() && authorization.size() > bearer.size() &&
        SameText(std::string_view(authorization).substr(0, bearer.size()), bearer))
        return {BearerUser, authorization.substr(bearer.size())};
    return ParseBasicAuthorization(authorization);
}

std::shared_ptr<TDSSession> TDSHTTPWebDispatcher::OpenSession(Web::TWebRequest& request, Web::TWebResponse& response) {
    TDSSessionManager& sessions = TDSSessionManager::GetInstance();
    if (std::shared_ptr<TDSSession> session = detail::AdmittedSession(request)) return session;
    if (const detail::TAdmittedLogin* login = detail::AdmittedLogin(request))
        return detail::CreateLoginSession(*login, SessionTimeout, request.Secure);
    if (std::string id = RequestedSessionId(request); !id.empty()) {
        auto session = sessions.FindSession(id, request.Secure);
        if (!session) detail::SessionExpiredReply(response);
        return session;
    }
    TBasicCredentials credentials = Credentials(request);
    detail::TAdmittedLogin admitted;
    const detail::TLoginResult login = detail::CheckLogin(AuthenticationManager, "datasnap", RESTContext, request,
                                                          credentials.User, credentials.Password, response, admitted);
    if (login == detail::TLoginResult::Throttled) return nullptr;
    if (login == detail::TLoginResult::Invalid) {
        LoginRefusedReply(credentials, response);
        return nullptr;
    }
    return detail::CreateLoginSession(admitted, SessionTimeout, request.Secure);
}

Web::TAdmission TDSHTTPWebDispatcher::AdmitCaller(Web::TWebRequest& request, Web::TWebResponse& response,
                                                  Web::TAdmission admission) {
    const Web::TAdmission decided = DecideCaller(request, response, admission);
    if (decided == Web::TAdmission::Refuse) detail::NoStoreHeaders(response);
    return decided;
}

Web::TAdmission TDSHTTPWebDispatcher::DecideCaller(Web::TWebRequest& request, Web::TWebResponse& response,
                                                   Web::TAdmission admission) {
    if (detail::IsCrossSite(request)) {
        detail::CrossSiteReply(response);
        return Web::TAdmission::Refuse;
    }
    if (std::string id = RequestedSessionId(request); !id.empty()) {
        std::shared_ptr<TDSSession> session = TDSSessionManager::GetInstance().FindSession(id, request.Secure);
        if (!session) {
            detail::SessionExpiredReply(response);
            return Web::TAdmission::Refuse;
        }
        request.Admitted = std::move(session);
        return admission;
    }
    TBasicCredentials credentials = Credentials(request);
    detail::TAdmittedLogin admitted;
    const detail::TLoginResult login = detail::CheckLogin(AuthenticationManager, "datasnap", RESTContext, request,
                                                          credentials.User, credentials.Password, response, admitted);
    if (login == detail::TLoginResult::Throttled) return Web::TAdmission::Refuse;
    if (login == detail::TLoginResult::Invalid) {
        LoginRefusedReply(credentials, response);
        return Web::TAdmission::Refuse;
    }
    request.Admitted = std::move(admitted);
    return admission;
}

Web::TAdmission TDSHTTPWebDispatcher::Admit(Web::TWebRequest& request, Web::TWebResponse& response) {
    Web::TAdmission admission = Web::TAdmission::IgnoreBody;
    try {
        admission = AdmitRequest(request, response);
    } catch (...) {
        // Serving meets the same failure before it reads the body.
        response = Web::TWebResponse();
        return Web::TAdmission::IgnoreBody;
    }
    if (admission == Web::TAdmission::Refuse) {
        detail::KeepErrorKindIfAsked(request, response);
        detail::NoStoreHeaders(response);
    }
    return admission;
}

// The routing of Serve up to the caller's check: whatever Serve answers before it knows the
// caller does not need the body.
Web::TAdmission TDSHTTPWebDispatcher::AdmitRequest(Web::TWebRequest& request, Web::TWebResponse& response) {
    constexpr Web::TAdmission ignore = Web::TAdmission::IgnoreBody;
    std::vector<std::string> raw = RawSegments(request.RawPathInfo);
    std::size_t next = 0;
    if (!context_.empty()) {
        if (!SameText(raw[0], context_)) return ignore;
        next = 1;
    }
    const std::string protocol = next < raw.size() ? raw[next] : std::string();
    const bool rest = SameText(protocol, RESTContext);
    const bool cache = SameText(protocol, CacheContext);
    const bool tunnel = SameText(protocol, kTunnelContext);
    if ((!rest && !cache && !tunnel) || !IsServedVerb(request.Method) || Server == nullptr) return ignore;
    if (tunnel) return detail::AdmitTunnel({Server, AuthenticationManager, SessionTimeout}, request, response);
    std::vector<std::string> segments = DecodedTail(raw, next + 1);
    if (rest) {
        RestTarget(segments, RESTContext);
        const bool withBody = request.Method == "POST" || request.Method == "PUT";
        return AdmitCaller(request, response, withBody ? Web::TAdmission::ReadBody : ignore);
    }
    if (request.Method != "GET" && request.Method != "DELETE") return ignore;
    if (segments.size() > 3) return ignore;
    for (const std::string& segment : segments) CacheIndex(segment);
    return AdmitCaller(request, response, ignore);
}

void TDSHTTPWebDispatcher::ServeRest(std::vector<std::string>& segments, Web::TWebRequest& request,
                                     Web::TWebResponse& response) {
    const TRestTarget target = RestTarget(segments, RESTContext);
    // The caller is known before anything of the body is read: a caller that is not let in
    // costs no decoding.
    std::shared_ptr<TDSSession> session = OpenSession(request, response);
    if (!session) return;
    std::vector<TDSArgument> args = RestArguments(segments, request);
    if (target.CloseSession) {
        CloseSessionReply(*session, response);
        return;
    }
    SetSessionPragma(response, *session);

    const std::string methodName = MappedMethodName(target, request.Method);
    Metrics::NameOperation(methodName);
    std::optional<std::vector<TDSResult>> results = InvokeOrReplyError(
        *Server, AuthenticationManager, *session, request, target.ClassName, methodName, std::move(args), response);
    if (!results) return;

    const int status = request.Method == "PUT" ? 201 : 200;
    if (AsksForCachedResults(request))
        CachedResultsReply(*session, *results, status, response);
    else
        JsonReply(response, status, boost::json::object{{"result", detail::ResultArray(*results)}});
}

void TDSHTTPWebDispatcher::ServeCache(std::vector<std::string>& segments, Web::TWebRequest& request,
                                      Web::TWebResponse& response) {
    if (request.Method != "GET" && request.Method != "DELETE") {
        ErrorReply(response, 501, "The cache answers GET and DELETE only");
        return;
    }
    if (segments.size() > 3)
        throw EDSServerError(400, "A cache path is /" + CacheContext + "/{cacheId}/{cmdIndex}/{paramIndex}");
    std::vector<int> ids;
    for (const std::string& s : segments) ids.push_back(CacheIndex(s));

    std::shared_ptr<TDSSession> session = OpenSession(request, response);
    if (!session) return;
    SetSessionPragma(response, *session);

    std::lock_guard guard(session->Lock);
    auto& items = session->Cache.Items;
    const bool drop = request.Method == "DELETE";
    const auto done = [&] { JsonReply(response, 200, boost::json::object{{"result", boost::json::array{true}}}); };
    // GET one level up lists the addresses of the children.
    const auto list = [&](std::string_view member, const auto& children, auto address) {
        boost::json::array out;
        for (const auto& child : children) out.push_back(address(child.first));
        JsonReply(response, 200, boost::json::object{{member, std::move(out)}});
    };
    if (ids.empty()) {
        if (drop) {
            items.clear();
            return done();
        }
        return list("cacheIds", items, [](int cacheId) { return boost::json::value(cacheId); });
    }
    auto item = items.find(ids[0]);
    if (item == items.end()) throw CacheItemNotFound(std::to_string(ids[0]));
    auto& commands = item->second.Commands;
    if (ids.size() == 1) {
        if (drop) {
            items.erase(item);
            return done();
        }
        return list("commands", commands,
                    [&](int cmdIndex) { return boost::json::value(boost::json::string(CachePath(ids[0], cmdIndex))); });
    }
    auto command = commands.find(ids[1]);
    if (command == commands.end()) throw CacheItemNotFound(CachePath(ids[0], ids[1]));
    auto& parameters = command->second.Parameters;
    if (ids.size() == 2) {
        if (drop) {
            commands.erase(command);
            return done();
        }
        return list("parameters", parameters, [&](int paramIndex) {
            return boost::json::value(boost::json::string(CachePath(ids[0], ids[1], paramIndex)));
        });
    }
    auto parameter = parameters.find(ids[2]);
    if (parameter == parameters.end()) throw CacheItemNotFound(CachePath(ids[0], ids[1], ids[2]));
    if (drop) {
        parameters.erase(parameter);
        return done();
    }
    JsonReply(response, 200, boost::json::object{{"result", parameter->second.Value}});
}

} // namespace Datasnap
