#include "Service.QuarnRestSrvcManager.h"

#include <thread>

#include "DSSession.h"
#include "Metrics.h"
#include "ServerMethodsUnit1.h"
#include "Utils.LicManSettings.h"

namespace Service::QuarnRestSrvcManager {

TQuarnRestSrvcManager* QuarnRestSrvcManager = nullptr;

void ServiceController(std::uint32_t CtrlCode) {
    if (QuarnRestSrvcManager != nullptr) QuarnRestSrvcManager->Controller(CtrlCode);
}

TQuarnRestSrvcManager::TQuarnRestSrvcManager(Web::THttpServerOptions serverOptions)
    : SvcMgr::TService("QuarnRestSrvcManager", "Quarnhub Manager"), serverOptions_(std::move(serverOptions)) {
    // systemd registration: log files under /var/log/MQ2V, the maker's folder /var/lib/MQ2V,
    // and the settings key as a credential (never stored in the unit itself).
    Registration.LogsDirectory = "MQ2V";
    Registration.StateDirectory = "MQ2V";
    Registration.Credentials.push_back(
        {"settings-key", [] { return Utils::LicManSettings::SettingsKey(); },
         "no settings key to install: set QUARN_SETTINGS_KEY to the key the settings file's ServerPassword is "
         "encrypted under"});

    OnCreate = [this](SvcMgr::TService& sender) { ServiceCreate(sender); };
    OnStart = [this](SvcMgr::TService& sender, bool& started) { ServiceStart(sender, started); };
    OnExecute = [this](SvcMgr::TService& sender) { ServiceExecute(sender); };
    OnStop = [this](SvcMgr::TService& sender, bool& stopped) { ServiceStop(sender, stopped); };
    QuarnRestSrvcManager = this;
}

TQuarnRestSrvcManager::~TQuarnRestSrvcManager() {
    if (QuarnRestSrvcManager == this) QuarnRestSrvcManager = nullptr;
    FServer.reset(); // deactivates the server when it is still active
}

SvcMgr::TServiceController TQuarnRestSrvcManager::GetServiceController() {
    return ServiceController;
}

std::string TQuarnRestSrvcManager::StatusDetail() const {
    if (!FServer) return {};
    std::string text;
    for (const Web::TIdSocketHandle& binding : FServer->ListeningBindings()) {
        const std::string host = binding.IP.empty() ? (binding.IPVersion == 6 ? "::" : "0.0.0.0") : binding.IP;
        text += text.empty() ? "listening on " : ", ";
        text += (binding.IPVersion == 6 ? "[" + host + "]" : host) + ":" + std::to_string(binding.Port);
    }
    if (const std::string admin = FAdmin.StatusDetail(); !admin.empty()) text += "; " + admin;
    return text;
}

void TQuarnRestSrvcManager::ServiceCreate(SvcMgr::TService& Sender) {
    FServer = std::make_unique<Web::TIdHTTPWebBrokerBridge>(serverOptions_);
}

void TQuarnRestSrvcManager::ServiceStart(SvcMgr::TService& Sender, bool& Started) {
    if (FServer->Active()) return;
    FServer->Bindings().Clear();
    FServer->DefaultPort = static_cast<std::uint16_t>(static_cast<std::uint32_t>(Utils::LicManSettings::Port) & 0xFFFFu);
    FServer->SetActive(true);
    StartOperations();
}

// The admin listener and the scheduled backups, when the settings ask for them. A failure
// (the admin port in use) closes the public listener again, so the start fails as a whole.
void TQuarnRestSrvcManager::StartOperations() {
    using namespace Utils::LicManSettings;
    std::vector<std::string> operations{"Backup"};
    for (const Datasnap::TDSMethod& method : ServerMethodsUnit1::TServerMethods1Class()->Methods)
        operations.push_back(method.Name);
    Metrics::RegisterOperations(operations);
    try {
        if (AdminPort > 0) FAdmin.Open(AdminAddress, static_cast<std::uint16_t>(AdminPort & 0xFFFF));
    } catch (...) {
        FServer->SetActive(false);
        throw;
    }
    if (!BackupFolder.empty())
        FBackups = std::make_unique<Backup::TBackupSchedule>(DataBaseName, BackupFolder,
                                                             std::chrono::minutes(BackupIntervalMinutes), BackupKeep);
}

void TQuarnRestSrvcManager::ServiceExecute(SvcMgr::TService& Sender) {
    while (!ServiceThread()->Terminated()) {
        std::this_thread::sleep_for(ExecuteInterval);
        ServiceThread()->ProcessRequests(false);
    }
}

void TQuarnRestSrvcManager::ServiceStop(SvcMgr::TService& Sender, bool& Stopped) {
    if (Datasnap::TDSSessionManager* sessions = Datasnap::TDSSessionManager::Instance()) sessions->TerminateAllSessions();
    FServer->SetActive(false);
    FServer->Bindings().Clear();
    FAdmin.Close();
    FBackups.reset();
    ServiceThread()->Terminate();
}

} // namespace Service::QuarnRestSrvcManager
