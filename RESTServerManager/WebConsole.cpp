#include "WebConsole.h"

#include "ConsoleFiles.h"
#include "Text.h"

#include <optional>

namespace WebConsole {

namespace {

// Only this origin: scripts, styles and data calls come from the service itself; images may
// also be blob: URLs (product logos decoded in the page). No plugins, no framing.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
    "form-action 'none'; base-uri 'none'; frame-ancestors 'none'";

void SecurityHeaders(Web::TWebResponse& response) {
    response.SetCustomHeader("Content-Security-Policy", std::string(kPolicy));
    response.SetCustomHeader("X-Content-Type-Options", "nosniff");
    response.SetCustomHeader("X-Frame-Options", "DENY");
    response.SetCustomHeader("Referrer-Policy", "no-referrer");
    response.SetCustomHeader("Cross-Origin-Opener-Policy", "same-origin");
}

void Plain(Web::TWebResponse& response, int status, std::string text) {
    response.StatusCode = status;
    response.ContentType = "text/plain; charset=utf-8";
    response.Content = std::move(text);
    response.SetCustomHeader("Cache-Control", "no-store");
}

bool MatchesETag(std::string_view header, std::string_view etag) {
    // A list of tags, possibly weak ones (W/"..."), or "*".
    std::size_t start = 0;
    while (start <= header.size()) {
        const std::size_t comma = header.find(',', start);
        std::string_view tag =
            Text::Trim(header.substr(start, comma == std::string_view::npos ? header.npos : comma - start));
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == "*" || tag == etag) return true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}

} // namespace

bool AcceptsGzip(std::string_view header) {
    // Codings with optional weights: "gzip", "x-gzip" or "*" (which stands for any coding not
    // named), refused only by a weight of zero ("gzip;q=0"). A named gzip decides over "*".
    std::optional<bool> named, any;
    std::size_t start = 0;
    while (start <= header.size()) {
        const std::size_t comma = header.find(',', start);
        const std::string_view item =
            header.substr(start, comma == std::string_view::npos ? header.npos : comma - start);
        const std::size_t semicolon = item.find(';');
        const std::string_view coding = Text::Trim(item.substr(0, semicolon));
        bool accepted = true;
        if (semicolon != std::string_view::npos) {
            const std::string_view parameter = Text::Trim(item.substr(semicolon + 1));
            if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=')
                accepted = parameter.substr(2).find_first_not_of("0.") != std::string_view::npos;
        }
        if (Text::SameText(coding, "gzip") || Text::SameText(coding, "x-gzip"))
            named = accepted;
        else if (coding == "*")
            any = accepted;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return named.value_or(any.value_or(false));
}

std::string ActionMask(std::string_view pathInfo) { return "/" + std::string(pathInfo) + "console*"; }

bool Owns(std::string_view pathInfo, std::string_view path) {
    const std::size_t prefix = 1 + pathInfo.size() + 7; // "/" context "console"
    return path.size() >= prefix && (path.size() == prefix || path[prefix] == '/');
}

bool Serve(std::string_view pathInfo, Web::TWebRequest& request, Web::TWebResponse& response) {
    const std::string_view path = request.RawPathInfo;
    if (!Owns(pathInfo, path)) return false;
    const std::string_view rest = path.substr(1 + pathInfo.size() + 7);

    SecurityHeaders(response);
    const bool head = request.Method == "HEAD";
    if (request.Method != "GET" && !head) {
        Plain(response, 405, "Method not allowed\n");
        response.SetCustomHeader("Allow", "GET, HEAD");
        return true;
    }
    if (rest.empty()) {
        response.StatusCode = 301;
        response.SetCustomHeader("Location", std::string(path) + "/");
        response.Content.clear();
        return true;
    }

    std::string_view name = rest.substr(1);
    if (name.empty()) name = "index.html";
    for (const ConsoleFiles::TFile& file : ConsoleFiles::Files()) {
        if (file.Name != name) continue;
        // The gzip form to a browser that takes it; caches keep the two forms apart (Vary), each
        // with its own entity tag.
        const bool gzip = !file.Gzip.empty() && AcceptsGzip(request.GetFieldByName("Accept-Encoding"));
        const std::string_view etag = gzip ? file.GzipETag : file.ETag;
        response.SetCustomHeader("Cache-Control", "no-cache");
        response.SetCustomHeader("ETag", std::string(etag));
        if (!file.Gzip.empty()) response.SetCustomHeader("Vary", "Accept-Encoding");
        response.ContentType = std::string(file.ContentType);
        if (MatchesETag(request.GetFieldByName("If-None-Match"), etag)) {
            response.StatusCode = 304;
            return true;
        }
        response.StatusCode = 200;
        if (gzip) response.SetCustomHeader("Content-Encoding", "gzip");
        response.Content = std::string(gzip ? file.Gzip : file.Bytes);
        return true;
    }
    Plain(response, 404, "Not found\n");
    return true;
}

} // namespace WebConsole
