// AccountCommands: quarnctl's `user` and `token` commands over the service's account operations
// (ManagerProtocol's TAccountMethods). Lists come back as tables for Render; changes write one
// line. Failures are Error (Error.h) as for every call; a service without accounts answers
// MethodNotFound, said as such.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "FireDAC.h"
#include "Session.h"

namespace Quarnctl {

// Name, Role, Enabled, Created, Changed, LastLogin.
FireDAC::TFDMemTable Users(Session& session);
void AddUser(Session& session, const std::string& name, const std::string& role, const std::string& password,
             std::ostream& out);
void SetUserRole(Session& session, const std::string& name, const std::string& role, std::ostream& out);
void SetUserEnabled(Session& session, const std::string& name, bool enabled, std::ostream& out);
void RemoveUser(Session& session, const std::string& name, std::ostream& out);
// An administrator setting another account's password.
void SetUserPassword(Session& session, const std::string& name, const std::string& password, std::ostream& out);
// The login's own password, given the current one.
void ChangeOwnPassword(Session& session, const std::string& current, const std::string& password, std::ostream& out);

// Writes the token (shown this once) on its own line, then a note on `notes`.
void CreateToken(Session& session, const std::string& name, const std::string& role, std::int64_t days,
                 std::ostream& out, std::ostream& notes);
// Name, Owner, Role, Created, Expires, LastUsed, LastUsedFrom.
FireDAC::TFDMemTable Tokens(Session& session);
void RevokeToken(Session& session, const std::string& name, std::ostream& out);

} // namespace Quarnctl
