// The application server: class lookup, argument binding, invocation with life cycle
// "Invocation", error reporting, and the authentication manager.
#include "DSServer.h"

#include "DSAdmin.h"

#include <algorithm>
#include <boost/json/parse.hpp>

#include <charconv>
#include <limits>

namespace Datasnap {

namespace {

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

EDSServerError BadArgument(const TDSMethod& method, const TDSParameter& parameter, std::string_view expected) {
    return EDSServerError(400, "Parameter " + Quoted(parameter.Name) + " of " + Quoted(method.Name) + " expects " +
                                   std::string(expected));
}

// Decodes one caller argument for its parameter (see TDSValues).
boost::json::value DecodeArgument(const TDSMethod& method, const TDSParameter& parameter, TDSArgument& arg) {
    switch (parameter.Type) {
    case TDSParamType::String:
        if (arg.IsText) return boost::json::string(arg.Text);
        if (arg.Json.is_string() || arg.Json.is_null()) return std::move(arg.Json);
        throw BadArgument(method, parameter, "a string");
    case TDSParamType::Integer: {
        if (arg.IsText) {
            std::int64_t n = 0;
            const char* end = arg.Text.data() + arg.Text.size();
            auto [ptr, ec] = std::from_chars(arg.Text.data(), end, n);
            if (ec == std::errc() && ptr == end && !arg.Text.empty()) return n;
            throw BadArgument(method, parameter, "an integer");
        }
        if (arg.Json.is_int64()) return arg.Json;
        if (arg.Json.is_uint64() &&
            arg.Json.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(arg.Json.get_uint64());
        throw BadArgument(method, parameter, "an integer");
    }
    case TDSParamType::Boolean:
        if (arg.IsText) {
            if (SameText(arg.Text, "true")) return true;
            if (SameText(arg.Text, "false")) return false;
        } else if (arg.Json.is_bool()) {
            return arg.Json;
        }
        throw BadArgument(method, parameter, "true or false");
    case TDSParamType::JSONValue:
    case TDSParamType::DataSets:
        if (arg.IsText) {
            boost::system::error_code ec;
            boost::json::value parsed = boost::json::parse(arg.Text, ec);
            if (ec) return boost::json::string(arg.Text); // plain text is a JSON string
            return parsed;
        }
        return std::move(arg.Json);
    case TDSParamType::Deltas: {
        boost::json::value value;
        if (arg.IsText) {
            boost::system::error_code ec;
            value = boost::json::parse(arg.Text, ec);
            if (ec) throw BadArgument(method, parameter, "a change set (JSON object)");
        } else {
            value = std::move(arg.Json);
        }
        if (!value.is_object()) throw BadArgument(method, parameter, "a change set (JSON object)");
        return value;
    }
    }
    throw EDSServerError(500, "Unsupported parameter type");
}

bool IsArgument(const TDSParameter& p) {
    return p.Direction == TDSParamDirection::In || p.Direction == TDSParamDirection::InOut;
}

} // namespace

std::vector<TDSParameter> ParametersOf(const TDSOperationShape& operation) {
    std::vector<TDSParameter> out;
    for (const TDSParameterShape& p : operation.Parameters) out.push_back({std::string(p.Name), p.Type, p.Direction});
    return out;
}

std::string ArgString(const boost::json::value& value) {
    if (value.is_null()) return {};
    return std::string(value.as_string());
}

std::int64_t ArgInteger(const boost::json::value& value) { return value.as_int64(); }

TDSArgument TDSArgument::FromText(std::string text) {
    TDSArgument a;
    a.IsText = true;
    a.Text = std::move(text);
    return a;
}

TDSArgument TDSArgument::FromJson(boost::json::value json) {
    TDSArgument a;
    a.Json = std::move(json);
    return a;
}

const TDSMethod* TDSClass::FindMethod(std::string_view name) const {
    for (const TDSMethod& m : Methods)
        if (SameText(m.Name, name)) return &m;
    return nullptr;
}

// ---- TDSServer ---------------------------------------------------------------------------

TDSServer::TDSServer(bool autoStart) : admin_(MakeDSAdminClass(*this)) {
    if (autoStart) Start();
}

TDSServer::~TDSServer() { Stop(); }

void TDSServer::Start() { started_ = true; }

void TDSServer::Stop() { started_ = false; }

TPersistentClass TDSServer::FindClass(std::string_view name, TDSLifeCycle& lifeCycle) {
    for (TDSServerClass* serverClass : classes_) {
        TPersistentClass cls = serverClass->GetClass();
        if (SameText(cls->Name, name)) {
            lifeCycle = serverClass->LifeCycle;
            return cls;
        }
    }
    if (!HideDSAdmin && SameText(admin_->Name, name)) {
        lifeCycle = TDSLifeCycle::Invocation;
        return admin_;
    }
    throw EDSServerError(500, "Server class " + Quoted(name) + " not found", TErrorKind::MethodNotFound);
}

std::vector<TPersistentClass> TDSServer::ServerClasses() {
    std::vector<TPersistentClass> result;
    for (TDSServerClass* serverClass : classes_)
        if (serverClass->Listed) result.push_back(serverClass->GetClass());
    if (!HideDSAdmin) result.push_back(admin_);
    return result;
}

std::vector<TDSResult> TDSServer::Invoke(std::string_view className, std::string_view methodName,
                                         std::vector<TDSArgument> args) {
    if (!started_) throw EDSServerError(500, "The DataSnap server is not started");
    TDSLifeCycle lifeCycle = TDSLifeCycle::Invocation;
    TPersistentClass cls = FindClass(className, lifeCycle);
    const TDSMethod* method = cls->FindMethod(methodName);
    if (method == nullptr)
        throw EDSServerError(
            500, "Server method " + Quoted(std::string(className) + "." + std::string(methodName)) + " not found",
            TErrorKind::MethodNotFound);
    if (lifeCycle != TDSLifeCycle::Invocation)
        throw EDSServerError(500, "Server class " + Quoted(cls->Name) + ": only the life cycle Invocation is served");

    std::size_t expected = 0;
    for (const TDSParameter& p : method->Parameters)
        if (IsArgument(p)) ++expected;
    if (args.size() != expected)
        throw EDSServerError(400, "Method " + Quoted(cls->Name + "." + method->Name) + " expects " +
                                      std::to_string(expected) + " argument(s), got " + std::to_string(args.size()));

    TDSValues values(method->Parameters.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < method->Parameters.size(); ++i)
        if (IsArgument(method->Parameters[i])) values[i] = DecodeArgument(*method, method->Parameters[i], args[next++]);

    {
        // Life cycle "Invocation": the instance lives for this call only; the invoker has
        // converted every result before the instance goes.
        std::shared_ptr<void> instance = cls->Create();
        method->Invoke(instance.get(), values);
    }

    std::vector<TDSResult> results;
    const TDSParameter* returnParameter = nullptr;
    std::size_t returnIndex = 0;
    for (std::size_t i = 0; i < method->Parameters.size(); ++i) {
        const TDSParameter& p = method->Parameters[i];
        if (p.Direction == TDSParamDirection::Out || p.Direction == TDSParamDirection::InOut)
            results.push_back(TDSResult{p.Type, std::move(values[i])});
        else if (p.Direction == TDSParamDirection::ReturnValue) {
            returnParameter = &p;
            returnIndex = i;
        }
    }
    if (returnParameter != nullptr) results.push_back(TDSResult{returnParameter->Type, std::move(values[returnIndex])});
    return results;
}

void TDSServer::ReportError(const std::exception& error) noexcept {
    try {
        if (OnError) {
            TDSErrorEventObject event{error};
            OnError(*this, event);
        }
    } catch (...) {
        // The handler's own failure must not change what the caller receives.
    }
}

// ---- TDSServerClass ----------------------------------------------------------------------

TDSServerClass::TDSServerClass(TDSServer& server) : server_(server) { server_.classes_.push_back(this); }

TDSServerClass::~TDSServerClass() {
    auto& v = server_.classes_;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (*it == this) {
            v.erase(it);
            break;
        }
    }
}

TPersistentClass TDSServerClass::GetClass() {
    if (class_) return class_;
    if (!OnGetClass) throw EDSServerError(500, "Server class component without OnGetClass handler");
    TPersistentClass cls;
    OnGetClass(*this, cls);
    if (!cls || !cls->Create) throw EDSServerError(500, "OnGetClass gave no server class");
    class_ = std::move(cls);
    return class_;
}

// ---- invocation metadata -----------------------------------------------------------------

namespace {
thread_local TDSInvocationMetadata currentInvocation;
}

const TDSInvocationMetadata& GetInvocationMetadata() noexcept { return currentInvocation; }

TDSInvocationScope::TDSInvocationScope(TDSInvocationMetadata metadata)
    : saved_(std::exchange(currentInvocation, std::move(metadata))) {}

TDSInvocationScope::~TDSInvocationScope() { currentInvocation = std::move(saved_); }

// ---- TDSAuthenticationManager ------------------------------------------------------------

bool TDSAuthenticationManager::Authenticate(std::string_view protocol, std::string_view context, std::string_view user,
                                            std::string_view password) {
    std::vector<std::string> userRoles;
    return Authenticate(protocol, context, user, password, userRoles);
}

bool TDSAuthenticationManager::Authenticate(std::string_view protocol, std::string_view context, std::string_view user,
                                            std::string_view password, std::vector<std::string>& userRoles) {
    bool valid = false;
    userRoles.clear();
    AuthenticatedUserName.assign(user);
    AuthenticatedAccount.clear();
    if (OnUserAuthenticate) OnUserAuthenticate(*this, protocol, context, user, password, valid, userRoles);
    return valid;
}

namespace {
// Whether a role item's target ("Class.Method", "Method" or "Class") names the method.
bool Names(const std::string& target, std::string_view className, std::string_view methodName) {
    const std::size_t dot = target.find('.');
    if (dot == std::string::npos) return SameText(target, methodName) || SameText(target, className);
    return SameText(std::string_view(target).substr(0, dot), className) &&
           SameText(std::string_view(target).substr(dot + 1), methodName);
}
bool AppliesTo(const TDSRoleItem& item, std::string_view className, std::string_view methodName) {
    return std::ranges::any_of(item.ApplyTo,
                               [&](const std::string& target) { return Names(target, className, methodName); });
}
} // namespace

bool TDSAuthenticationManager::Authorize(std::string_view className, std::string_view methodName,
                                         const std::vector<std::string>& userRoles) const {
    const auto holds = [&](const std::vector<std::string>& roles) {
        return std::ranges::any_of(roles, [&](const std::string& role) {
            return std::ranges::any_of(userRoles, [&](const std::string& r) { return SameText(r, role); });
        });
    };
    bool applied = false, authorized = false;
    for (const TDSRoleItem& item : Roles) {
        if (!AppliesTo(item, className, methodName)) continue;
        applied = true;
        if (holds(item.DeniedRoles)) return false;
        authorized = authorized || holds(item.AuthorizedRoles);
    }
    return !applied || authorized;
}

std::vector<std::string> TDSAuthenticationManager::AuthorizedRoles(std::string_view className,
                                                                   std::string_view methodName) const {
    std::vector<std::string> roles;
    for (const TDSRoleItem& item : Roles) {
        if (!AppliesTo(item, className, methodName)) continue;
        for (const std::string& role : item.AuthorizedRoles)
            if (std::ranges::find(roles, role) == roles.end()) roles.push_back(role);
    }
    return roles;
}

} // namespace Datasnap
