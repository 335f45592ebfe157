// AdminUnit: the admin listener, apart from the public port: liveness, readiness and the
// metrics in the Prometheus text format, without authentication.
//
//   GET /live     200 "live" while the process serves
//   GET /ready    200 "ready" when the settings are loaded and the licence database opens and
//                 holds the tables and the view the server methods read (checked at most once a
//                 second), else 503 with the reason as text ("database has no licence tables"
//                 for an empty file, as a misspelt DataBaseName makes). 503 from the moment a
//                 stop begins. Another program's lock on the file is waited for only briefly;
//                 it makes the service unready once it has lasted as long as calls wait for it
//                 (FireDAC::kDefaultBusyTimeout), since until then calls still succeed.
//   GET /metrics  the metrics (Metrics.h), "text/plain; version=0.0.4; charset=utf-8"
//   anything else 404
//
// TAdminServer is opened and closed on the service thread (like the public server); requests
// run on the admin server's own connection threads and are not counted in the metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "HttpServer.h"

namespace AdminUnit {

// The readiness check as /ready answers it: "" when ready, else the reason.
std::string CheckReady();
// A stop has begun: /ready answers 503 "the service is stopping" from now on (until the
// admin listener is opened again). Any thread.
void BeginStop() noexcept;

// Answers one admin request (the admin server's handler).
void HandleAdminRequest(Web::TWebRequest& request, Web::TWebResponse& response);

class TAdminServer {
public:
    TAdminServer();
    ~TAdminServer();
    // Listens on address (empty: 127.0.0.1) and port; throws Web::EIdSocketError.
    void Open(const std::string& address, std::uint16_t port);
    void Close();
    // "admin on 127.0.0.1:9090", or "" when closed.
    std::string StatusDetail() const;
    // Whether its listening thread still takes work (HttpServer.h); true when closed.
    bool Responsive(std::chrono::milliseconds timeout) const;

private:
    std::unique_ptr<Web::TIdHTTPWebBrokerBridge> server_;
};

} // namespace AdminUnit
