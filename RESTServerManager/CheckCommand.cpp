#include "CheckCommand.h"

#include <filesystem>
#include <ostream>
#include <string>

#include "AdminUnit.h"
#include "System.h"
#include "Tls.h"
#include "Utils.LicManSettings.h"

namespace CheckCommand {

int RunCheck(std::ostream& out, std::ostream& err) {
    namespace S = Utils::LicManSettings;
    int problems = 0;
    const auto problem = [&](const std::string& what) {
        err << "problem: " << what << '\n';
        ++problems;
    };
    const auto summary = [&] {
        if (problems == 0) {
            out << "configuration ok\n";
        } else {
            out << problems << (problems == 1 ? " problem\n" : " problems\n");
        }
        out.flush();
        err.flush();
        return problems == 0 ? 0 : 1;
    };

    try {
        S::Initialization();
    } catch (const std::exception& error) {
        problem(std::string("settings: ") + error.what());
        return summary(); // nothing else can be judged without them
    }
    std::error_code ec;
    out << "settings: " << S::SettingsFileName()
        << (std::filesystem::exists(S::SettingsFileName(), ec) ? "" : " (not found: defaults used)") << '\n';
    if (!S::ServerPassword.empty()) out << "settings key: ServerPassword decrypts\n";

    if (S::HttpsPort != 0) {
        try {
            const auto tls = Web::Tls::TServerContext::Load({S::CertificateFile, S::PrivateKeyFile});
            out << "certificate: " << S::CertificateFile << ": ok\n";
            for (const std::string& warning : tls->Warnings()) out << "warning: " << warning << '\n';
        } catch (const std::exception& error) {
            problem(std::string("certificate: ") + error.what());
        }
    } else if (!S::PlainHttp) {
        problem("PlainHttp=0 needs HTTPS: set HttpsPort, CertificateFile and PrivateKeyFile");
    }

    if (const std::string reason = AdminUnit::CheckReady(); !reason.empty()) {
        problem("database: " + reason);
    } else if (const std::string write = System::DatabaseWriteProblem(S::DataBaseName); !write.empty()) {
        problem("database: " + write);
    } else {
        out << "database: " << S::DataBaseName << ": ok\n";
    }
    S::Finalization();
    return summary();
}

} // namespace CheckCommand
