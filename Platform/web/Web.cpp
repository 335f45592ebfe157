#include "Web.h"

#include "Metrics.h"

#include "Text.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

namespace Web {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding of one query component: "%XX" becomes the byte, "+" a blank; a "%" not
// followed by two hex digits stays as it is.
std::string DecodeQueryComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Action items treat "/" and the empty path alike.
std::string_view NormalisedPath(std::string_view path) { return path.empty() ? std::string_view("/") : path; }

} // namespace

std::string AddressKey(const std::string& address) {
    boost::system::error_code ec;
    const boost::asio::ip::address ip = boost::asio::ip::make_address(address, ec);
    if (ec) return address;
    if (ip.is_v4()) return ip.to_string();
    const boost::asio::ip::address_v6 v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    std::array<unsigned char, 16> bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c); break;
        }
    }
    return out;
}

// --- TWebRequest ---------------------------------------------------------------------------

std::string TWebRequest::GetFieldByName(std::string_view name) const {
    for (const auto& [key, value] : Headers) {
        if (Text::SameText(key, name)) return value;
    }
    return {};
}

std::optional<std::string> TWebRequest::QueryField(std::string_view name) const {
    std::string_view rest = Query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string key = DecodeQueryComponent(pair.substr(0, eq));
        if (!Text::SameText(key, name)) continue;
        if (eq == std::string_view::npos) return std::string();
        return DecodeQueryComponent(pair.substr(eq + 1));
    }
    return std::nullopt;
}

// --- TWebResponse --------------------------------------------------------------------------

void TWebResponse::SetCustomHeader(std::string name, std::string value) {
    for (auto& [key, existing] : CustomHeaders) {
        if (Text::SameText(key, name)) {
            existing = std::move(value);
            return;
        }
    }
    CustomHeaders.emplace_back(std::move(name), std::move(value));
}

// --- MatchesMask ---------------------------------------------------------------------------

bool MatchesMask(std::string_view path, std::string_view mask) {
    // Iterative wildcard match with backtracking to the last '*': linear in practice and
    // without recursion, so a hostile path cannot exhaust the stack.
    std::size_t p = 0, m = 0;
    std::size_t starMask = std::string_view::npos, starPath = 0;
    while (p < path.size()) {
        if (m < mask.size() && (mask[m] == '?' || Text::LowerAscii(mask[m]) == Text::LowerAscii(path[p]))) {
            ++p;
            ++m;
        } else if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starPath = p;
        } else if (starMask != std::string_view::npos) {
            m = starMask + 1;
            p = ++starPath;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

// --- TWebModule ----------------------------------------------------------------------------

void TWebModule::RegisterDispatcher(IWebDispatch* dispatcher) {
    if (dispatcher != nullptr) dispatchers_.push_back(dispatcher);
}

TWebActionItem* TWebModule::FindDefaultAction() {
    for (auto& action : Actions) {
        if (action.Default && action.Enabled) return &action;
    }
    return nullptr;
}

bool TWebModule::RunAction(TWebActionItem& action, TWebRequest& request, TWebResponse& response) {
    bool handled = true;
    if (action.OnAction) action.OnAction(action, request, response, handled);
    return handled;
}

void TWebModule::DispatchRequest(TWebRequest& request, TWebResponse& response) {
    try {
        if (response.Sent()) return;

        // Action pass: every enabled item whose path matches, in list order.
        const std::string_view path = NormalisedPath(request.RawPathInfo);
        for (auto& action : Actions) {
            if (!action.Enabled) continue;
            if (!MatchesMask(path, NormalisedPath(action.PathInfo))) continue;
            if (RunAction(action, request, response)) return;
        }

        // Dispatcher pass: each self-registered dispatcher whose mask matches.
        for (IWebDispatch* dispatcher : dispatchers_) {
            std::string mask = dispatcher->WebDispatchPathInfo();
            if (mask.empty() || mask.front() != '/') mask.insert(mask.begin(), '/');
            if (!MatchesMask(request.RawPathInfo, mask)) continue;
            if (dispatcher->DispatchRequest(request, response)) return;
        }

        // Default pass: the default item takes whatever is left, whatever the path.
        if (TWebActionItem* fallback = FindDefaultAction()) RunAction(*fallback, request, response);
    } catch (const std::exception& error) {
        HandleFailure(error, request, response);
    } catch (...) {
        const std::runtime_error unknown("Unknown failure");
        HandleFailure(unknown, request, response);
    }
}

TAdmission TWebModule::Admit(TWebRequest& request, TWebResponse& response) {
    try {
        const std::string_view path = NormalisedPath(request.RawPathInfo);
        for (auto& action : Actions) {
            if (!action.Enabled) continue;
            if (!MatchesMask(path, NormalisedPath(action.PathInfo))) continue;
            if (!action.OnAdmit) return TAdmission::ReadBody;
            if (const std::optional<TAdmission> admission = action.OnAdmit(request, response)) return *admission;
        }
        for (IWebDispatch* dispatcher : dispatchers_) {
            std::string mask = dispatcher->WebDispatchPathInfo();
            if (mask.empty() || mask.front() != '/') mask.insert(mask.begin(), '/');
            if (!MatchesMask(request.RawPathInfo, mask)) continue;
            return dispatcher->Admit(request, response);
        }
        if (TWebActionItem* fallback = FindDefaultAction(); fallback != nullptr && fallback->OnAdmit) {
            if (const std::optional<TAdmission> admission = fallback->OnAdmit(request, response)) return *admission;
        }
        return TAdmission::ReadBody;
    } catch (const std::exception& error) {
        HandleFailure(error, request, response);
    } catch (...) {
        const std::runtime_error unknown("Unknown failure");
        HandleFailure(unknown, request, response);
    }
    return TAdmission::Refuse;
}

void TWebModule::HandleFailure(const std::exception& error, TWebRequest& request, TWebResponse& response) {
    try {
        HandleException(error, request, response);
    } catch (...) {
        // The failure page itself failed (e.g. out of memory): send what we have as a bare 500.
        if (!response.Sent()) {
            response.StatusCode = 500;
            response.SendResponse();
        }
    }
}

void TWebModule::HandleException(const std::exception& error, TWebRequest& request, TWebResponse& response) {
    // Message and path come from outside (the path always, the message often), so both are
    // escaped before they go into the HTML page.
    response.Content = "<html><body><h1>Internal Application Error</h1><p>" + HtmlEscape(error.what()) +
                       "</p><hr width=\"100%\"><i>" + HtmlEscape(request.RawPathInfo) + "</i></body></html>";
    response.ContentStream = nullptr; // the page replaces a body already set, streamed or not
    response.ContentStreamLength = 0;
    if (!response.Sent()) {
        response.StatusCode = 500;
        response.ContentType = "text/html; charset=utf-8";
        response.SendResponse();
    }
}

namespace {
Metrics::TCounter RefusedRequests("quarnhub_requests_refused_total",
                                  "Requests refused because every web module instance was busy.");
} // namespace

// --- TWebRequestHandler --------------------------------------------------------------------

TWebRequestHandler::~TWebRequestHandler() = default;

std::unique_ptr<TWebModule> TWebRequestHandler::TakeModule() {
    TWebModuleClass factory;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (active_ >= MaxConnections) {
            RefusedRequests.Inc();
            throw EWebTooManyConnections("Maximum number of concurrent connections exceeded. Please try again later.");
        }
        if (!idle_.empty()) {
            std::unique_ptr<TWebModule> module = std::move(idle_.front());
            idle_.erase(idle_.begin());
            ++active_;
            return module;
        }
        if (!WebModuleClass) throw std::logic_error("No web module class set for the web request handler");
        factory = WebModuleClass;
        ++active_; // the slot is held while the new instance is built outside the lock
    }
    try {
        std::unique_ptr<TWebModule> module = factory();
        if (!module) throw std::runtime_error("The web module class created no instance");
        std::lock_guard<std::mutex> guard(lock_);
        ++created_;
        return module;
    } catch (...) {
        std::lock_guard<std::mutex> guard(lock_);
        --active_;
        throw;
    }
}

void TWebRequestHandler::ReturnModule(std::unique_ptr<TWebModule> module) {
    std::unique_ptr<TWebModule> discard;
    {
        std::lock_guard<std::mutex> guard(lock_);
        --active_;
        if (CacheConnections) {
            idle_.push_back(std::move(module));
        } else {
            discard = std::move(module);
        }
    }
    // An instance not kept is destroyed outside the lock.
}

void TWebRequestHandler::HandleRequest(TWebRequest& request, TWebResponse& response) {
    std::unique_ptr<TWebModule> module = TakeModule();
    try {
        module->DispatchRequest(request, response);
    } catch (...) {
        ReturnModule(std::move(module));
        throw;
    }
    ReturnModule(std::move(module));
    if (!response.Sent()) response.SendResponse();
}

TAdmission TWebRequestHandler::Admit(TWebRequest& request, TWebResponse& response) {
    std::unique_ptr<TWebModule> module;
    try {
        module = TakeModule();
    } catch (const std::exception& error) {
        response = TWebResponse();
        response.StatusCode = 500;
        response.Content = HtmlEscape(error.what());
        return TAdmission::Refuse;
    }
    const TAdmission admission = module->Admit(request, response);
    ReturnModule(std::move(module));
    return admission;
}

std::size_t TWebRequestHandler::ActiveCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return active_;
}

std::size_t TWebRequestHandler::InactiveCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return idle_.size();
}

std::size_t TWebRequestHandler::CreatedCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return created_;
}

void TWebRequestHandler::FreeModules() {
    std::vector<std::unique_ptr<TWebModule>> freed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        freed.swap(idle_);
    }
    // Destroyed here, outside the lock, in the order they were returned.
}

TWebRequestHandler& WebRequestHandler() {
    static TWebRequestHandler handler;
    return handler;
}

} // namespace Web
