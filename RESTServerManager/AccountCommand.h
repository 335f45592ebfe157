// AccountCommand: "QuarnhubManagerService --add-user NAME --role ROLE", which creates a
// personal account on the host, without the shared password.
//
// Needs the loaded settings (the database's name gives the change history's file, which keeps
// the accounts). Reads the password as --encrypt-password does: from a terminal without echo,
// asked twice (prompts on the error stream); otherwise the first line of the input. Prints one
// line on the output stream and returns 0, or one line on the error stream and returns 1.
// Never prints the password.
#pragma once

#include <iosfwd>
#include <string>

namespace AccountCommand {

int RunAddUser(const std::string& name, const std::string& role, std::istream& in, std::ostream& out,
               std::ostream& err);

namespace Internal {
// The command with the licence database and the terminal mode given.
int RunAddUser(const std::string& dataBaseName, const std::string& name, const std::string& role, bool interactive,
               std::istream& in, std::ostream& out, std::ostream& err);
} // namespace Internal

} // namespace AccountCommand
