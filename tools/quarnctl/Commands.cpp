#include "Commands.h"

#include <fmt/format.h>

#include "Error.h"
#include "FireDAC.JSON.h"

namespace Quarnctl {

namespace {

const char* KindName(ChangeKind kind) {
    switch (kind) {
    case ChangeKind::Insert: return "insert";
    case ChangeKind::Update: return "update";
    case ChangeKind::Delete: return "delete";
    }
    return "";
}

// The service's error text, one entry per line (it ends each with CR LF).
std::string Indented(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        const std::string_view line = text.substr(0, end);
        if (!line.empty()) out += fmt::format("\n  {}", line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

} // namespace

void Ping(Session& session, std::ostream& out) {
    const boost::json::array result = session.Get("DSAdmin", "GetPlatformName");
    std::string platform = "?";
    if (!result.empty() && result.back().is_string()) platform = std::string(result.back().get_string());
    out << session.Authority() << ": the service answers, platform " << platform << '\n';
}

FireDAC::TFDMemTable ReadDataSet(Session& session, const DataSetInfo& dataSet, const std::string& licenceGuid) {
    std::vector<std::string> args;
    if (dataSet.ByLicence) args.push_back(licenceGuid);
    const boost::json::array result = session.Get(kServerClass, dataSet.Operation, args);
    if (result.empty() || !result.back().is_object())
        throw Error(ExitCode::ServiceError, fmt::format("{}: the reply holds no data-set list", dataSet.Operation));
    FireDAC::TFDMemTableList list;
    try {
        list = FireDAC::DataSetsFromJSON(result.back());
    } catch (const FireDAC::EFDException& e) {
        throw Error(ExitCode::ServiceError, fmt::format("{}: damaged reply: {}", dataSet.Operation, e.what()));
    }
    for (auto& [name, table] : list)
        if (name == dataSet.Member) return std::move(table);
    throw Error(ExitCode::ServiceError,
                fmt::format("{}: the reply has no data set \"{}\"", dataSet.Operation, dataSet.Member));
}

FireDAC::TFDMemTable Schema(Session& session) {
    FireDAC::TFDMemTable schema;
    for (const char* name : {"DataSet", "Table", "Column", "Type", "PrimaryKey", "NotNull"})
        schema.Meta.Columns.push_back(FireDAC::TFDColumn{name, "TEXT", false, false, true});
    for (const DataSetInfo& ds : kDataSets) {
        // The per-licence data set is read for no licence: its columns come without rows.
        const FireDAC::TFDMemTable table = ReadDataSet(session, ds, kNoLicence);
        for (const FireDAC::TFDColumn& c : table.Meta.Columns) {
            schema.Rows.push_back({std::string(ds.Command),
                                   table.Meta.TableName.empty() ? std::string(ds.Table) : table.Meta.TableName,
                                   c.Name, c.DeclaredType, std::string(c.InPrimaryKey ? "yes" : "no"),
                                   std::string(c.Nullable ? "no" : "yes")});
        }
    }
    return schema;
}

std::string Describe(const PlannedChange& change) {
    std::string line = fmt::format("{}: {} {}", change.DeltaName, KindName(change.Kind), change.Row);
    if (!change.Columns.empty()) line += " set " + fmt::format("{}", fmt::join(change.Columns, ", "));
    return line;
}

void Apply(Session& session, const ChangeRequest& request, bool dryRun, std::ostream& out) {
    const ChangePlan plan = PlanChanges(request, [&](const DataSetInfo& ds, const std::string& guid) {
        return ReadDataSet(session, ds, guid);
    });
    const std::size_t n = plan.Changes.size();
    if (dryRun) {
        for (const PlannedChange& change : plan.Changes) out << "would " << Describe(change) << '\n';
        out << fmt::format("dry run: {} change{} checked, nothing sent\n", n, n == 1 ? "" : "s");
        return;
    }
    try {
        session.Post(kServerClass, kApplyOperation, FireDAC::DeltasToJSON(plan.Deltas));
    } catch (const Error& e) {
        if (e.Code() != ExitCode::ServiceError || e.ServiceText().empty()) throw;
        throw Error(ExitCode::ServiceError,
                    fmt::format("the service refused the change set:{}\nTables before the failing one and the "
                                "rows of the failing table that succeeded stay written; check with quarnctl get.",
                                Indented(e.ServiceText())),
                    e.ServiceText());
    }
    for (const PlannedChange& change : plan.Changes) out << Describe(change) << '\n';
    out << fmt::format("applied {} change{}\n", n, n == 1 ? "" : "s");
}

} // namespace Quarnctl
