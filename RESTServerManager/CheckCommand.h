// CheckCommand: --check, which loads what the service needs at start without serving, as an
// operator's test of a configuration (like a web server's -t): the settings file (and the
// settings key for its ServerPassword), the HTTPS certificate pair when HttpsPort is set, and
// the licence database (it must hold the tables and the view the calls read, and be writable
// by the running user). Nothing is created or changed: a missing database file stays missing.
//
// Prints one line per thing checked on out ("settings: <file>", "database: <file>: ok", ...)
// and one line per problem on err ("problem: <what>"), then "configuration ok" or
// "<n> problem(s)" on out. Returns 0 when there is no problem, else 1. Main thread, before
// the service application runs.
#pragma once

#include <iosfwd>

namespace CheckCommand {

int RunCheck(std::ostream& out, std::ostream& err);

} // namespace CheckCommand
