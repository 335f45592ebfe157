// WebConsole: serves the browser console's files at "/<context>console/" (the web module's
// action item "ConsoleAction"). The console itself talks to the service through the public
// REST interface only; this unit hands out its files and nothing else.
//
// Any thread may call Serve; it touches only the request, the response and read-only data.
#pragma once

#include "Web.h"

#include <string>
#include <string_view>

namespace WebConsole {

// The mask of the action item for a context path ("ds_manager/" gives "/ds_manager/console*").
std::string ActionMask(std::string_view pathInfo);

// Answers a request whose path matched ActionMask(pathInfo). Returns false, leaving the
// response untouched, for paths that only share the prefix ("/ds_manager/consoles"): those go
// on to the REST dispatcher as before.
// - "/<context>console" without the slash: 301 to the same path with "/".
// - "/<context>console/" is index.html; "/<context>console/<name>" a file of the console;
//   any other name 404. GET and HEAD only (others 405).
// - Every answer carries the page's security headers (Content-Security-Policy allowing only
//   its own origin and no framing, nosniff, no referrer); files are revalidated on every
//   load (Cache-Control: no-cache with an ETag; If-None-Match gives 304).
// - A file is sent in its gzip form (Content-Encoding: gzip, an ETag of its own) when the
//   request's Accept-Encoding takes gzip (AcceptsGzip); every file that has a gzip form says
//   Vary: Accept-Encoding.
bool Serve(std::string_view pathInfo, Web::TWebRequest& request, Web::TWebResponse& response);
// Whether an Accept-Encoding header's value takes gzip ("gzip", "x-gzip" or "*", not weighted 0).
bool AcceptsGzip(std::string_view header);
// Whether Serve answers that path (it never reads a request's body).
bool Owns(std::string_view pathInfo, std::string_view path);

} // namespace WebConsole
