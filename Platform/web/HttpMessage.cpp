#include "HttpMessage.h"

#include "Text.h"

namespace Web {

namespace http = boost::beast::http;

// Header field values and the reason phrase may not carry line breaks or other controls:
// they would end the field early and let the rest pose as another header.
std::string FieldSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F)
            out.push_back(c);
        else if (c == '\t')
            out.push_back(c);
    }
    return out;
}

TWebRequest ToWebRequest(http::request<http::string_body>&& message) {
    TWebRequest request = ToWebRequestHead(message);
    request.Content = std::move(message.body());
    return request;
}

bool WellFormedHead(const http::request<http::string_body>& message, std::string_view rawHead) {
    // Folding: a line of the header block that begins with a blank continues the one above.
    const std::size_t end = rawHead.find("\r\n\r\n");
    const std::string_view block = rawHead.substr(0, end);
    for (std::size_t at = block.find("\r\n"); at != std::string_view::npos; at = block.find("\r\n", at + 2)) {
        if (at + 2 < block.size() && (block[at + 2] == ' ' || block[at + 2] == '\t')) return false;
    }
    const std::size_t hosts = message.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && message.version() >= 11)) return false;
    std::size_t codings = 0;
    const auto [first, last] = message.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        std::string_view rest = field->value();
        while (true) {
            const std::size_t comma = rest.find(',');
            std::string_view coding = rest.substr(0, comma);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (!coding.empty()) {
                if (!Text::SameText(coding, "chunked")) return false;
                ++codings;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return codings <= 1;
}

TWebRequest ToWebRequestHead(const http::request<http::string_body>& message) {
    TWebRequest request;
    request.Method = std::string(message.method_string());
    std::string_view target = message.target();
    // HTTP/1.1 servers accept the absolute form ("http://host/path?query") too: its path and
    // query are those of the request; the host part is not used.
    if (const auto scheme = target.find("://");
        scheme != std::string_view::npos && target.find_first_of("/?") > scheme &&
        (Text::SameText(target.substr(0, scheme), "http") || Text::SameText(target.substr(0, scheme), "https"))) {
        target.remove_prefix(scheme + 3);
        const auto path = target.find_first_of("/?");
        target.remove_prefix(path == std::string_view::npos ? target.size() : path);
    }
    const auto question = target.find('?');
    request.RawPathInfo =
        target.empty() || target.front() == '?' ? std::string("/") : std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.Query = std::string(target.substr(question + 1));
    for (const auto& field : message) {
        request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return request;
}

http::response<http::string_body> ToHttpResponse(TWebResponse&& response, unsigned requestVersion, bool head) {
    http::response<http::string_body> reply;
    reply.version(requestVersion == 10 ? 10 : 11);
    const int status = response.StatusCode;
    reply.result(status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u);
    if (!response.ReasonString.empty()) reply.reason(FieldSafe(response.ReasonString));
    reply.set(http::field::content_type,
              response.ContentType.empty() ? std::string(kDefaultContentType) : FieldSafe(response.ContentType));
    for (const auto& [name, value] : response.CustomHeaders) {
        const std::string safeName = FieldSafe(name);
        if (safeName.empty() || safeName.find(':') != std::string::npos) continue;
        if (Text::SameText(safeName, "Content-Length") || Text::SameText(safeName, "Connection")) continue;
        reply.insert(safeName, FieldSafe(value));
    }
    reply.keep_alive(false);
    reply.content_length(response.Content.size());
    if (!head) reply.body() = std::move(response.Content);
    return reply;
}

} // namespace Web
