#include "WebModuleUnit1.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "AccountMethodsUnit.h"
#include "Accounts.h"
#include "Backup.h"
#include "CryptoLib.h"
#include "DSHTTPCommon.h"
#include "DSLoginThrottle.h"
#include "DSSession.h"
#include "EventMethods.h"
#include "LoggerProConfig.h"
#include "ManagerProtocol.h"
#include "Metrics.h"
#include "ServerMethodsUnit1.h"
#include "Utils.LicManSettings.h"
#include "WebConsole.h"

namespace WebModuleUnit1 {

namespace {

// The definition's design values, replaced by the constructor.
constexpr std::string_view kDesignContext = "ds_manager/";
constexpr std::string_view kDesignMask = "ds_manager*";
// The backup download as the role items name it.
constexpr std::string_view kBackupClass = "TWebModule1";
constexpr std::string_view kBackupMethod = "Backup";
constexpr std::string_view kBackupTarget = "TWebModule1.Backup";

} // namespace

TWebModule1::TWebModule1() {
    Web::TWebActionItem action;
    action.Name = "DefaultAction";
    action.Default = true;
    action.PathInfo = "/";
    action.Enabled = true;
    action.OnAction = [this](Web::TWebActionItem& sender, Web::TWebRequest& request, Web::TWebResponse& response,
                             bool& handled) { WebModule1DefaultActionAction(sender, request, response, handled); };
    action.OnAdmit = [](Web::TWebRequest&, Web::TWebResponse&) { return Web::TAdmission::IgnoreBody; };
    Actions.push_back(std::move(action));

    Web::TWebActionItem backup;
    backup.Name = "BackupAction";
    backup.PathInfo = "/" + Utils::LicManSettings::PathInfo + "backup";
    backup.OnAction = [this](Web::TWebActionItem& sender, Web::TWebRequest& request, Web::TWebResponse& response,
                             bool& handled) { WebModule1BackupActionAction(sender, request, response, handled); };
    backup.OnAdmit = [this](Web::TWebRequest& request, Web::TWebResponse& response) {
        if (request.Method != "GET") return Web::TAdmission::IgnoreBody;
        return DSHTTPWebDispatcher1.AdmitCaller(request, response, Web::TAdmission::IgnoreBody);
    };
    Actions.push_back(std::move(backup));

    DSServer1.OnError = [this](Datasnap::TDSServer&, Datasnap::TDSErrorEventObject& event) { DSServer1Error(event); };
    DSHTTPWebDispatcher1.Server = &DSServer1;
    DSHTTPWebDispatcher1.AuthenticationManager = &DSAuthenticationManager1;
    DSHTTPWebDispatcher1.BearerUser = std::string(Accounts::kTokenUser);
    DSHTTPWebDispatcher1.SetDSContext(kDesignContext);
    DSHTTPWebDispatcher1.WebDispatch.PathInfo = std::string(kDesignMask);
    DSServerClass1.LifeCycle = Datasnap::TDSLifeCycle::Invocation;
    DSServerClass1.OnGetClass = [this](Datasnap::TDSServerClass& sender, Datasnap::TPersistentClass& cls) {
        DSServerClass1GetClass(sender, cls);
    };
    DSServerClass2.LifeCycle = Datasnap::TDSLifeCycle::Invocation;
    DSServerClass2.Listed = false;
    DSServerClass2.OnGetClass = [this](Datasnap::TDSServerClass& sender, Datasnap::TPersistentClass& cls) {
        DSServerClass2GetClass(sender, cls);
    };
    DSServerClass3.LifeCycle = Datasnap::TDSLifeCycle::Invocation;
    DSServerClass3.Listed = false;
    DSServerClass3.OnGetClass = [](Datasnap::TDSServerClass&, Datasnap::TPersistentClass& cls) {
        cls = EventMethods::TEventMethodsClass();
    };
    // Who may call what: each operation authorizes its least role and those above it; the
    // backup beside them is the administrator's.
    const auto authorize = [this](std::string_view className, const auto& rights) {
        for (const ManagerProtocol::TRight& right : rights)
            DSAuthenticationManager1.Roles.push_back(
                {{std::string(className) + "." + std::string(right.Operation->Name)},
                 ManagerProtocol::RolesFrom(right.LeastRole),
                 {}});
    };
    authorize(ManagerProtocol::kServerClass, ManagerProtocol::kRights);
    authorize(ManagerProtocol::kAccountClass, ManagerProtocol::kAccountRights);
    authorize(ManagerProtocol::kEventServerClass, ManagerProtocol::kEventRights);
    DSAuthenticationManager1.Roles.push_back(
        {{std::string(kBackupTarget)}, ManagerProtocol::RolesFrom(ManagerProtocol::kBackupRole), {}});
    DSAuthenticationManager1.OnUserAuthenticate =
        [this](Datasnap::TDSAuthenticationManager& sender, std::string_view protocol, std::string_view context,
               std::string_view user, std::string_view password, bool& valid, std::vector<std::string>& roles) {
            DSAuthenticationManager1UserAuthenticate(sender, protocol, context, user, password, valid, roles);
        };

    // No check of the value: context and mask both follow PathInfo whatever it holds.
    DSHTTPWebDispatcher1.SetDSContext(Utils::LicManSettings::PathInfo);
    DSHTTPWebDispatcher1.WebDispatch.PathInfo = Utils::LicManSettings::PathInfo + "*";

    // The browser console, ahead of the REST dispatcher for its own paths; switched off, the
    // item is absent and those paths answer as every other path under the context.
    if (Utils::LicManSettings::Console != 0) {
        Web::TWebActionItem console;
        console.Name = "ConsoleAction";
        console.PathInfo = WebConsole::ActionMask(Utils::LicManSettings::PathInfo);
        console.Enabled = true;
        console.OnAction = [](Web::TWebActionItem&, Web::TWebRequest& request, Web::TWebResponse& response,
                              bool& handled) {
            handled = WebConsole::Serve(Utils::LicManSettings::PathInfo, request, response);
        };
        console.OnAdmit = [](Web::TWebRequest& request, Web::TWebResponse&) -> std::optional<Web::TAdmission> {
            if (!WebConsole::Owns(Utils::LicManSettings::PathInfo, request.RawPathInfo)) return std::nullopt;
            return Web::TAdmission::IgnoreBody;
        };
        Actions.push_back(std::move(console));
    }
}

void TWebModule1::WebModule1DefaultActionAction(Web::TWebActionItem& Sender, Web::TWebRequest& Request,
                                                Web::TWebResponse& Response, bool& Handled) {
    Response.Content = "<html><heading/><body>Quarnsuite REST SERVER License Manager PLATFORM</body></html>";
}

// An online backup of the licence database and its change history, as one tar stream, for a
// caller let in like a REST call.
void TWebModule1::WebModule1BackupActionAction(Web::TWebActionItem& Sender, Web::TWebRequest& Request,
                                               Web::TWebResponse& Response, bool& Handled) {
    Metrics::NameOperation("Backup");
    Datasnap::detail::NoStoreHeaders(Response);
    const auto error = [&Response](int status, const std::string& message) {
        Response.StatusCode = status;
        Response.ContentType = "application/json";
        Response.Content = boost::json::serialize(boost::json::object{{"error", message}});
    };
    if (Request.Method != "GET") {
        error(405, "The backup is read with GET");
        Response.SetCustomHeader("Allow", "GET");
        return;
    }
    const std::shared_ptr<Datasnap::TDSSession> session = DSHTTPWebDispatcher1.Authenticate(Request, Response);
    if (!session) return;
    if (!DSAuthenticationManager1.Authorize(kBackupClass, kBackupMethod, session->Roles())) {
        LoggerProConfig::Log()->Error("Backup refused to " + session->UserName() + ": it needs the role administrator",
                                      "TWebModule1");
        error(403, "The backup needs the role administrator");
        Response.SetCustomHeader(std::string(Datasnap::kErrorKindHeader),
                                 std::string(Datasnap::ErrorKindName(Datasnap::TErrorKind::Forbidden)));
        return;
    }
    try {
        Backup::TArchive archive = Backup::OpenArchive(Utils::LicManSettings::DataBaseName);
        Response.ContentType = "application/x-tar";
        Response.SetCustomHeader("Content-Disposition", "attachment; filename=\"backup.tar\"");
        Response.ContentStreamLength = archive.Length;
        Response.ContentStream = std::move(archive.Read);
    } catch (const std::exception& failure) {
        try {
            LoggerProConfig::Log()->Error(std::string("Backup: ") + failure.what(), "TWebModule1");
        } catch (...) {}
        error(500, failure.what());
    }
}

void TWebModule1::DSServerClass1GetClass(Datasnap::TDSServerClass& DSServerClass,
                                         Datasnap::TPersistentClass& PersistentClass) {
    PersistentClass = ServerMethodsUnit1::TServerMethods1Class();
}

void TWebModule1::DSServerClass2GetClass(Datasnap::TDSServerClass& DSServerClass,
                                         Datasnap::TPersistentClass& PersistentClass) {
    PersistentClass = AccountMethodsUnit::TAccountMethodsClass();
}

void TWebModule1::DSAuthenticationManager1UserAuthenticate(Datasnap::TDSAuthenticationManager& Sender,
                                                           std::string_view Protocol, std::string_view Context,
                                                           std::string_view User, std::string_view Password,
                                                           bool& valid, std::vector<std::string>& UserRoles) {
    using Utils::LicManSettings::ServerPassword;
    using Utils::LicManSettings::ServerUser;
    // Exact and case-sensitive. Both are always compared, each through fixed-length digests
    // (CryptoLib::SameSecret), and combined without a branch: a wrong user name takes as long
    // as a wrong password, so timing tells a guesser neither. No configured user name or
    // password means no login at all: a machine without a settings file, or one whose template
    // was copied unfilled, must not serve the licence database to anyone who asks.
    const bool userMatches = CryptoLib::SameSecret(User, ServerUser);
    const bool passwordMatches = CryptoLib::SameSecret(Password, ServerPassword);
    const bool configured = !ServerUser.empty() && !ServerPassword.empty();
    valid = configured & userMatches & passwordMatches;
    if (valid) {
        UserRoles = {std::string(ManagerProtocol::kAdministrator)};
        return;
    }
    // The personal accounts and tokens, when the one user of the settings is not the caller.
    try {
        const auto principal = Accounts::Store().Login(User, Password, Datasnap::GetInvocationMetadata().ClientAddress);
        if (!principal) return;
        valid = true;
        UserRoles = {std::string(Accounts::RoleName(principal->Role))};
        Sender.AuthenticatedUserName = principal->UserName;
        Sender.AuthenticatedAccount = principal->Owner;
    } catch (const std::exception& failure) {
        LoggerProConfig::Log()->Error(std::string("Accounts: ") + failure.what(), "TWebModule1");
    }
}

void TWebModule1::DSServer1Error(Datasnap::TDSErrorEventObject& DSErrorEventObject) {
    try {
        LoggerProConfig::Log()->Error(
            "DSServer1Error: " + LoggerProConfig::Escaped(LoggerProConfig::Summary(DSErrorEventObject.Error.what())),
            "TWebModule1");
    } catch (...) {
        // Logging must not change the error the caller receives.
    }
}

Web::TWebModuleClass WebModuleClass = [] { return std::make_unique<TWebModule1>(); };

namespace {

// A user name as sent, fit for a log line: control characters replaced, at most 64 characters.
std::string ShownUser(std::string_view user) {
    std::string shown;
    for (const char c : user.substr(0, 64))
        shown.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
    return shown;
}

} // namespace

void FailedLoginReport(const std::string& address, std::string_view user, bool blocked) {
    const auto log = LoggerProConfig::Log();
    const Datasnap::TDSLoginLimits& limits = Datasnap::LoginThrottle().Limits();
    log->Warn("Login refused for user \"" + ShownUser(user) + "\" from " + address + " (further refusals from " +
                  address + " within " + std::to_string(limits.ReportEvery.count()) + " s are not logged)",
              "TWebModule1");
    if (blocked) {
        log->Error("Logins from " + address + " are refused for " + std::to_string(limits.CoolingOff.count()) +
                       " s after " + std::to_string(limits.MaxFailures) + " failed logins",
                   "TWebModule1");
    }
}

void ThrottledLoginReport(const std::string& address, std::string_view user, bool account) {
    const Datasnap::TDSLoginLimits& limits = Datasnap::LoginThrottle().Limits();
    LoggerProConfig::Log()->Warn(
        "Login throttled for user \"" + ShownUser(user) + "\" from " + address +
            (account ? " (the user is locked for addresses without a recent login)" : " (the address is blocked)") +
            "; further attempts from " + address + " within " + std::to_string(limits.ReportEvery.count()) +
            " s are not logged",
        "TWebModule1");
}

void AccountLockedReport(std::string_view user) {
    const Datasnap::TDSLoginLimits& limits = Datasnap::LoginThrottle().Limits();
    LoggerProConfig::Log()->Error(
        "Logins for user \"" + ShownUser(user) + "\" are refused for up to " +
            std::to_string(limits.UserWindow.count()) + " s after " + std::to_string(limits.MaxUserFailures) +
            " failed logins within " + std::to_string(limits.UserWindow.count()) +
            " s, except from addresses that logged in within " +
            std::to_string(std::chrono::duration_cast<std::chrono::hours>(limits.TrustedFor).count() / 24) + " days",
        "TWebModule1");
}

std::string LoginPolicyNotice() {
    using Utils::LicManSettings::ServerPassword;
    using Utils::LicManSettings::ServerUser;
    if (!ServerUser.empty() && !ServerPassword.empty()) return {};
    const std::string empty = ServerUser.empty() ? "ServerUser" : "ServerPassword";
    return empty + " is empty in the settings: every login is refused until ServerUser and ServerPassword are set";
}

} // namespace WebModuleUnit1
