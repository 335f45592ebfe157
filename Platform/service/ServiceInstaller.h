// ServiceInstaller: registering and removing a service as a systemd unit.
//
// Contract
// - Install writes <UnitDir>/<Name>.service (Type=notify, ExecStart = the program path without
//   arguments, WantedBy=multi-user.target, User= and Group= the registration's user with
//   UMask=0027, made first as a system user and group with the state folder as home when the
//   system has none of that name, in a sandbox: the system read-only but for the state, log
//   and writable folders of the registration, no capabilities, a system-call filter; see
//   kSandbox) and, for every credential of the
//   service's registration, a root-only file (mode 0600, folder 0700)
//   <CredStoreDir>/<Name>.<credential> named by LoadCredential=; then reloads systemd (when it
//   runs) and enables the unit. Uninstall disables the unit and removes the unit and
//   credential files.
// - Both return an exit code: 0 with a success line on `out` unless silent, 1 with one
//   failure line on `err` (failures are shown even when silent). They never throw.
// - Folders and the systemctl program come from TInstallEnvironment, by default
//   /etc/systemd/system, /etc/credstore, "systemctl" and "useradd"; the environment variables
//   QUARN_SYSTEMD_UNIT_DIR, QUARN_CREDSTORE_DIR, QUARN_SYSTEMCTL and QUARN_USERADD replace them.
// - Called on the main thread; systemctl runs as a child with the default signal mask.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

namespace SvcMgr {

class TService;

struct TInstallEnvironment {
    std::filesystem::path UnitDir = "/etc/systemd/system";
    std::filesystem::path CredStoreDir = "/etc/credstore";
    std::string Systemctl = "systemctl";
    std::string Useradd = "useradd";
    std::string ProgramPath;    // empty: not determinable (install fails)
    bool ReloadSystemd = false; // run "systemctl daemon-reload" (when systemd runs)

    static TInstallEnvironment FromEnvironment();
};

// ExecStart= form of a program path: quoted when it holds a blank (or a quote or backslash),
// "%" and "$" doubled so systemd takes them literally.
std::string ExecStartQuote(std::string_view path);

std::filesystem::path UnitFilePath(const TService& service, const TInstallEnvironment& environment);
std::filesystem::path CredentialFilePath(const TService& service, std::string_view credential,
                                         const TInstallEnvironment& environment);
// The unit file's text; throws std::invalid_argument for values a unit file cannot hold.
std::string UnitFileText(const TService& service, const TInstallEnvironment& environment);

int InstallService(const TService& service, const TInstallEnvironment& environment, bool silent, std::ostream& out,
                   std::ostream& err);
int UninstallService(const TService& service, const TInstallEnvironment& environment, bool silent, std::ostream& out,
                     std::ostream& err);

} // namespace SvcMgr
