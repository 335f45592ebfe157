#include "ServiceInstaller.h"

#include "SvcMgr.h"

#include <systemd/sd-daemon.h>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace SvcMgr {

namespace fs = std::filesystem;

namespace {

std::system_error OsError(int error, const std::string& what) {
    return std::system_error(error, std::generic_category(), what);
}

bool HasControl(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// Writes a file under a temporary name and renames it into place, so a reader never sees a
// half-written file and a failure leaves the old file alone.
void WriteFileAtomically(const fs::path& path, std::string_view content, mode_t mode) {
    const fs::path temporary = path.string() + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) throw OsError(errno, "Cannot create " + temporary.string());
    auto fail = [&](const std::string& what) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return OsError(error, what + " " + temporary.string());
    };
    if (::fchmod(fd, mode) != 0) throw fail("Cannot set the mode of");
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw fail("Cannot write");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) throw fail("Cannot write");
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw OsError(error, "Cannot write " + temporary.string());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw OsError(error, "Cannot create " + path.string());
    }
}

void CreateFolder(const fs::path& folder, std::optional<mode_t> mode) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::system_error(ec, "Cannot create the folder " + folder.string());
    if (mode && ::chmod(folder.c_str(), *mode) != 0) throw OsError(errno, "Cannot set the mode of " + folder.string());
}

// Runs a program with the given arguments and the default signal mask (the service
// application blocks the control signals in this process); throws unless it exits with 0.
void RunProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);

    std::string command;
    for (const std::string& word : words) command += (command.empty() ? "" : " ") + word;
    if (rc != 0) throw OsError(rc, "Cannot run " + command);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw OsError(errno, "Cannot wait for " + command);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (WIFEXITED(status)) {
        throw std::runtime_error(command + " failed with exit code " + std::to_string(WEXITSTATUS(status)));
    }
    throw std::runtime_error(command + " ended abnormally");
}

void RunSystemctl(const TInstallEnvironment& environment, const std::vector<std::string>& args) {
    RunProgram(environment.Systemctl, args);
}

// The service's system user and group, made when the system has no user of that name.
void EnsureUser(const TService& service, const TInstallEnvironment& environment) {
    const std::string& user = service.Registration.User;
    if (user.empty() || ::getpwnam(user.c_str()) != nullptr) return;
    const std::string home = service.Registration.StateDirectory.empty()
                                 ? std::string("/nonexistent")
                                 : "/var/lib/" + service.Registration.StateDirectory;
    RunProgram(environment.Useradd, {"--system", "--user-group", "--home-dir", home, "--no-create-home", "--shell",
                                     "/usr/sbin/nologin", "--comment", service.DisplayName, user});
}

std::string UnitName(const TService& service) { return service.Name + ".service"; }

// The sandbox of every unit: the system read-only (but for the folders the unit names), no
// home folders, no devices, no privileges or capabilities (a port below 1024 needs
// AmbientCapabilities=CAP_NET_BIND_SERVICE in a drop-in), the system calls and socket families
// a network service uses (AF_UNIX for the notifications and the journal), nothing that changes
// the kernel, the clock or the host; /proc whole, for the process figures (/proc/stat's boot
// time). `systemd-analyze security` rates it 1.2.
constexpr const char* kSandbox = "NoNewPrivileges=yes\n"
                                 "ProtectSystem=strict\n"
                                 "ProtectHome=yes\n"
                                 "PrivateTmp=yes\n"
                                 "PrivateDevices=yes\n"
                                 "PrivateUsers=yes\n"
                                 "PrivateMounts=yes\n"
                                 "ProtectHostname=yes\n"
                                 "ProtectClock=yes\n"
                                 "ProtectKernelTunables=yes\n"
                                 "ProtectKernelModules=yes\n"
                                 "ProtectKernelLogs=yes\n"
                                 "ProtectControlGroups=yes\n"
                                 "ProtectProc=invisible\n"
                                 "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
                                 "RestrictNamespaces=yes\n"
                                 "RestrictRealtime=yes\n"
                                 "RestrictSUIDSGID=yes\n"
                                 "LockPersonality=yes\n"
                                 "MemoryDenyWriteExecute=yes\n"
                                 "RemoveIPC=yes\n"
                                 "CapabilityBoundingSet=\n"
                                 "AmbientCapabilities=\n"
                                 "DevicePolicy=closed\n"
                                 "KeyringMode=private\n"
                                 "SystemCallArchitectures=native\n"
                                 "SystemCallFilter=@system-service\n"
                                 "SystemCallFilter=~@privileged\n"
                                 "SystemCallErrorNumber=EPERM\n";

std::string Describe(const TService& service) { return service.Name + " (" + service.DisplayName + ")"; }

} // namespace

TInstallEnvironment TInstallEnvironment::FromEnvironment() {
    TInstallEnvironment environment;
    if (const char* dir = std::getenv("QUARN_SYSTEMD_UNIT_DIR"); dir != nullptr && *dir != '\0')
        environment.UnitDir = dir;
    if (const char* dir = std::getenv("QUARN_CREDSTORE_DIR"); dir != nullptr && *dir != '\0')
        environment.CredStoreDir = dir;
    if (const char* program = std::getenv("QUARN_SYSTEMCTL"); program != nullptr && *program != '\0') {
        environment.Systemctl = program;
    }
    if (const char* program = std::getenv("QUARN_USERADD"); program != nullptr && *program != '\0')
        environment.Useradd = program;
    try {
        environment.ProgramPath = SvcMgr::ProgramPath();
    } catch (...) {
        environment.ProgramPath.clear();
    }
    environment.ReloadSystemd = sd_booted() > 0;
    return environment;
}

std::string ExecStartQuote(std::string_view path) {
    bool quote = false;
    for (const char c : path) quote = quote || c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\';
    std::string out;
    if (quote) out.push_back('"');
    for (const char c : path) {
        if (c == '%') {
            out += "%%";
        } else if (c == '$') {
            out += "$$";
        } else if (quote && (c == '"' || c == '\\')) {
            out.push_back('\\');
            out.push_back(c);
        } else {
            out.push_back(c);
        }
    }
    if (quote) out.push_back('"');
    return out;
}

fs::path UnitFilePath(const TService& service, const TInstallEnvironment& environment) {
    return environment.UnitDir / UnitName(service);
}

fs::path CredentialFilePath(const TService& service, std::string_view credential,
                            const TInstallEnvironment& environment) {
    return environment.CredStoreDir / (service.Name + "." + std::string(credential));
}

std::string UnitFileText(const TService& service, const TInstallEnvironment& environment) {
    if (environment.ProgramPath.empty() || environment.ProgramPath.front() != '/') {
        throw std::invalid_argument("the program's absolute path is unknown");
    }
    if (HasControl(environment.ProgramPath)) throw std::invalid_argument("the program path holds control characters");
    if (HasControl(service.DisplayName)) throw std::invalid_argument("the display name holds control characters");

    std::string text;
    text += "[Unit]\n";
    text += "Description=" + service.DisplayName + "\n";
    text += "\n[Service]\n";
    text += "Type=notify\n";
    text += "ExecStart=" + ExecStartQuote(environment.ProgramPath) + "\n";
    // SIGHUP is the framework's parameter change; the watchdog thread feeds WatchdogSec=;
    // a failed start or a hang (exit code 1, watchdog) is started again after RestartSec=.
    text += "ExecReload=/bin/kill -HUP $MAINPID\n";
    text += "WatchdogSec=30\n";
    text += "Restart=on-failure\n";
    text += "RestartSec=5\n";
    const TServiceRegistration& registration = service.Registration;
    if (!registration.User.empty()) {
        if (HasControl(registration.User) || registration.User.find(' ') != std::string::npos)
            throw std::invalid_argument("the user name holds blanks or control characters");
        text += "User=" + registration.User + "\n";
        text += "Group=" + registration.User + "\n";
    }
    // Files the service makes are for its user (and group) alone.
    text += "UMask=0027\n";
    if (!registration.LogsDirectory.empty()) {
        text += "LogsDirectory=" + registration.LogsDirectory + "\n";
        text += "LogsDirectoryMode=0750\n";
    }
    if (!registration.StateDirectory.empty()) {
        text += "StateDirectory=" + registration.StateDirectory + "\n";
        text += "StateDirectoryMode=0750\n";
    }
    if (registration.LimitNOFILE != 0) text += "LimitNOFILE=" + std::to_string(registration.LimitNOFILE) + "\n";
    for (const std::string& path : registration.WritablePaths) {
        if (HasControl(path) || path.find(' ') != std::string::npos || path.empty() || path.front() != '/')
            throw std::invalid_argument("a writable path must be absolute, without blanks: " + path);
        text += "ReadWritePaths=-" + path + "\n";
    }
    text += kSandbox;
    for (const auto& credential : service.Registration.Credentials) {
        const std::string file = CredentialFilePath(service, credential.Name, environment).string();
        for (const char c : file) {
            if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20) {
                throw std::invalid_argument("the credential file path holds blanks or control characters: " + file);
            }
        }
        text += "LoadCredential=" + credential.Name + ":" + file + "\n";
    }
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

int InstallService(const TService& service, const TInstallEnvironment& environment, bool silent, std::ostream& out,
                   std::ostream& err) {
    const fs::path unitFile = UnitFilePath(service, environment);
    try {
        // Every value first, so a missing one changes nothing on disk.
        std::vector<std::pair<fs::path, std::string>> credentials;
        for (auto& [name, value] : service.Registration.CredentialValues())
            credentials.emplace_back(CredentialFilePath(service, name, environment), std::move(value));
        const std::string text = UnitFileText(service, environment);

        EnsureUser(service, environment);
        if (!credentials.empty()) CreateFolder(environment.CredStoreDir, mode_t{0700});
        for (const auto& [file, value] : credentials) WriteFileAtomically(file, value, 0600);
        CreateFolder(environment.UnitDir, std::nullopt);
        WriteFileAtomically(unitFile, text, 0644);

        if (environment.ReloadSystemd) RunSystemctl(environment, {"daemon-reload"});
        RunSystemctl(environment, {"--quiet", "enable", UnitName(service)});
    } catch (...) {
        err << "Cannot install the service " << Describe(service) << ": " << FailureMessage(std::current_exception())
            << '\n';
        err.flush();
        return 1;
    }
    if (!silent) out << "Service " << Describe(service) << " installed: " << unitFile.string() << '\n';
    out.flush();
    return 0;
}

int UninstallService(const TService& service, const TInstallEnvironment& environment, bool silent, std::ostream& out,
                     std::ostream& err) {
    const fs::path unitFile = UnitFilePath(service, environment);
    try {
        std::error_code ec;
        if (!fs::exists(unitFile, ec)) throw std::runtime_error("it is not installed (no " + unitFile.string() + ")");
        RunSystemctl(environment, {"--quiet", "disable", UnitName(service)});
        if (!fs::remove(unitFile, ec) && ec) throw std::system_error(ec, "Cannot remove " + unitFile.string());
        for (const auto& credential : service.Registration.Credentials) {
            const fs::path file = CredentialFilePath(service, credential.Name, environment);
            if (!fs::remove(file, ec) && ec) throw std::system_error(ec, "Cannot remove " + file.string());
        }
        if (environment.ReloadSystemd) RunSystemctl(environment, {"daemon-reload"});
    } catch (...) {
        err << "Cannot remove the service " << Describe(service) << ": " << FailureMessage(std::current_exception())
            << '\n';
        err.flush();
        return 1;
    }
    if (!silent) out << "Service " << Describe(service) << " removed" << '\n';
    out.flush();
    return 0;
}

bool HasStoredCredential(std::string_view service, std::string_view credential) {
    const fs::path file =
        TInstallEnvironment::FromEnvironment().CredStoreDir / (std::string(service) + "." + std::string(credential));
    std::error_code ec;
    return fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
}

void StoreCredential(std::string_view service, std::string_view credential, std::string_view value) {
    const fs::path folder = TInstallEnvironment::FromEnvironment().CredStoreDir;
    CreateFolder(folder, mode_t{0700});
    WriteFileAtomically(folder / (std::string(service) + "." + std::string(credential)), value, 0600);
}

int RegisterService(const TService& service, bool silent, std::ostream& out, std::ostream& err) {
    return InstallService(service, TInstallEnvironment::FromEnvironment(), silent, out, err);
}

int UnregisterService(const TService& service, bool silent, std::ostream& out, std::ostream& err) {
    return UninstallService(service, TInstallEnvironment::FromEnvironment(), silent, out, err);
}

std::string SwitchesHelp(std::string_view name) {
    const std::string unit(name);
    return "Service switches (\"/\" or \"-\" followed by the word, any letter case, any position):\n"
           "  /INSTALL     register and enable the systemd unit " +
           unit +
           ".service\n"
           "  /UNINSTALL   disable and remove the unit\n"
           "  /SILENT      with one of the two: no success message\n"
           "Without a switch the program runs as the service: under systemd, or in the foreground\n"
           "(Ctrl-C or SIGTERM stops it, SIGUSR1 pauses, SIGUSR2 continues, SIGHUP reloads the HTTPS\n"
           "certificate and reports the state).\n";
}

std::string InstallerEnvironmentHelp() {
    return "  QUARN_SYSTEMD_UNIT_DIR, QUARN_CREDSTORE_DIR, QUARN_SYSTEMCTL, QUARN_USERADD\n"
           "                          where /INSTALL writes and what it runs\n";
}

} // namespace SvcMgr
