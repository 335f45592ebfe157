// Registering and removing the service with the Windows service control manager.
//
// - Registration: own process, automatic start, normal error control, the local system
//   account (no account, empty password), no load order group, tag or dependencies; the path
//   is the running program's, in double quotes when it holds a blank; no arguments.
// - Credentials of the registration (the settings key) are protected for the machine with
//   DPAPI (CryptProtectData, CRYPTPROTECT_LOCAL_MACHINE) and stored as binary values of the
//   key HKLM\SYSTEM\CurrentControlSet\Services\<name>\Parameters, whose access list grants
//   the local system account and administrators only; System::ServiceCredential reads them.
// - Success is shown in a message dialog unless silent; failures always are. Both also go to
//   the given streams. Not being able to open the service control manager (no administrative
//   rights) throws, as the framework's failures do.
#include "SvcMgr.h"

#include "System.h"
#include "SystemWindows.h"

#include <windows.h>
#include <sddl.h>
#include <wincrypt.h>

#include <exception>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace SvcMgr {

namespace {

class TScHandle {
public:
    explicit TScHandle(SC_HANDLE handle) : FHandle(handle) {}
    ~TScHandle() {
        if (FHandle != nullptr) CloseServiceHandle(FHandle);
    }
    TScHandle(const TScHandle&) = delete;
    TScHandle& operator=(const TScHandle&) = delete;
    SC_HANDLE get() const { return FHandle; }

private:
    SC_HANDLE FHandle;
};

std::runtime_error Win32Failure(const std::string& what, DWORD error = GetLastError()) {
    return std::runtime_error(what + ": " + System::ErrorText(error));
}

void Show(const std::string& text, bool failure) {
    const std::wstring wide = System::Wide(text);
    MessageBoxW(nullptr, wide.c_str(), L"Service",
                MB_OK | MB_SERVICE_NOTIFICATION | (failure ? MB_ICONERROR : MB_ICONINFORMATION));
}

std::wstring ParametersKey(std::string_view service) {
    return L"SYSTEM\\CurrentControlSet\\Services\\" + System::Wide(service) + L"\\Parameters";
}

SC_HANDLE OpenManager() {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr) throw Win32Failure("Cannot open the service control manager");
    return manager;
}

void StoreCredentials(std::string_view service, const std::vector<std::pair<std::string, std::string>>& values) {
    if (values.empty()) return;
    // Local system and administrators only, not inherited from the service's key.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        throw Win32Failure("Cannot make the access list of the service's parameters");
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HKEY key = nullptr;
    const LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, ParametersKey(service).c_str(), 0, nullptr, 0,
                                    KEY_SET_VALUE | WRITE_DAC, &attributes, &key, nullptr);
    if (rc == ERROR_SUCCESS) {
        // An existing key gets the access list too.
        RegSetKeySecurity(key, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor);
    }
    LocalFree(descriptor);
    if (rc != ERROR_SUCCESS) throw Win32Failure("Cannot create the service's parameters", static_cast<DWORD>(rc));
    struct KeyClose {
        HKEY key;
        ~KeyClose() { RegCloseKey(key); }
    } close{key};
    for (const auto& [name, value] : values) {
        DATA_BLOB in{static_cast<DWORD>(value.size()), reinterpret_cast<BYTE*>(const_cast<char*>(value.data()))};
        DATA_BLOB out{};
        if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                              CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            throw Win32Failure("Cannot protect the credential " + name);
        }
        const LONG set = RegSetValueExW(key, System::Wide(name).c_str(), 0, REG_BINARY, out.pbData, out.cbData);
        LocalFree(out.pbData);
        if (set != ERROR_SUCCESS) throw Win32Failure("Cannot store the credential " + name, static_cast<DWORD>(set));
    }
}

// Shows the outcome of an installer call and gives its exit code: a failure always (to err and
// in a message box), a success unless silent.
int Outcome(bool succeeded, const std::string& text, bool silent, std::ostream& out, std::ostream& err) {
    if (!succeeded) {
        err << text << '\n' << std::flush;
        Show(text, true);
        return 1;
    }
    if (!silent) {
        out << text << '\n' << std::flush;
        Show(text, false);
    }
    return 0;
}

} // namespace

bool HasStoredCredential(std::string_view service, std::string_view credential) {
    std::optional<std::string> value = System::ServiceCredential(service, credential);
    const bool stored = value && !value->empty();
    if (value) SecureZeroMemory(value->data(), value->size());
    return stored;
}

void StoreCredential(std::string_view service, std::string_view credential, std::string_view value) {
    StoreCredentials(service, {{std::string(credential), std::string(value)}});
}

int RegisterService(const TService& service, bool silent, std::ostream& out, std::ostream& err) {
    const TScHandle manager(OpenManager()); // throws: the framework shows it and ends with 1
    try {
        // Every value first, so a missing one registers nothing.
        const std::vector<std::pair<std::string, std::string>> credentials = service.Registration.CredentialValues();
        std::string path = ProgramPath();
        if (path.find(' ') != std::string::npos) path = "\"" + path + "\"";
        const std::wstring name = System::Wide(service.Name);
        const std::wstring display = System::Wide(service.DisplayName);
        const std::wstring command = System::Wide(path);
        const TScHandle created(CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                               SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                               command.c_str(), nullptr, nullptr, nullptr, nullptr, L""));
        if (created.get() == nullptr) throw Win32Failure("Cannot create the service");
        try {
            StoreCredentials(service.Name, credentials);
        } catch (...) {
            DeleteService(created.get());
            throw;
        }
    } catch (...) {
        return Outcome(false,
                       "Cannot install the service " + service.DisplayName + ": " +
                           FailureMessage(std::current_exception()),
                       silent, out, err);
    }
    return Outcome(true, "Service " + service.DisplayName + " installed", silent, out, err);
}

int UnregisterService(const TService& service, bool silent, std::ostream& out, std::ostream& err) {
    const TScHandle manager(OpenManager());
    try {
        const std::wstring name = System::Wide(service.Name);
        const TScHandle opened(OpenServiceW(manager.get(), name.c_str(), DELETE));
        if (opened.get() == nullptr) throw Win32Failure("Cannot open the service");
        if (!DeleteService(opened.get())) throw Win32Failure("Cannot delete the service");
    } catch (...) {
        return Outcome(
            false, "Cannot remove the service " + service.DisplayName + ": " + FailureMessage(std::current_exception()),
            silent, out, err);
    }
    return Outcome(true, "Service " + service.DisplayName + " removed", silent, out, err);
}

std::string SwitchesHelp(std::string_view name) {
    const std::string service(name);
    return "Service switches (\"/\" or \"-\" followed by the word, any letter case, any position):\n"
           "  /INSTALL     register the service " +
           service +
           " with the service control manager\n"
           "  /UNINSTALL   remove the service\n"
           "  /SILENT      with one of the two: no success message\n"
           "Without a switch the program runs as the service when the service control manager starts it\n"
           "(net start " +
           service + ", net stop " + service +
           "; pause and continue in the Services console);\n"
           "started from a prompt it writes an event-log entry and ends.\n";
}

std::string InstallerEnvironmentHelp() { return {}; }

} // namespace SvcMgr
