// Commands: what quarnctl's commands do on an open session, writing their results to the
// given streams. Failures are Error (Error.h); a damaged reply is Error(ServiceError).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "Catalogue.h"
#include "ChangeSet.h"
#include "FireDAC.h"
#include "Render.h"
#include "Session.h"

namespace Quarnctl {

// DSAdmin.GetPlatformName; writes "<url>: service answers, platform <name>".
void Ping(Session& session, std::ostream& out);

// The data set of one read operation, decoded; licenceGuid is the argument of a data set read
// per licence.
FireDAC::TFDMemTable ReadDataSet(Session& session, const DataSetInfo& dataSet, const std::string& licenceGuid = {});

// One row per column of every data set: DataSet, Table, Column, Type, PrimaryKey, NotNull.
FireDAC::TFDMemTable Schema(Session& session);

// Plans the change set (reading the touched tables), then, unless dryRun, sends it and writes
// one line per change. It is sent with ApplyChangesChecked under a fresh change-set id, so
// rows changed since they were read are refused; when the connection breaks after the request
// went out, it is sent once more with the same id (the service applies an id once). A service
// without ApplyChangesChecked gets ApplyChangesLicenseStats instead, with a note on `notes`
// (std::cerr when null), unless the change set gives "was" values: those need the check, so
// such a change set is not sent there (Error(ServiceError)). A row error of the service becomes Error(ServiceError) listing every
// entry the service reported.
void Apply(Session& session, const ChangeRequest& request, bool dryRun, std::ostream& out,
           std::ostream* notes = nullptr);

// A fresh change-set id: a random UUID (version 4) from OpenSSL's RAND_bytes.
std::string NewChangeSetId();

// The change history from entry `since` on, of one table (quarnctl's data-set names and
// change-set names are taken too) or all when empty, read page by page; with key, only the
// entries whose row key is that JSON object or holds that value.
FireDAC::TFDMemTable History(Session& session, std::int64_t since, const std::string& table, const std::string& key);

// "License: update {"LicenseGUID":"{...}"} set Seats, Notes"
std::string Describe(const PlannedChange& change);

} // namespace Quarnctl
