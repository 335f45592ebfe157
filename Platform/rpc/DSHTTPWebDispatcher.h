// DSHTTPWebDispatcher: the DataSnap HTTP dispatcher, a dispatcher component of a web module.
//
// Contract
// - Registers itself in its owner's dispatch list on construction; the owner calls
//   DispatchRequest for every request whose path matches WebDispatch.PathInfo (a mask such
//   as "ds_manager/*", without regard to case). Used by the owner's request thread only.
// - Server and AuthenticationManager are components of the same module and outlive it. Without
//   an authentication manager every caller is accepted.
// - DispatchRequest never throws and always counts the request as handled: any failure that
//   escapes the protocol handling is answered with status 500 and {"error":"message"}. Error
//   replies carry their kind (DSProtocol.h) only when the request asked for it.
// - The protocol (paths, verbs, arguments, results, sessions, authentication, cache, tunnel)
//   is described for client authors in docs/protocol.md.
// - SessionTimeout defaults to 1200000 ms; the environment variable QUARN_SESSION_TIMEOUT_MS
//   (a positive number of milliseconds) replaces that default, so tests can watch sessions
//   expire without waiting twenty minutes.
#pragma once

#include "DSServer.h"
#include "Web.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Datasnap {

class TDSSession;

inline constexpr std::chrono::milliseconds DefaultSessionTimeout{1200000};

// DefaultSessionTimeout, or QUARN_SESSION_TIMEOUT_MS when that holds a positive number.
std::chrono::milliseconds ConfiguredSessionTimeout();

class TDSHTTPWebDispatcher : public Web::IWebDispatch {
public:
    explicit TDSHTTPWebDispatcher(Web::TWebModule& owner);

    TDSServer* Server = nullptr;
    TDSAuthenticationManager* AuthenticationManager = nullptr;
    struct {
        std::string PathInfo; // the dispatch mask, e.g. "ds_manager/*"
    } WebDispatch;
    std::string RESTContext = "rest";
    std::string CacheContext = "cache";
    std::chrono::milliseconds SessionTimeout = ConfiguredSessionTimeout();
    // When set, "Authorization: Bearer <token>" logs in as this user name with the token as
    // its password (as HTTP Basic with that name would); empty: only Basic is read.
    std::string BearerUser;

    // The context segment: the value with one trailing "/" removed ("" stays "").
    void SetDSContext(std::string_view context);
    const std::string& DSContext() const { return context_; }

    std::string WebDispatchPathInfo() const override { return WebDispatch.PathInfo; }
    bool DispatchRequest(Web::TWebRequest& request, Web::TWebResponse& response) override;
    // The caller checked from the request's head before its body is read: a request that
    // names an unknown session or whose login fails (or is throttled) is refused with the
    // answer DispatchRequest would give; one that DispatchRequest answers without its body
    // (an unknown path or verb, say) has the body dropped. A tunnel that opens its session
    // with a body over AdmissionPrefixBytes is checked on the connect message in its first
    // bytes. What the check found (the session, or the login that passed) goes with the
    // request, so DispatchRequest does not check again.
    Web::TAdmission Admit(Web::TWebRequest& request, Web::TWebResponse& response) override;

    // The caller's session as a REST call finds it (the session named by the request, else a
    // new one after the Basic credentials were checked), for paths served beside the REST
    // context; null when the caller is not let in, with the 401/403 answer in response.
    std::shared_ptr<TDSSession> Authenticate(Web::TWebRequest& request, Web::TWebResponse& response) {
        return OpenSession(request, response);
    }
    // Admit for such a path: Refuse with Authenticate's answer, else admission (the caller's
    // session or login kept with the request for Authenticate).
    Web::TAdmission AdmitCaller(Web::TWebRequest& request, Web::TWebResponse& response, Web::TAdmission admission);

private:
    void Serve(Web::TWebRequest& request, Web::TWebResponse& response);
    void ServeRest(std::vector<std::string>& segments, Web::TWebRequest& request, Web::TWebResponse& response);
    void ServeCache(std::vector<std::string>& segments, Web::TWebRequest& request, Web::TWebResponse& response);
    std::shared_ptr<TDSSession> OpenSession(Web::TWebRequest& request, Web::TWebResponse& response);
    // The request's credentials: HTTP Basic, or a Bearer token as BearerUser's password.
    TBasicCredentials Credentials(const Web::TWebRequest& request) const;
    Web::TAdmission AdmitRequest(Web::TWebRequest& request, Web::TWebResponse& response);
    Web::TAdmission DecideCaller(Web::TWebRequest& request, Web::TWebResponse& response, Web::TAdmission admission);

    std::string context_;
};

} // namespace Datasnap
