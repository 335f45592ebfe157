// The tunnel sub-protocol: tunnel sessions over HTTP and the length-prefixed JSON messages
// they carry (DSTunnel.h).
#include "DSTunnel.h"

#include "DSHTTPCommon.h"
#include "Metrics.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>

namespace Datasnap {

namespace Tunnel {

std::string EncodeMessage(std::string_view json) {
    const auto n = static_cast<std::uint32_t>(json.size());
    std::string out;
    out.reserve(4 + json.size());
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    out.append(json);
    return out;
}

std::vector<std::string> TakeMessages(std::string& buffer) {
    std::vector<std::string> messages;
    std::size_t pos = 0;
    while (buffer.size() - pos >= 4) {
        std::size_t n = 0;
        for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(buffer[pos + i]);
        if (n > MaxMessageSize)
            throw EDSServerError(400, "Tunnel message of " + std::to_string(n) + " bytes exceeds the limit of " +
                                          std::to_string(MaxMessageSize));
        if (buffer.size() - pos - 4 < n) break;
        messages.push_back(buffer.substr(pos + 4, n));
        pos += 4 + n;
    }
    buffer.erase(0, pos);
    return messages;
}

} // namespace Tunnel

namespace detail {

namespace {

constexpr std::string_view kTunnelProtocol = "tunnel";

std::string QueryValue(const Web::TWebRequest& request, std::string_view name) {
    auto value = request.QueryField(name);
    if (!value || value->empty())
        throw EDSServerError(400, "The tunnel needs the query parameter \"" + std::string(name) + "\"");
    return *value;
}

std::size_t ByteCount(const std::string& text) {
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || ptr != text.data() + text.size())
        throw EDSServerError(400, "The query parameter \"c\" must be a byte count, not \"" + text + "\"");
    return n;
}

void AppendReply(TDSSession& session, const boost::json::value& reply) {
    session.Tunnel.Out += Tunnel::EncodeMessage(boost::json::serialize(reply));
}

std::string TextMember(const boost::json::object& message, std::string_view name) {
    const boost::json::value* v = message.if_contains(name);
    if (v == nullptr || !v->is_string())
        throw EDSServerError(400, "A tunnel call needs the text member \"" + std::string(name) + "\"");
    return std::string(v->get_string());
}

// Runs one call message and queues its reply; returns the method it named ("" when none).
std::string RunMessage(TDSServer& server, const TDSAuthenticationManager* manager, TDSSession& session,
                       const std::string& text) {
    boost::json::value id;
    std::string methodName;
    try {
        boost::system::error_code ec;
        boost::json::value parsed = boost::json::parse(text, ec);
        if (ec || !parsed.is_object()) throw EDSServerError(400, "A tunnel message must be a JSON object");
        boost::json::object& message = parsed.as_object();
        if (const auto* v = message.if_contains("id")) id = *v;
        if (message.contains("connect")) throw EDSServerError(400, "The tunnel session is already connected");
        std::string className = TextMember(message, "class");
        methodName = TextMember(message, "method");
        std::vector<TDSArgument> args;
        if (const auto* params = message.if_contains("params")) {
            if (!params->is_array()) throw EDSServerError(400, "The member \"params\" must be an array");
            for (const boost::json::value& v : params->get_array()) args.push_back(TDSArgument::FromJson(v));
        }
        std::vector<TDSResult> results =
            InvokeReported(server, manager, session, className, methodName, std::move(args));
        AppendReply(session, boost::json::object{{"id", id}, {"result", ResultArray(results)}});
    } catch (const std::exception& error) {
        AppendReply(session, boost::json::object{{"id", id}, {"error", ValidUtf8(error.what())}});
    }
    return methodName;
}

// The credentials of the connect message that must open a tunnel.
bool ConnectCredentials(const std::string& text, std::string& user, std::string& password) {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(text, ec);
    const boost::json::object* message = ec ? nullptr : parsed.if_object();
    const boost::json::value* connect = message != nullptr ? message->if_contains("connect") : nullptr;
    if (connect == nullptr || !connect->is_object()) return false;
    const boost::json::object& properties = connect->get_object();
    auto text_of = [&](std::string_view name, std::string& out) {
        const boost::json::value* v = properties.if_contains(name);
        if (v != nullptr && v->is_string()) out = std::string(v->get_string());
        return v == nullptr || v->is_string();
    };
    return text_of("DSAuthenticationUser", user) && text_of("DSAuthenticationPassword", password);
}

void Written(Web::TWebResponse& response, const std::string& id, std::size_t count) {
    JsonReply(response, 200, boost::json::object{{"response", boost::json::array{boost::json::string(id), count}}});
}

// Takes the framed messages out of the session's input and runs them; an oversized message
// breaks the stream, so the session ends. The request is counted under the method its calls
// name, as a REST call is; under "other" when it carries none, or calls of several methods
// (its time and bytes are theirs together).
void RunInput(TDSServer& server, const TDSAuthenticationManager* manager, TDSSession& session) {
    std::vector<std::string> messages;
    try {
        messages = Tunnel::TakeMessages(session.Tunnel.In);
    } catch (const EDSServerError&) {
        TDSSessionManager::GetInstance().CloseSession(session.Id());
        throw;
    }
    std::optional<std::string> operation;
    bool oneOperation = true;
    for (const std::string& m : messages) {
        std::string method = RunMessage(server, manager, session, m);
        if (!operation)
            operation = std::move(method);
        else if (!SameText(*operation, method))
            oneOperation = false;
    }
    if (operation && oneOperation) Metrics::NameOperation(*operation);
}

} // namespace

namespace {

// The login of a connect message; false with the answer set (429 or 401) when it fails.
bool AdmitLogin(const TTunnelSettings& settings, const Web::TWebRequest& request, const std::string& user,
                const std::string& password, Web::TWebResponse& response, TAdmittedLogin& admitted) {
    const TLoginResult login = CheckLogin(settings.AuthenticationManager, kTunnelProtocol, kTunnelProtocol, request,
                                          user, password, response, admitted);
    if (login == TLoginResult::Invalid)
        ErrorReply(response, 401, "The user name or password is not valid", TErrorKind::LoginRefused);
    return login == TLoginResult::Valid;
}

} // namespace

Web::TAdmission AdmitTunnel(const TTunnelSettings& settings, Web::TWebRequest& request, Web::TWebResponse& response) {
    constexpr Web::TAdmission ignore = Web::TAdmission::IgnoreBody;
    if (request.Method == "DELETE") return ignore;
    const std::string dss = QueryValue(request, "dss");
    const std::size_t count = ByteCount(QueryValue(request, "c"));
    const bool write = request.Method == "POST" || request.Method == "PUT";
    if (IsCrossSite(request)) {
        CrossSiteReply(response);
        return Web::TAdmission::Refuse;
    }
    if (dss != "0") {
        const std::string id = dss.front() == '-' ? dss.substr(1) : dss;
        std::shared_ptr<TDSSession> session = TDSSessionManager::GetInstance().FindSession(id, request.Secure);
        if (!session) {
            SessionExpiredReply(response);
            return Web::TAdmission::Refuse;
        }
        request.Admitted = std::move(session);
        return write && dss.front() != '-' ? Web::TAdmission::ReadBody : ignore;
    }
    if (!write) return ignore;
    // The credentials travel in the body's first message: a blocked address is refused from
    // the head; then the first bytes are read, and a body that ends within them is checked by
    // ServeTunnel as it is. A longer one must bring its connect message within them.
    if (request.Content.empty() && request.BodyPending)
        return ThrottledReply(request, response) ? Web::TAdmission::Refuse : Web::TAdmission::ReadPrefix;
    if (!request.BodyPending) return Web::TAdmission::ReadBody;
    const auto refuse = [&](const EDSServerError& error) {
        ErrorReply(response, error.Status(), error.what(), error.Kind());
        return Web::TAdmission::Refuse;
    };
    const std::string declared = request.GetFieldByName("Content-Length");
    if (!declared.empty() && declared != std::to_string(count))
        return refuse(EDSServerError(400, "The query parameter \"c\" says " + std::to_string(count) +
                                              " bytes, the body holds " + declared));
    // The first message alone: what follows it is the session's business once it is open.
    std::vector<std::string> first;
    try {
        std::string head = request.Content.substr(0, 4);
        std::size_t n = 0;
        for (const char c : head) n = (n << 8) | static_cast<unsigned char>(c);
        head.append(request.Content, 4,
                    std::min(n, request.Content.size() - std::min<std::size_t>(4, request.Content.size())));
        first = Tunnel::TakeMessages(head);
    } catch (const EDSServerError& error) {
        return refuse(error);
    }
    std::string user;
    std::string password;
    if (first.empty() || !ConnectCredentials(first.front(), user, password))
        return refuse(EDSServerError(400, "The first tunnel message must be a connect message"));
    TAdmittedLogin admitted;
    if (!AdmitLogin(settings, request, user, password, response, admitted)) return Web::TAdmission::Refuse;
    request.Admitted = std::move(admitted);
    return Web::TAdmission::ReadBody;
}

void ServeTunnel(const TTunnelSettings& settings, Web::TWebRequest& request, Web::TWebResponse& response) {
    if (request.Method == "DELETE") {
        ErrorReply(response, 501, "The tunnel answers GET, POST and PUT only");
        return;
    }
    const std::string dss = QueryValue(request, "dss");
    const std::size_t count = ByteCount(QueryValue(request, "c"));
    const bool write = request.Method == "POST" || request.Method == "PUT";
    if (write && count != request.Content.size())
        throw EDSServerError(400, "The query parameter \"c\" says " + std::to_string(count) +
                                      " bytes, the body holds " + std::to_string(request.Content.size()));
    TDSSessionManager& sessions = TDSSessionManager::GetInstance();

    if (dss == "0") {
        if (!write) throw EDSServerError(400, "A tunnel session is opened by writing to dss=0 with POST or PUT");
        std::string input = request.Content;
        std::vector<std::string> first;
        if (input.size() >= 4) {
            // Only the first message matters here; the rest is run once the session exists.
            std::string head = input;
            first = Tunnel::TakeMessages(head);
        }
        std::string user;
        std::string password;
        if (first.empty() || !ConnectCredentials(first.front(), user, password))
            throw EDSServerError(400, "The first tunnel message must be a connect message");
        TAdmittedLogin login;
        if (const TAdmittedLogin* admitted = AdmittedLogin(request)) {
            login = *admitted; // checked on the first bytes already
        } else if (!AdmitLogin(settings, request, user, password, response, login)) {
            return;
        }
        std::shared_ptr<TDSSession> session = CreateLoginSession(login, settings.SessionTimeout, request.Secure);
        std::lock_guard guard(session->Lock);
        session->Tunnel.In = input.substr(4 + first.front().size());
        AppendReply(*session, boost::json::object{{"id", nullptr}, {"result", boost::json::array{true}}});
        TDSInvocationScope invocation({session->UserName(), request.RemoteAddr, session->Roles(), session->Account()});
        RunInput(*settings.Server, settings.AuthenticationManager, *session);
        Written(response, session->Id(), count);
        return;
    }

    const bool close = dss.front() == '-';
    const std::string id = close ? dss.substr(1) : dss;
    std::shared_ptr<TDSSession> session = AdmittedSession(request);
    if (!session) session = sessions.FindSession(id, request.Secure);
    if (!session) {
        SessionExpiredReply(response);
        return;
    }
    if (close) {
        sessions.CloseSession(id);
        Written(response, id, 0);
        return;
    }
    std::lock_guard guard(session->Lock);
    if (write) {
        session->Tunnel.In += request.Content;
        TDSInvocationScope invocation({session->UserName(), request.RemoteAddr, session->Roles(), session->Account()});
        RunInput(*settings.Server, settings.AuthenticationManager, *session);
        Written(response, id, count);
        return;
    }
    std::string& out = session->Tunnel.Out;
    const std::size_t n = std::min(count, out.size());
    response.StatusCode = 200;
    response.ContentType = std::string(kBinaryContentType);
    response.Content = out.substr(0, n);
    out.erase(0, n);
}

} // namespace detail

} // namespace Datasnap
