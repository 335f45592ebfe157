// ChangeSet: turns a change set written by a person into the change set the service applies.
//
// The written form (JSON), one member per table under its change-set name (License,
// LicenseStat, Settings, Products, Company; letter case ignored), each with any of:
//
//   {"License": {"insert": [{"LicenseGUID": "{...}", "Seats": 5, ...}],
//                "update": [{"key": {"LicenseGUID": "{...}"}, "set": {"Seats": 10}}],
//                "delete": [{"key": {"LicenseGUID": "{...}"}}]}}
//
// An update or delete may add "was": {"Seats": 5, ...}, the values of those columns as the
// writer read them earlier (a script's get before it computed the change). They are sent as
// the original values instead of what planning reads now, so the service refuses the change
// when the row no longer holds them: a read-modify-write that cannot lose a concurrent update.
//
// Values as Values.h reads them (null, numbers, text, {"$blob":"<base64>"}, {"$text":"<base64>"}). A key names the
// columns that pick one current row, usually the primary key; LicenseStat rows are read per
// licence, so their keys must include LicenseGUID.
//
// Planning reads the current rows of every table the change set touches (through the given
// reader) and checks everything the service cannot be asked about before anything is sent:
// table and column names, that every key matches exactly one current row (numbers and text
// compared as SQLite compares them under the column's declared type), and that no row is
// changed twice. Any failure is Error(Usage) naming the place in the written change set.
//
// The planned change set holds all five deltas in the service's order. A touched table's delta
// carries the metadata the service returned for it and, per change, the full current row as
// original values; deletes come first, then updates (only the set columns marked changed), then
// inserts (only the named columns are sent: the others take the table's DEFAULT, an INTEGER
// PRIMARY KEY the next number). An untouched table's delta is empty; as nothing is read
// for it, its metadata names the table and one placeholder column, "rowid".
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "Catalogue.h"
#include "FireDAC.h"

namespace Quarnctl {

enum class ChangeKind { Insert, Update, Delete };

struct RowChange {
    ChangeKind Kind = ChangeKind::Insert;
    std::vector<std::pair<std::string, FireDAC::TFDValue>> Key;    // update, delete
    std::vector<std::pair<std::string, FireDAC::TFDValue>> Values; // insert: the row; update: set
    std::vector<std::pair<std::string, FireDAC::TFDValue>> Was;    // update, delete: values read before
    std::string Where;                                             // "License.update[0]", for messages
};

struct TableChanges {
    const DataSetInfo* DataSet = nullptr;
    std::vector<RowChange> Changes;
};

struct ChangeRequest {
    std::vector<TableChanges> Tables; // touched tables only, in the service's order
    std::size_t ChangeCount() const noexcept;
    bool GivesOriginals() const noexcept; // some change carries "was" values
};

// Checks the form of a written change set; no I/O.
ChangeRequest ParseChangeSet(const boost::json::value& document);

// The current rows of a data set; licenceGuid names the licence for a data set read per licence.
using RowReader = std::function<FireDAC::TFDMemTable(const DataSetInfo& dataSet, const std::string& licenceGuid)>;

struct PlannedChange {
    std::string DeltaName;
    ChangeKind Kind = ChangeKind::Insert;
    std::string Row;                  // the row as JSON: its primary key, or the inserted values
    std::vector<std::string> Columns; // update: the columns set
};

struct ChangePlan {
    FireDAC::TFDJSONDeltas Deltas;
    std::vector<PlannedChange> Changes; // in the order they are sent
};

ChangePlan PlanChanges(const ChangeRequest& request, const RowReader& read);

// The LicenseGUID that reading LicenseStat for its metadata alone uses; it matches no licence.
inline constexpr const char* kNoLicence = "{00000000-0000-0000-0000-000000000000}";

// The value as SQLite would store it in a column of that declared type (type affinity):
// numeric text becomes a number in INTEGER, REAL and NUMERIC columns, an integer becomes text
// in TEXT columns, an integer becomes REAL in REAL columns.
FireDAC::TFDValue WithAffinity(FireDAC::TFDValue value, std::string_view declaredType);

// Equal as SQLite compares them: same storage class and value, or an INTEGER and a REAL that
// are the same number.
bool SameAsSqlite(const FireDAC::TFDValue& a, const FireDAC::TFDValue& b);

} // namespace Quarnctl
