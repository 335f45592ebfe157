// WebModuleUnit1: the web module TWebModule1, the unit of request handling of the service.
// The web request handler keeps a pool of its instances; each serves one request at a time
// and owns its own DataSnap components. Sessions are process-wide (DSSession.h).
//
// Dispatch (TWebModule): "/" gets the default page; every path under "/" + context + "/"
// goes to DSHTTPWebDispatcher1; every other path gets the default page too. With the setting
// Console on (the default), "/" + context + "console/..." is the browser console (WebConsole.h)
// instead. Beside TServerMethods1 the application server serves TEventMethods (EventMethods.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DSHTTPWebDispatcher.h"
#include "DSServer.h"
#include "Web.h"

namespace WebModuleUnit1 {

class TWebModule1 : public Web::TWebModule {
public:
    // Create: the components with their design values, then the context and dispatch mask
    // from the settings value PathInfo, taken as it is.
    TWebModule1();

    // Action item "DefaultAction": Default, PathInfo "/", any method, enabled.
    Web::TWebActionItem& DefaultAction() { return Actions.at(0); }
    // Action item "BackupAction": PathInfo "/" + context + "/backup" (see docs/protocol.md).
    Web::TWebActionItem& BackupAction() { return Actions.at(1); }

    // Components, in creation order.
    Datasnap::TDSServer DSServer1;
    Datasnap::TDSHTTPWebDispatcher DSHTTPWebDispatcher1{*this};
    Datasnap::TDSServerClass DSServerClass1{DSServer1};
    Datasnap::TDSServerClass DSServerClass2{DSServer1}; // TAccountMethods, not listed by DSAdmin
    Datasnap::TDSServerClass DSServerClass3{DSServer1}; // TEventMethods (EventMethods.h), not listed by DSAdmin
    Datasnap::TDSAuthenticationManager DSAuthenticationManager1;

    void WebModule1DefaultActionAction(Web::TWebActionItem& Sender, Web::TWebRequest& Request,
                                       Web::TWebResponse& Response, bool& Handled);
    void WebModule1BackupActionAction(Web::TWebActionItem& Sender, Web::TWebRequest& Request,
                                      Web::TWebResponse& Response, bool& Handled);
    void DSServerClass1GetClass(Datasnap::TDSServerClass& DSServerClass, Datasnap::TPersistentClass& PersistentClass);
    void DSServerClass2GetClass(Datasnap::TDSServerClass& DSServerClass, Datasnap::TPersistentClass& PersistentClass);
    void DSAuthenticationManager1UserAuthenticate(Datasnap::TDSAuthenticationManager& Sender, std::string_view Protocol,
                                                  std::string_view Context, std::string_view User,
                                                  std::string_view Password, bool& valid,
                                                  std::vector<std::string>& UserRoles);
    void DSServer1Error(Datasnap::TDSErrorEventObject& DSErrorEventObject);
};

// The class of the pooled instances, handed to the web request handler at start-up.
extern Web::TWebModuleClass WebModuleClass;

// The login throttle's reports, written to the log (tag "TWebModule1"; user names with control
// characters replaced, at most 64 characters; never a password), bound to
// Datasnap::LoginThrottle() by the program entry. The throttle makes them at most once per
// address and minute. FailedLoginReport: a Warning line for a refused login, and an Error
// line when the address has just been blocked; ThrottledLoginReport: a Warning line for an
// attempt refused by the throttle; AccountLockedReport: an Error line when a user name has
// just been locked for addresses without a recent successful login.
void FailedLoginReport(const std::string& address, std::string_view user, bool blocked);
void ThrottledLoginReport(const std::string& address, std::string_view user, bool account);
void AccountLockedReport(std::string_view user);

// What the service says once at start-up about logins: non-empty when the settings name no
// user, in which case every login is refused.
std::string LoginPolicyNotice();

} // namespace WebModuleUnit1
