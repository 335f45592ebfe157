#include "AccountMethodsUnit.h"

#include "Accounts.h"
#include "LoggerProConfig.h"
#include "ManagerProtocol.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace AccountMethodsUnit {

namespace {

using Datasnap::EDSServerError;
using Datasnap::TErrorKind;

constexpr std::string_view kTag = "TAccountMethods";

// Who is calling, as the session knows it.
struct TCaller {
    std::string UserName;
    std::string Account; // empty: the one user of the settings file
    bool IsToken = false;
    bool Administrator = false;
};

TCaller Caller() {
    const Datasnap::TDSInvocationMetadata& call = Datasnap::GetInvocationMetadata();
    TCaller caller;
    caller.UserName = call.UserName;
    caller.Account = call.Account;
    caller.IsToken = call.UserName.rfind("token:", 0) == 0;
    caller.Administrator =
        call.UserRoles.empty() || ManagerProtocol::HoldsRole(call.UserRoles, ManagerProtocol::kAdministrator);
    return caller;
}

Accounts::TRole RoleArgument(const std::string& name) {
    const auto role = Accounts::ParseRole(name);
    if (!role)
        throw EDSServerError(400, "Unknown role \"" + name.substr(0, 64) + "\": reader, editor or administrator");
    return *role;
}

// Runs a change of the store, its refusals as 400 with their text, and logs it.
template <class F>
boost::json::value Change(const std::string& what, F&& change) {
    try {
        std::forward<F>(change)();
    } catch (const Accounts::EAccountError& refused) {
        throw EDSServerError(400, refused.what(), TErrorKind::BadRequest);
    }
    LoggerProConfig::Log()->Info(what + " by " + Caller().UserName, std::string(kTag));
    return boost::json::value(true);
}

boost::json::object AccountJson(const Accounts::TAccount& account) {
    return {{"Name", account.Name},       {"Role", Accounts::RoleName(account.Role)},
            {"Enabled", account.Enabled}, {"Created", account.Created},
            {"Changed", account.Changed}, {"LastLogin", account.LastLogin}};
}

boost::json::object TokenJson(const Accounts::TToken& token) {
    return {{"Name", token.Name},
            {"Owner", token.Owner},
            {"Role", Accounts::RoleName(token.Role)},
            {"Created", token.Created},
            {"Expires", token.Expires},
            {"LastUsed", token.LastUsed},
            {"LastUsedFrom", token.LastUsedFrom}};
}

// The caller's own account, for what only an account may do for itself.
std::string OwnAccount(const TCaller& caller, std::string_view what) {
    if (caller.IsToken)
        throw EDSServerError(403, std::string(what) + " needs a login with a password, not a token",
                             TErrorKind::Forbidden);
    if (caller.Account.empty())
        throw EDSServerError(403,
                             std::string(what) + " needs a personal account: the user of the settings file has none",
                             TErrorKind::Forbidden);
    return caller.Account;
}

} // namespace

boost::json::value TAccountMethods::WhoAmI() {
    const Datasnap::TDSInvocationMetadata& call = Datasnap::GetInvocationMetadata();
    boost::json::array roles;
    for (const std::string& role : call.UserRoles) roles.emplace_back(role);
    return boost::json::object{{"UserName", call.UserName}, {"Account", call.Account}, {"Roles", std::move(roles)}};
}

boost::json::value TAccountMethods::GetAccounts() {
    boost::json::array list;
    for (const Accounts::TAccount& account : Accounts::Store().ListAccounts()) list.push_back(AccountJson(account));
    return list;
}

boost::json::value TAccountMethods::AddAccount(const std::string& AName, const std::string& ARole,
                                               const std::string& APassword) {
    const Accounts::TRole role = RoleArgument(ARole);
    return Change("Account " + AName + " added with the role " + ARole,
                  [&] { Accounts::Store().AddAccount(AName, role, APassword); });
}

boost::json::value TAccountMethods::SetAccountRole(const std::string& AName, const std::string& ARole) {
    const Accounts::TRole role = RoleArgument(ARole);
    return Change("Account " + AName + " given the role " + ARole, [&] { Accounts::Store().SetRole(AName, role); });
}

boost::json::value TAccountMethods::SetAccountPassword(const std::string& AName, const std::string& APassword) {
    return Change("Password of account " + AName + " changed",
                  [&] { Accounts::Store().SetPassword(AName, APassword); });
}

boost::json::value TAccountMethods::SetAccountEnabled(const std::string& AName, bool AEnabled) {
    return Change("Account " + AName + (AEnabled ? " enabled" : " disabled"),
                  [&] { Accounts::Store().SetEnabled(AName, AEnabled); });
}

boost::json::value TAccountMethods::RemoveAccount(const std::string& AName) {
    return Change("Account " + AName + " removed", [&] { Accounts::Store().RemoveAccount(AName); });
}

boost::json::value TAccountMethods::ChangeMyPassword(const std::string& ACurrentPassword,
                                                     const std::string& ANewPassword) {
    const std::string account = OwnAccount(Caller(), "Changing one's password");
    Accounts::Store().Forget(); // the current password is checked afresh, not from memory
    if (!Accounts::Store().Login(account, ACurrentPassword, Datasnap::GetInvocationMetadata().ClientAddress))
        throw EDSServerError(403, "The current password is not right", TErrorKind::Forbidden);
    return Change("Password of account " + account + " changed",
                  [&] { Accounts::Store().SetPassword(account, ANewPassword); });
}

boost::json::value TAccountMethods::CreateToken(const std::string& AName, const std::string& ARole,
                                                std::int64_t ADays) {
    const std::string owner = OwnAccount(Caller(), "Creating a token");
    const Accounts::TRole role = RoleArgument(ARole);
    std::string token;
    Change("Token " + AName + " created with the role " + ARole, [&] {
        token = Accounts::Store().CreateToken(owner, AName, role,
                                              static_cast<int>(std::clamp<std::int64_t>(ADays, -1, 100000)));
    });
    boost::json::object reply = TokenJson(*Accounts::Store().FindToken(AName));
    reply["Token"] = token;
    return reply;
}

boost::json::value TAccountMethods::GetTokens() {
    const TCaller caller = Caller();
    boost::json::array list;
    if (!caller.Administrator && caller.Account.empty()) return list;
    for (const Accounts::TToken& token : Accounts::Store().ListTokens(caller.Administrator ? "" : caller.Account))
        list.push_back(TokenJson(token));
    return list;
}

boost::json::value TAccountMethods::RevokeToken(const std::string& AName) {
    const TCaller caller = Caller();
    const auto token = Accounts::Store().FindToken(AName);
    if (token && !caller.Administrator && token->Owner != caller.Account)
        throw EDSServerError(403, "A token is revoked by its owner or an administrator", TErrorKind::Forbidden);
    return Change("Token " + AName + " revoked", [&] { Accounts::Store().RevokeToken(AName); });
}

Datasnap::TPersistentClass TAccountMethodsClass() {
    using namespace Datasnap;
    static const TPersistentClass description = [] {
        auto cls = std::make_shared<TDSClass>();
        namespace Protocol = ManagerProtocol;
        cls->Name = std::string(Protocol::kAccountClass);
        cls->Create = FactoryOf<TAccountMethods>();
        const auto method = [](const TDSOperationShape& operation,
                               std::function<void(TAccountMethods&, TDSValues&)> body) {
            return MethodOf<TAccountMethods>(std::string(operation.Name), ParametersOf(operation), std::move(body));
        };
        const auto text = [](const boost::json::value& v) { return ArgString(v); };
        cls->Methods = {
            method(Protocol::WhoAmI, [](TAccountMethods& self, TDSValues& v) { v[0] = self.WhoAmI(); }),
            method(Protocol::GetAccounts, [](TAccountMethods& self, TDSValues& v) { v[0] = self.GetAccounts(); }),
            method(Protocol::AddAccount,
                   [text](TAccountMethods& self, TDSValues& v) {
                       v[3] = self.AddAccount(text(v[0]), text(v[1]), text(v[2]));
                   }),
            method(Protocol::SetAccountRole,
                   [text](TAccountMethods& self, TDSValues& v) { v[2] = self.SetAccountRole(text(v[0]), text(v[1])); }),
            method(Protocol::SetAccountPassword,
                   [text](TAccountMethods& self, TDSValues& v) {
                       v[2] = self.SetAccountPassword(text(v[0]), text(v[1]));
                   }),
            method(Protocol::SetAccountEnabled,
                   [text](TAccountMethods& self, TDSValues& v) {
                       v[2] = self.SetAccountEnabled(text(v[0]), v[1].is_bool() && v[1].get_bool());
                   }),
            method(Protocol::RemoveAccount,
                   [text](TAccountMethods& self, TDSValues& v) { v[1] = self.RemoveAccount(text(v[0])); }),
            method(
                Protocol::ChangeMyPassword,
                [text](TAccountMethods& self, TDSValues& v) { v[2] = self.ChangeMyPassword(text(v[0]), text(v[1])); }),
            method(Protocol::CreateToken,
                   [text](TAccountMethods& self, TDSValues& v) {
                       v[3] = self.CreateToken(text(v[0]), text(v[1]), ArgInteger(v[2]));
                   }),
            method(Protocol::GetTokens, [](TAccountMethods& self, TDSValues& v) { v[0] = self.GetTokens(); }),
            method(Protocol::RevokeToken,
                   [text](TAccountMethods& self, TDSValues& v) { v[1] = self.RevokeToken(text(v[0])); }),
        };
        return cls;
    }();
    return description;
}

} // namespace AccountMethodsUnit
