// Service.QuarnRestSrvcManager: the service object of the program. It owns the HTTP server,
// opens it on the configured port when the service starts and closes it when it stops.
// With HttpsPort set it also owns the HTTPS server (FTlsServer): the certificate pair is
// loaded and checked at start (a failure stops the start, like a port in use), both servers
// open and close together, PlainHttp=0 leaves the plain one closed, and a parameter change
// (SIGHUP) reloads the pair, keeping the one in use when the new one fails.
//
// Exactly one instance per process, owned by the service application. Its handlers run on
// the service thread; the controller may be called from any thread and only queues the code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "AdminUnit.h"
#include "Backup.h"
#include "HttpServer.h"
#include "SvcMgr.h"
#include "Webhooks.h"

namespace Service::QuarnRestSrvcManager {

class TQuarnRestSrvcManager : public SvcMgr::TService {
public:
    // The service definition: name, display name, registration and handler bindings.
    // serverOptions configure FServer (tests shorten its deadlines).
    explicit TQuarnRestSrvcManager(Web::THttpServerOptions serverOptions = {});
    ~TQuarnRestSrvcManager() override;

    SvcMgr::TServiceController GetServiceController() override;
    // Where the server listens, e.g. "listening on 0.0.0.0:8080, [::]:8080"; empty when closed.
    std::string StatusDetail() const override;
    // The watchdog's question: the listening threads of the open servers and the log writer.
    std::string Stalled(std::chrono::milliseconds limit) const override;

    void ServiceCreate(SvcMgr::TService& Sender);
    void ServiceStart(SvcMgr::TService& Sender, bool& Started);
    void ServiceExecute(SvcMgr::TService& Sender);
    void ServiceStop(SvcMgr::TService& Sender, bool& Stopped);
    void ServiceParamChange(SvcMgr::TService& Sender);

    // The pause of the working loop between two looks at the control requests.
    std::chrono::milliseconds ExecuteInterval{1000};

    Web::TIdHTTPWebBrokerBridge* Server() const { return FServer.get(); }
    // The HTTPS server while the service runs with HttpsPort set, else nullptr.
    Web::TIdHTTPWebBrokerBridge* TlsServer() const { return FTlsServer.get(); }

private:
    void StopServers();
    void StartOperations();
    Web::THttpServerOptions serverOptions_;
    std::unique_ptr<Web::TIdHTTPWebBrokerBridge> FServer;
    std::shared_ptr<Web::Tls::TServerContext> tls_;
    std::unique_ptr<Web::TIdHTTPWebBrokerBridge> FTlsServer;
    AdminUnit::TAdminServer FAdmin;                    // open when AdminPort is set
    std::unique_ptr<Backup::TBackupSchedule> FBackups; // when BackupFolder is set
    mutable std::mutex watchLock_;                     // between Stalled (watchdog thread) and closing FAdmin
    std::unique_ptr<Webhooks::TDelivery> FEvents;      // the events' delivery and expiry scans
};

// The service object while it exists, for the control handler.
extern TQuarnRestSrvcManager* QuarnRestSrvcManager;

// The control handler: hands the code to the service object, which queues it.
void ServiceController(std::uint32_t CtrlCode);

} // namespace Service::QuarnRestSrvcManager
