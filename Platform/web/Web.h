// Web: our stand-in for the web dispatch framework (requests, responses, web modules with
// action items and self-registered dispatchers, and the process-wide request handler with
// its pool of module instances).
//
// Contract
// - A TWebRequest/TWebResponse pair belongs to one connection thread for one request.
// - A TWebModule instance serves one request at a time; it is taken from and returned to the
//   pool of TWebRequestHandler under the handler's lock, dispatching runs outside the lock.
// - TWebModule::DispatchRequest never throws: a failure escaping the passes is turned into
//   the module's own 500 failure page (HandleException).
// - TWebRequestHandler::HandleRequest throws EWebTooManyConnections when MaxConnections
//   instances are already active; the HTTP server answers such failures with 500.
// - Admission: before the HTTP server reads a request's body it asks, with the head alone,
//   what to do with it (TWebRequestHandler::Admit, which asks a module instance): read it,
//   drop it, read its first AdmissionPrefixBytes and ask again, or refuse the request with the
//   answer the module set. So a caller that is not let in costs no memory for its body. What
//   the check found out travels with the request to its dispatch (Admitted).
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Web {

using THeaderList = std::vector<std::pair<std::string, std::string>>;

class TWebRequest {
public:
    std::string Method;      // as received, e.g. "GET"
    std::string RawPathInfo; // path part of the request target, not decoded, e.g. "/ds_manager/rest/x"
    std::string Query;       // text after the first '?', not decoded, without the '?'
    THeaderList Headers;     // in arrival order
    std::string Content;     // the body (during admission: what has been read of it)
    std::string RemoteAddr;  // peer address, for diagnostics
    bool Secure = false;     // arrived over HTTPS
    // During admission: more of the body is still to come (unread). false once it is read.
    bool BodyPending = false;
    // What the admission of this request found out (who the caller is), for its handler.
    std::any Admitted;

    // First header of that name (ASCII case-insensitive), or "" when absent.
    std::string GetFieldByName(std::string_view name) const;
    // First query parameter of that name (ASCII case-insensitive), form-decoded ("%XX" and
    // "+" for a blank); "" for a parameter without "=".
    std::optional<std::string> QueryField(std::string_view name) const;
};

class TWebResponse {
public:
    int StatusCode = 200;
    std::string ReasonString; // empty: the standard text for StatusCode
    std::string ContentType;  // empty: "text/html; charset=utf-8"
    std::string Content;
    THeaderList CustomHeaders;
    // A body too large to hold in memory, sent after Content: ContentStreamLength bytes, which
    // the connection thread reads piece by piece with ContentStream (it fills the buffer and
    // returns how many bytes it wrote; 0 before the end breaks the connection off). Released
    // once the response is written.
    std::uint64_t ContentStreamLength = 0;
    std::function<std::size_t(char* buffer, std::size_t size)> ContentStream;

    void SetCustomHeader(std::string name, std::string value);
    // Marks the response as sent; the connection writes it once the handler returns.
    void SendResponse() { sent_ = true; }
    bool Sent() const { return sent_; }

private:
    bool sent_ = false;
};

class TWebModule;

// What the connection does with a request's body once its head is known (see the contract).
enum class TAdmission {
    ReadBody,   // read it within the server's limits, then dispatch
    IgnoreBody, // the handler does not use it: read and drop it, then dispatch
    ReadPrefix, // read at most AdmissionPrefixBytes of it into Content, then ask again
    Refuse,     // send the response as set (no body is read), then close
};
inline constexpr std::size_t AdmissionPrefixBytes = 64 * 1024;

// An action item of a module's action list.
struct TWebActionItem {
    std::string Name;
    bool Default = false;
    std::string PathInfo; // path (or mask) this item takes in the action pass; "/" also takes ""
                          // and an empty PathInfo counts as "/"
    bool Enabled = true;
    std::function<void(TWebActionItem& sender, TWebRequest&, TWebResponse&, bool& handled)> OnAction;
    // The admission of a request this item would take; nullopt: the item does not take it (as
    // OnAction would report it not handled). Empty: ReadBody.
    std::function<std::optional<TAdmission>(TWebRequest&, TWebResponse&)> OnAdmit;
};

// A dispatcher component that registers itself in its module's dispatch list.
class IWebDispatch {
public:
    virtual ~IWebDispatch() = default;
    // WebDispatch.PathInfo: a mask such as "ds_manager/*"; a leading "/" is added when missing
    // and it is matched against the request path without regard to case.
    virtual std::string WebDispatchPathInfo() const = 0;
    // Handles the request; returns whether it counts as handled.
    virtual bool DispatchRequest(TWebRequest& request, TWebResponse& response) = 0;
    // The admission of a request whose path matches the mask (see TWebModule::Admit).
    virtual TAdmission Admit(TWebRequest& request, TWebResponse& response) { return TAdmission::ReadBody; }
};

// Case-insensitive path mask match with '*' (any run) and '?' (one character).
bool MatchesMask(std::string_view path, std::string_view mask);

// The key a client address counts under in per-address limits (the login throttle, the
// connection cap): an IPv4 address as it is (also when written IPv4-mapped), an IPv6 address
// as its /64 ("2001:db8:1:2::/64": one machine commonly holds a whole /64); text that is no IP
// address as written.
std::string AddressKey(const std::string& address);

// Text made safe for HTML content and attribute values (& < > " ').
std::string HtmlEscape(std::string_view text);

class TWebModule {
public:
    TWebModule() = default;
    TWebModule(const TWebModule&) = delete;
    TWebModule& operator=(const TWebModule&) = delete;
    virtual ~TWebModule() = default;

    std::vector<TWebActionItem> Actions;
    void RegisterDispatcher(IWebDispatch* dispatcher); // not owned

    // Dispatch order: already sent -> handled; action pass (enabled items whose PathInfo
    // matches, in list order, until one reports handled); dispatcher pass (each registered
    // dispatcher whose mask matches, until one reports handled); default pass (the first
    // enabled Default item, whatever the path and method). Never throws.
    void DispatchRequest(TWebRequest& request, TWebResponse& response);
    // The admission of a request from its head (and, after ReadPrefix, the first bytes of its
    // body), asked of whatever DispatchRequest would hand it to, in the same order: the first
    // enabled matching action item whose OnAdmit takes it, the first dispatcher whose mask
    // matches, else the default item. Never throws: a failure refuses the request with the
    // failure page.
    TAdmission Admit(TWebRequest& request, TWebResponse& response);

protected:
    // The module's own failure page: heading, message, rule, request path in italics (message
    // and path HTML-escaped); status 500 and content type "text/html; charset=utf-8" unless the
    // response was already sent.
    virtual void HandleException(const std::exception& error, TWebRequest& request, TWebResponse& response);

private:
    TWebActionItem* FindDefaultAction();
    static bool RunAction(TWebActionItem& action, TWebRequest& request, TWebResponse& response);
    void HandleFailure(const std::exception& error, TWebRequest& request, TWebResponse& response);

    std::vector<IWebDispatch*> dispatchers_;
};

// WebModuleClass: creates a new module instance (without owner).
using TWebModuleClass = std::function<std::unique_ptr<TWebModule>()>;

class EWebTooManyConnections : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The process-wide web request handler with its pool of module instances. MaxConnections,
// CacheConnections and WebModuleClass are set during start-up, before requests arrive.
// At most MaxConnections instances are active; idle instances are reused before a new one is
// created, so no more than MaxConnections instances ever exist.
class TWebRequestHandler {
public:
    TWebRequestHandler() = default;
    TWebRequestHandler(const TWebRequestHandler&) = delete;
    TWebRequestHandler& operator=(const TWebRequestHandler&) = delete;
    ~TWebRequestHandler();

    std::size_t MaxConnections = 32;
    bool CacheConnections = true;
    TWebModuleClass WebModuleClass;

    // Takes an idle instance (or creates one), dispatches, marks the response sent and
    // returns the instance to the idle list whatever happened. Thread-safe.
    void HandleRequest(TWebRequest& request, TWebResponse& response);
    // The admission of a request (TWebModule::Admit) on an instance taken like HandleRequest
    // takes one. When every instance is busy the request is refused with the 500 the HTTP
    // server gives for EWebTooManyConnections. Thread-safe; never throws.
    TAdmission Admit(TWebRequest& request, TWebResponse& response);

    std::size_t ActiveCount() const;
    std::size_t InactiveCount() const;
    std::size_t CreatedCount() const; // instances ever created
    // Frees the idle instances (unit finalisation at process end).
    void FreeModules();

private:
    std::unique_ptr<TWebModule> TakeModule();
    void ReturnModule(std::unique_ptr<TWebModule> module);

    mutable std::mutex lock_;
    std::vector<std::unique_ptr<TWebModule>> idle_;
    std::size_t active_ = 0;
    std::size_t created_ = 0;
};

// The process-wide handler, created on first use.
TWebRequestHandler& WebRequestHandler();

} // namespace Web
