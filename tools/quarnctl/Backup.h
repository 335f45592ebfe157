// Backup: `quarnctl backup FILE`: the service's online backup (GET <context>/backup, a tar
// stream of the licence database and its change history) written to FILE and the history
// beside it under the service's naming rule (BackupHistoryName).
//
// Each file is written under a temporary name ("<name>.tmp"), checked with PRAGMA
// integrity_check, flushed to disk and renamed, the history first, the database last. On any
// failure the temporary files are removed and nothing is left under a final name; Error
// (ServiceError for a damaged or cut-off stream, Usage for a file that cannot be written).
#pragma once

#include <ostream>
#include <string>

#include "Session.h"

namespace Quarnctl {

// "<folder>/<stem>.history<extension>" ("Licences.sdb" gives "Licences.history.sdb"; a name
// without extension gets ".history"), the rule the service names its history file by.
std::string BackupHistoryName(const std::string& file);

// Writes the backup; prints one line per file written to out.
void SaveBackup(Session& session, const std::string& file, std::ostream& out);

} // namespace Quarnctl
