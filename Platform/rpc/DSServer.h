// DSServer: our stand-in for the DataSnap application server: server class descriptions (in
// place of run-time type information), the application server with its OnError event, server
// classes with their OnGetClass event, the authentication manager and the administrative class
// DSAdmin.
//
// Contract
// - A server class is described once by a TDSClass: a name, a factory for fresh instances and
//   its methods. A method is a name, its parameters (name, type, direction) and an invoker that
//   runs it on an instance with decoded arguments and stores its results.
// - TDSServer, TDSServerClass and TDSAuthenticationManager are components of one web module
//   instance and are used by the one thread that runs that instance's current request; they
//   hold no lock. Sessions are process-wide (DSSession.h).
// - Life cycle "Invocation": every call creates a fresh instance with the class factory, runs
//   the invoker and destroys the instance after the invoker returned. The invoker therefore
//   converts a data-set list to its transfer form itself, while the instance still exists.
// - Every failure of a call is an exception. Failures of the protocol (unknown class or method,
//   bad arguments) are EDSServerError with the HTTP status that reports them; anything a
//   method raises passes through Invoke unchanged. TDSServer::ReportError hands the exception
//   about to be reported to OnError; a failure of that handler is swallowed.
#pragma once

#include "DSProtocol.h"
#include "Text.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Datasnap {

// The one error type of the stand-in: a message, the HTTP status that reports it and the kind
// of failure a client may ask for (DSProtocol.h; by default the status's). A server method may
// throw it too, to report a failure of a kind of its own (row errors, say) with status 500.
class EDSServerError : public std::runtime_error {
public:
    EDSServerError(int status, const std::string& message)
        : std::runtime_error(message), status_(status), kind_(ErrorKindOfStatus(status)) {}
    EDSServerError(int status, const std::string& message, TErrorKind kind)
        : std::runtime_error(message), status_(status), kind_(kind) {}
    int Status() const noexcept { return status_; }
    TErrorKind Kind() const noexcept { return kind_; }

private:
    int status_;
    TErrorKind kind_;
};

// Parameter types, directions and their names come from DSProtocol.h.
struct TDSParameter {
    std::string Name;
    TDSParamType Type = TDSParamType::String;
    TDSParamDirection Direction = TDSParamDirection::In;
};

// The parameters of an operation as the protocol vocabulary writes them.
std::vector<TDSParameter> ParametersOf(const TDSOperationShape& operation);

// The values of one call, one per parameter in declaration order. Before the invoker runs, In
// and InOut entries hold the decoded arguments: String a JSON string or null, Integer an int64,
// Boolean a bool, JSONValue / DataSets / Deltas the JSON value as sent. The invoker sets the
// Out, InOut and ReturnValue entries (a DataSets result already in its transfer form).
using TDSValues = std::vector<boost::json::value>;

struct TDSMethod {
    std::string Name;
    std::vector<TDSParameter> Parameters;
    std::function<void(void* instance, TDSValues& values)> Invoke;
};

struct TDSClass {
    std::string Name;
    std::function<std::shared_ptr<void>()> Create; // a fresh instance
    std::vector<TDSMethod> Methods;

    const TDSMethod* FindMethod(std::string_view name) const; // ASCII case-insensitive
};

// What OnGetClass hands out: the description of the class to serve.
using TPersistentClass = std::shared_ptr<const TDSClass>;

// Helpers for writing descriptions of a C++ class T.
template <class T>
std::function<std::shared_ptr<void>()> FactoryOf() {
    return [] { return std::shared_ptr<void>(std::make_shared<T>()); };
}

template <class T>
TDSMethod MethodOf(std::string name, std::vector<TDSParameter> parameters,
                   std::function<void(T& self, TDSValues& values)> body) {
    return TDSMethod{
        std::move(name), std::move(parameters),
        [body = std::move(body)](void* instance, TDSValues& values) { body(*static_cast<T*>(instance), values); }};
}

// Typed readers of decoded argument values (see TDSValues).
std::string ArgString(const boost::json::value& value);
std::int64_t ArgInteger(const boost::json::value& value);

// One argument as the caller sent it: the text of a URL path segment, or a JSON value (from a
// request body, a tunnel message, or the path segment "null").
struct TDSArgument {
    bool IsText = false;
    std::string Text;
    boost::json::value Json;

    static TDSArgument FromText(std::string text);
    static TDSArgument FromJson(boost::json::value json);
};

// One result of a call: out and var values in declaration order, the return value last.
struct TDSResult {
    TDSParamType Type;
    boost::json::value Value;
};

enum class TDSLifeCycle { Session, Invocation, Server };

class TDSServer;
class TDSServerClass;

struct TDSErrorEventObject {
    const std::exception& Error; // the failure about to be reported to the caller
};

class TDSServer {
public:
    // Auto-start on: the server is started as it is created.
    explicit TDSServer(bool autoStart = true);
    TDSServer(const TDSServer&) = delete;
    TDSServer& operator=(const TDSServer&) = delete;
    ~TDSServer();

    // When set, the administrative class DSAdmin is not served (off by default).
    bool HideDSAdmin = false;
    std::function<void(TDSServer& sender, TDSErrorEventObject& event)> OnError;

    void Start();
    void Stop();
    bool Started() const { return started_; }

    // Runs className.methodName with args bound to the In and InOut parameters in declaration
    // order. Class and method names match without regard to ASCII case.
    // Throws EDSServerError (500 unknown class or method or server not started, 400 bad
    // arguments) or whatever the method raises.
    std::vector<TDSResult> Invoke(std::string_view className, std::string_view methodName,
                                  std::vector<TDSArgument> args);

    // The classes listed, in registration order, DSAdmin last unless hidden. Throws what an
    // OnGetClass handler throws.
    std::vector<TPersistentClass> ServerClasses();

    // Fires OnError with the failure; never throws.
    void ReportError(const std::exception& error) noexcept;

private:
    friend class TDSServerClass;
    TPersistentClass FindClass(std::string_view name, TDSLifeCycle& lifeCycle);

    bool started_ = false;
    std::vector<TDSServerClass*> classes_;
    TPersistentClass admin_;
};

class TDSServerClass {
public:
    // Registers itself with server (which must outlive it).
    explicit TDSServerClass(TDSServer& server);
    TDSServerClass(const TDSServerClass&) = delete;
    TDSServerClass& operator=(const TDSServerClass&) = delete;
    ~TDSServerClass();

    TDSLifeCycle LifeCycle = TDSLifeCycle::Session; // this stand-in serves Invocation only
    // When false, the class is served but left out of ServerClasses (DSAdmin's class list).
    bool Listed = true;
    std::function<void(TDSServerClass& sender, TPersistentClass& persistentClass)> OnGetClass;

    // The class from OnGetClass, asked once and kept. Throws EDSServerError when the handler
    // is missing or gives no class.
    TPersistentClass GetClass();

private:
    TDSServer& server_;
    TPersistentClass class_;
};

// A role item of the authentication manager: the methods it applies to ("Class.Method",
// "Method" or "Class"; ASCII case ignored) and the roles that may, and may not, call them.
struct TDSRoleItem {
    std::vector<std::string> ApplyTo;
    std::vector<std::string> AuthorizedRoles;
    std::vector<std::string> DeniedRoles;
};

class TDSAuthenticationManager {
public:
    using TUserAuthenticateEvent = std::function<void(
        TDSAuthenticationManager& sender, std::string_view protocol, std::string_view context, std::string_view user,
        std::string_view password, bool& valid, std::vector<std::string>& userRoles)>;

    std::vector<TDSRoleItem> Roles;
    TUserAuthenticateEvent OnUserAuthenticate;
    // The name a session of the login being checked records its calls under: the user name
    // unless the handler sets another (a token's own name). Reset before every check; the
    // manager belongs to one web module, which serves one request at a time.
    std::string AuthenticatedUserName;
    // The account a session of that login belongs to (empty: none of the service's accounts),
    // so that a change of the account can end its sessions. Set like AuthenticatedUserName.
    std::string AuthenticatedAccount;

    // valid starts false: without a handler nobody is accepted. userRoles: the roles the
    // handler gave.
    bool Authenticate(std::string_view protocol, std::string_view context, std::string_view user,
                      std::string_view password);
    bool Authenticate(std::string_view protocol, std::string_view context, std::string_view user,
                      std::string_view password, std::vector<std::string>& userRoles);

    // Whether a caller with userRoles may call className.methodName: yes when no role item
    // applies to it; otherwise when one of the items applying authorizes one of the roles and
    // none denies one.
    bool Authorize(std::string_view className, std::string_view methodName,
                   const std::vector<std::string>& userRoles) const;
    // The roles the items applying to className.methodName authorize, in their order.
    std::vector<std::string> AuthorizedRoles(std::string_view className, std::string_view methodName) const;
};

// What the dispatcher knows of the call running on the calling thread: the user name of its
// session and the peer address of the HTTP request that carried it. Set by the dispatcher for
// the time of one invocation (TDSInvocationScope); empty outside a call. Thread-local: a
// server method reads it on its own thread, nothing else shares it.
struct TDSInvocationMetadata {
    std::string UserName;
    std::string ClientAddress;
    std::vector<std::string> UserRoles; // the roles of the session's login
    std::string Account;                // the account it belongs to; empty: none of the service's
};
const TDSInvocationMetadata& GetInvocationMetadata() noexcept;

// Sets the calling thread's invocation metadata until destruction, then restores the former.
class TDSInvocationScope {
public:
    explicit TDSInvocationScope(TDSInvocationMetadata metadata);
    ~TDSInvocationScope();
    TDSInvocationScope(const TDSInvocationScope&) = delete;
    TDSInvocationScope& operator=(const TDSInvocationScope&) = delete;

private:
    TDSInvocationMetadata saved_;
};

// ASCII case-insensitive equality.
using Text::SameText;

} // namespace Datasnap
