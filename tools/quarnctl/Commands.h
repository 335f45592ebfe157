// Commands: what quarnctl's commands do on an open session, writing their results to the
// given streams. Failures are Error (Error.h); a damaged reply is Error(ServiceError).
#pragma once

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

// Plans the change set (reading the touched tables), then, unless dryRun, sends it with
// ApplyChangesLicenseStats and writes one line per change. A row error of the service becomes
// Error(ServiceError) listing every entry the service reported.
void Apply(Session& session, const ChangeRequest& request, bool dryRun, std::ostream& out);

// "License: update {"LicenseGUID":"{...}"} set Seats, Notes"
std::string Describe(const PlannedChange& change);

} // namespace Quarnctl
