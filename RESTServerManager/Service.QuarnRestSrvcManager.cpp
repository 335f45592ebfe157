#include "Service.QuarnRestSrvcManager.h"

#include <atomic>
#include <thread>

#include "ChangeHistory.h"
#include "DSSession.h"
#include "EventMethods.h"
#include "Events.h"
#include "LoggerProConfig.h"
#include "Tls.h"
#include "Metrics.h"
#include "ServerMethodsUnit1.h"
#include "SyncState.h"
#include "System.h"
#include "Utils.LicManSettings.h"

namespace Service::QuarnRestSrvcManager {

namespace {

constexpr const char* kTag = "TQuarnRestSrvcManager";

// When the certificate of the HTTPS listener expires, in seconds since the Unix epoch, set at
// start and at each reload; left out of the metrics (-1) without HTTPS.
std::atomic<std::int64_t> g_certificateExpiry{-1};
Metrics::TSampled CertificateExpiry("quarnhub_tls_certificate_expiry_timestamp_seconds",
                                    "When the HTTPS listener's certificate expires, in seconds since the Unix epoch.",
                                    Metrics::TKind::Gauge,
                                    [] { return static_cast<double>(g_certificateExpiry.load()); });

void NoteCertificate(const Web::Tls::TServerContext& tls) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(tls.NotAfter().time_since_epoch()).count();
    g_certificateExpiry.store(seconds > 0 ? static_cast<std::int64_t>(seconds) : -1);
}

std::uint16_t LowBits(std::int32_t port) {
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xFFFFu);
}

void LogLine(LoggerPro::TLogType type, const std::string& message) noexcept {
    try {
        LoggerProConfig::Log()->Log(type, message, kTag);
    } catch (...) {
        // The journal line is written by the caller; the log file is a courtesy.
    }
}

std::string BindingsText(const Web::TIdHTTPWebBrokerBridge& server) {
    std::string text;
    for (const Web::TIdSocketHandle& binding : server.ListeningBindings()) {
        const std::string host = binding.IP.empty() ? (binding.IPVersion == 6 ? "::" : "0.0.0.0") : binding.IP;
        if (!text.empty()) text += ", ";
        text += (binding.IPVersion == 6 ? "[" + host + "]" : host) + ":" + std::to_string(binding.Port);
    }
    return text;
}

} // namespace

TQuarnRestSrvcManager* QuarnRestSrvcManager = nullptr;

void ServiceController(std::uint32_t CtrlCode) {
    if (QuarnRestSrvcManager != nullptr) QuarnRestSrvcManager->Controller(CtrlCode);
}

TQuarnRestSrvcManager::TQuarnRestSrvcManager(Web::THttpServerOptions serverOptions)
    : SvcMgr::TService("QuarnRestSrvcManager", "Quarnhub Manager"), serverOptions_(std::move(serverOptions)) {
    // systemd registration: the service's own user, log files under /var/log/MQ2V, the maker's
    // folder /var/lib/MQ2V, and the settings key as a credential (never stored in the unit itself).
    Registration.User = "quarnhub";
    Registration.LogsDirectory = "MQ2V";
    Registration.StateDirectory = "MQ2V";
    // Room for many connections (each holds a descriptor); the service raises its soft limit
    // to this and keeps its connections below it.
    Registration.LimitNOFILE = 65536;
    Registration.WritablePaths = {"/var/backups/quarnhub"}; // the scheduled backups' folder the settings suggest
    Registration.Credentials.push_back(
        {"settings-key", [] { return Utils::LicManSettings::SettingsKey(); },
         "no settings key to install: set QUARN_SETTINGS_KEY to the key the settings file's ServerPassword is "
         "encrypted under"});

    OnCreate = [this](SvcMgr::TService& sender) { ServiceCreate(sender); };
    OnStart = [this](SvcMgr::TService& sender, bool& started) { ServiceStart(sender, started); };
    OnExecute = [this](SvcMgr::TService& sender) { ServiceExecute(sender); };
    OnStop = [this](SvcMgr::TService& sender, bool& stopped) { ServiceStop(sender, stopped); };
    OnParamChange = [this](SvcMgr::TService& sender) { ServiceParamChange(sender); };
    QuarnRestSrvcManager = this;
}

TQuarnRestSrvcManager::~TQuarnRestSrvcManager() {
    if (QuarnRestSrvcManager == this) QuarnRestSrvcManager = nullptr;
    FTlsServer.reset(); // each deactivates its server when it is still active
    FServer.reset();
}

SvcMgr::TServiceController TQuarnRestSrvcManager::GetServiceController() { return ServiceController; }

std::string TQuarnRestSrvcManager::StatusDetail() const {
    if (!FServer) return {};
    std::string text;
    if (const std::string plain = BindingsText(*FServer); !plain.empty()) text = "listening on " + plain;
    // The HTTPS server is made and dropped on the service thread only, which reports.
    if (FTlsServer) {
        if (const std::string secure = BindingsText(*FTlsServer); !secure.empty())
            text += (text.empty() ? "" : "; ") + std::string("HTTPS on ") + secure;
    }
    if (const std::string admin = FAdmin.StatusDetail(); !admin.empty()) text += "; " + admin;
    return text;
}

std::string TQuarnRestSrvcManager::Stalled(std::chrono::milliseconds limit) const {
    // FServer lives as long as the service object; FTlsServer is looked at while it is open
    // only (it is made before and dropped after the watchdog's running states).
    if (FServer && !FServer->Responsive(limit)) return "the HTTP accept loop";
    if (FTlsServer && !FTlsServer->Responsive(limit)) return "the HTTPS accept loop";
    {
        std::lock_guard<std::mutex> guard(watchLock_);
        if (!FAdmin.Responsive(limit)) return "the admin accept loop";
    }
    try {
        if (LoggerProConfig::Log()->Stalled(limit)) return "the log writer";
    } catch (const std::exception&) {
        return "the log writer";
    }
    return {};
}

void TQuarnRestSrvcManager::ServiceCreate(SvcMgr::TService& Sender) {
    // One bound for the bodies of both listeners (the HTTPS server's options are a copy).
    serverOptions_.BodyBudget = std::make_shared<Web::TByteBudget>(
        static_cast<std::uint64_t>(Utils::LicManSettings::MaxBodiesInFlightMB) * 1024 * 1024);
    Datasnap::TDSSessionManager::GetInstance().SetLifetime(
        std::chrono::hours(Utils::LicManSettings::SessionLifetimeHours));
    // Connections in total stay below the descriptor limit (raised to its hard limit), with
    // room for the database, the logs and the listeners.
    const std::size_t descriptors = System::RaiseDescriptorLimit();
    const std::size_t total =
        descriptors == 0 ? Web::DefaultConnectionsInTotal : std::max<std::size_t>(descriptors * 7 / 8, 16);
    serverOptions_.Caps = std::make_shared<Web::TConnectionCaps>(
        static_cast<std::size_t>(Utils::LicManSettings::MaxConnectionsPerAddress), total);
    serverOptions_.HeadDeadline = std::chrono::seconds(Utils::LicManSettings::RequestHeadSeconds);
    FServer = std::make_unique<Web::TIdHTTPWebBrokerBridge>(serverOptions_);
}

void TQuarnRestSrvcManager::ServiceStart(SvcMgr::TService& Sender, bool& Started) {
    using namespace Utils::LicManSettings;
    if (FServer->Active()) return;
    // Before any call opens the files: what a crash left that SQLite no longer needs.
    for (const std::string& file : ChangeHistory::RemoveStaleJournals(DataBaseName))
        LogLine(LoggerPro::TLogType::Warning, "Removed " + file + ", left by a crash and no longer needed by SQLite");
    // So are the temporary copies of a GET /backup a crash cut off (none can be streaming yet).
    Backup::RemoveInterruptedArchives(DataBaseName);
    // This run's epoch of writes (GetSyncState), before any call reads the files.
    SyncState::BeginEpoch(DataBaseName);
    if (HttpsPort == 0) {
        // Plain HTTP alone, as ever.
        if (!PlainHttp)
            throw std::runtime_error("PlainHttp=0 needs HTTPS: set HttpsPort, CertificateFile and PrivateKeyFile");
        FServer->Bindings().Clear();
        FServer->DefaultPort = LowBits(Port);
        FServer->SetActive(true);
        StartOperations();
        return;
    }
    if (FTlsServer && FTlsServer->Active()) return;
    try {
        tls_ = Web::Tls::TServerContext::Load({CertificateFile, PrivateKeyFile});
    } catch (const Web::Tls::ETlsError& error) {
        LogLine(LoggerPro::TLogType::Error, std::string("HTTPS cannot start: ") + error.what());
        throw;
    }
    NoteCertificate(*tls_);
    for (const std::string& warning : tls_->Warnings()) {
        SvcMgr::WriteInfo(Name, "warning: " + warning);
        LogLine(LoggerPro::TLogType::Warning, warning);
    }
    Web::THttpServerOptions options = serverOptions_;
    options.Tls = tls_;
    if (StrictTransportSecuritySeconds > 0)
        options.EveryReplyHeader = {"Strict-Transport-Security",
                                    "max-age=" + std::to_string(StrictTransportSecuritySeconds)};
    // A TLS handshake keeps a connection longer before it is accepted again, so a burst of new
    // connections overflows a queue of 15 and the overflow waits a second for the client's SYN
    // to be sent again; the HTTPS port, which no original client uses, queues more.
    options.ListenBacklog = 128;
    // Kept connections on the HTTPS port only: a handshake per call would cost more than the
    // call. The plain port closes after every reply, as the original protocol has it.
    options.MaxRequestsPerConnection = static_cast<std::size_t>(KeepAliveRequests);
    options.KeepAliveIdle = std::chrono::seconds(KeepAliveSeconds);
    FTlsServer = std::make_unique<Web::TIdHTTPWebBrokerBridge>(std::move(options));
    FTlsServer->DefaultPort = LowBits(HttpsPort);
    if (PlainHttp) {
        FServer->Bindings().Clear();
        FServer->DefaultPort = LowBits(Port);
        FServer->SetActive(true);
    }
    try {
        FTlsServer->SetActive(true);
    } catch (...) {
        FServer->SetActive(false); // the service starts whole or not at all
        throw;
    }
    StartOperations();
}

// The admin listener and the scheduled backups, when the settings ask for them. A failure
// (the admin port in use) closes the public listener again, so the start fails as a whole.
void TQuarnRestSrvcManager::StartOperations() {
    using namespace Utils::LicManSettings;
    std::vector<std::string> operations{"Backup"};
    for (const Datasnap::TDSMethod& method : ServerMethodsUnit1::TServerMethods1Class()->Methods)
        operations.push_back(method.Name);
    for (const Datasnap::TDSMethod& method : EventMethods::TEventMethodsClass()->Methods)
        operations.push_back(method.Name);
    Metrics::RegisterOperations(operations);
    try {
        if (AdminPort > 0) FAdmin.Open(AdminAddress, static_cast<std::uint16_t>(AdminPort & 0xFFFF));
    } catch (...) {
        StopServers();
        throw;
    }
    if (!BackupFolder.empty())
        FBackups = std::make_unique<Backup::TBackupSchedule>(DataBaseName, BackupFolder,
                                                             std::chrono::minutes(BackupIntervalMinutes), BackupKeep);
    FEvents = std::make_unique<Webhooks::TDelivery>(DataBaseName, Webhooks::ConfiguredTiming(),
                                                    Events::ExpiryThresholds(EventExpiryDays), EventOutboxMaxEntries,
                                                    WebhookPlainHttp);
}

void TQuarnRestSrvcManager::ServiceExecute(SvcMgr::TService& Sender) {
    while (!ServiceThread()->Terminated()) {
        std::this_thread::sleep_for(ExecuteInterval);
        ServiceThread()->ProcessRequests(false);
    }
}

void TQuarnRestSrvcManager::ServiceStop(SvcMgr::TService& Sender, bool& Stopped) {
    AdminUnit::BeginStop(); // unready before new connections are refused
    if (Datasnap::TDSSessionManager* sessions = Datasnap::TDSSessionManager::Instance())
        sessions->TerminateAllSessions();
    StopServers();
    {
        std::lock_guard<std::mutex> guard(watchLock_);
        FAdmin.Close();
    }
    FBackups.reset();
    FEvents.reset();
    ServiceThread()->Terminate();
}

void TQuarnRestSrvcManager::StopServers() {
    FServer->SetActive(false);
    FServer->Bindings().Clear();
    if (FTlsServer) FTlsServer->SetActive(false);
}

void TQuarnRestSrvcManager::ServiceParamChange(SvcMgr::TService& Sender) {
    if (!tls_) return; // nothing to reload without HTTPS
    const Web::Tls::TTlsFiles& files = tls_->Files();
    try {
        tls_->Reload();
    } catch (const Web::Tls::ETlsError& error) {
        const std::string message =
            std::string("The certificate was not reloaded; the one in use stays: ") + error.what();
        LogMessage(message);
        LogLine(LoggerPro::TLogType::Error, message);
        return;
    }
    NoteCertificate(*tls_);
    const std::string done = "Certificate reloaded from " + files.CertificateFile + " and " + files.PrivateKeyFile;
    SvcMgr::WriteInfo(Name, done);
    LogLine(LoggerPro::TLogType::Info, done);
    for (const std::string& warning : tls_->Warnings()) {
        SvcMgr::WriteInfo(Name, "warning: " + warning);
        LogLine(LoggerPro::TLogType::Warning, warning);
    }
}

} // namespace Service::QuarnRestSrvcManager
