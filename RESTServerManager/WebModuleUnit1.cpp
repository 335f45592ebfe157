#include "WebModuleUnit1.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "AccountMethodsUnit.h"
#include "Accounts.h"
#include "Backup.h"
#include "CryptoLib.h"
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
    Actions.push_back(std::move(action));

    Web::TWebActionItem backup;
    backup.Name = "BackupAction";
    backup.PathInfo = "/" + Utils::LicManSettings::PathInfo + "backup";
    backup.OnAction = [this](Web::TWebActionItem& sender, Web::TWebRequest& request, Web::TWebResponse& response,
                             bool& handled) { WebModule1BackupActionAction(sender, request, response, handled); };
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
    // Exact and case-sensitive, compared in constant time; the password only when the user
    // matches. No configured user name means no login at all: a machine without a settings
    // file must not serve the licence database to anyone who asks.
    valid = !ServerUser.empty() && CryptoLib::SameSecret(User, ServerUser) &&
            CryptoLib::SameSecret(Password, ServerPassword);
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
        LoggerProConfig::Log()->Error("DSServer1Error: " + LoggerProConfig::Summary(DSErrorEventObject.Error.what()),
                                      "TWebModule1");
    } catch (...) {
        // Logging must not change the error the caller receives.
    }
}

Web::TWebModuleClass WebModuleClass = [] { return std::make_unique<TWebModule1>(); };

void FailedLoginReport(const std::string& address, std::string_view user, bool blocked) {
    std::string shown;
    for (const char c : user.substr(0, 64))
        shown.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
    const auto log = LoggerProConfig::Log();
    log->Warn("Login refused for user \"" + shown + "\" from " + address, "TWebModule1");
    if (blocked) {
        const Datasnap::TDSLoginThrottle::TLimits limits;
        log->Error("Logins from " + address + " are refused for " + std::to_string(limits.CoolingOff.count()) +
                       " s after " + std::to_string(limits.MaxFailures) + " failed logins",
                   "TWebModule1");
    }
}

std::string LoginPolicyNotice() {
    if (!Utils::LicManSettings::ServerUser.empty()) return {};
    return "ServerUser is empty in the settings: every login is refused until ServerUser and ServerPassword "
           "are set";
}

} // namespace WebModuleUnit1
