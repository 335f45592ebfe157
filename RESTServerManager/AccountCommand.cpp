#include "AccountCommand.h"

#include "Accounts.h"
#include "CryptoLib.h"
#include "DSServer.h"
#include "ManagerProtocol.h"
#include "PasswordCommand.h"
#include "System.h"
#include "Utils.LicManSettings.h"

#include <iostream>
#include <optional>

namespace AccountCommand {

namespace Internal {

int RunAddUser(const std::string& dataBaseName, const std::string& name, const std::string& role, bool interactive,
               std::istream& in, std::ostream& out, std::ostream& err) {
    const auto parsed = Accounts::ParseRole(role);
    if (!parsed) {
        err << "Unknown role \"" << role.substr(0, 64) << "\": reader, editor or administrator\n";
        return 1;
    }
    if (!Accounts::ValidName(name)) {
        err << "The account name \"" << name.substr(0, 64)
            << "\" is not allowed: 1 to 64 letters, digits and . _ - @ (not \"token\")\n";
        return 1;
    }
    std::string password;
    if (!PasswordCommand::Internal::ReadNewPassword(in, err, interactive, password, "The password is empty.")) return 1;
    try {
        // Recorded in the change history as made on the host.
        Datasnap::TDSInvocationScope host({"(host)", "", {}, {}});
        Accounts::TAccountStore(dataBaseName).AddAccount(name, *parsed, password);
    } catch (const std::exception& e) {
        CryptoLib::Cleanse(password.data(), password.size());
        err << "Cannot add the account: " << e.what() << '\n';
        return 1;
    }
    CryptoLib::Cleanse(password.data(), password.size());
    out << "Account \"" << name << "\" added with the role " << role << '\n' << std::flush;
    return out ? 0 : 1;
}

} // namespace Internal

int RunAddUser(const std::string& name, const std::string& role, std::istream& in, std::ostream& out,
               std::ostream& err) {
    const bool interactive = &in == &std::cin && System::IsTerminal(0);
    std::optional<System::TEchoOff> echoOff;
    if (interactive) echoOff.emplace();
    return Internal::RunAddUser(Utils::LicManSettings::DataBaseName, name, role, interactive, in, out, err);
}

} // namespace AccountCommand
