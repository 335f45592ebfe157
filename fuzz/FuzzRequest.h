// The request form the REST and tunnel fuzz targets read from their input, as close to the
// wire as the dispatcher sees it: a first line "METHOD path[?query]", then "Name: value" lines,
// an empty line, the body (lines end with LF; a CR before it is kept).
#pragma once

#include "Web.h"

#include <string>
#include <string_view>

namespace FuzzRequest {

inline Web::TWebRequest Parse(std::string_view text) {
    Web::TWebRequest request;
    auto line = [&] {
        const std::size_t end = text.find('\n');
        const std::string_view got = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        return got;
    };
    const std::string_view first = line();
    const std::size_t blank = first.find(' ');
    request.Method = std::string(first.substr(0, blank));
    const std::string_view target = blank == std::string_view::npos ? std::string_view{} : first.substr(blank + 1);
    const std::size_t question = target.find('?');
    request.RawPathInfo = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.Query = std::string(target.substr(question + 1));
    for (std::string_view header = line(); !header.empty(); header = line()) {
        const std::size_t colon = header.find(':');
        std::string_view value = colon == std::string_view::npos ? std::string_view{} : header.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.Headers.emplace_back(std::string(header.substr(0, colon)), std::string(value));
    }
    request.Content = std::string(text);
    return request;
}

// The whole body of a response, the streamed part included (read as the connection does).
inline std::string Body(Web::TWebResponse& response) {
    std::string body = response.Content;
    if (!response.ContentStream) return body;
    std::string piece(64 * 1024, '\0');
    for (std::uint64_t left = response.ContentStreamLength; left > 0;) {
        const std::size_t got = response.ContentStream(piece.data(), std::min<std::uint64_t>(piece.size(), left));
        if (got == 0) break;
        body.append(piece, 0, got);
        left -= got;
    }
    return body;
}

} // namespace FuzzRequest
