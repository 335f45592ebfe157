// AccountMethodsUnit: the server class TAccountMethods, the remote management of personal
// accounts and tokens (Accounts.h): who the caller is, the accounts (administrators), one's own
// password and tokens (everyone). The operations and the least role each needs are
// ManagerProtocol's kAccountRights; the authentication manager's role items enforce them, and
// the methods here check what depends on the caller (a token of one's own, one's own password).
//
// A new instance serves one call on one thread. Results are JSON values; a refusal of the
// store (an unknown account, a bad name) is EDSServerError 400, a call the caller may not make
// on that account or token 403 (kind Forbidden). Every change is logged at Info with who made
// it, never with a password or token.
#pragma once

#include "DSServer.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>

namespace AccountMethodsUnit {

class TAccountMethods {
public:
    boost::json::value WhoAmI();
    boost::json::value GetAccounts();
    boost::json::value AddAccount(const std::string& AName, const std::string& ARole, const std::string& APassword);
    boost::json::value SetAccountRole(const std::string& AName, const std::string& ARole);
    boost::json::value SetAccountPassword(const std::string& AName, const std::string& APassword);
    boost::json::value SetAccountEnabled(const std::string& AName, bool AEnabled);
    boost::json::value RemoveAccount(const std::string& AName);
    boost::json::value ChangeMyPassword(const std::string& ACurrentPassword, const std::string& ANewPassword);
    // {"Token": "...", ...}: the token, shown this once.
    boost::json::value CreateToken(const std::string& AName, const std::string& ARole, std::int64_t ADays);
    boost::json::value GetTokens();
    boost::json::value RevokeToken(const std::string& AName);
};

// The class description for the application server.
Datasnap::TPersistentClass TAccountMethodsClass();

} // namespace AccountMethodsUnit
