#include "Commands.h"

#include <cctype>
#include <iostream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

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
                                   table.Meta.TableName.empty() ? std::string(ds.Table) : table.Meta.TableName, c.Name,
                                   c.DeclaredType, std::string(c.InPrimaryKey ? "yes" : "no"),
                                   std::string(c.Nullable ? "no" : "yes")});
        }
    }
    return schema;
}

namespace {

// The service does not serve the operation (a service older than it).
bool IsMissingOperation(const Error& e) {
    return e.Code() == ExitCode::ServiceError && e.ServiceKind() == Datasnap::TErrorKind::MethodNotFound;
}

// Row errors: the tables before and the good rows of the failing table stay written. Any other
// error ended the call as a whole, and the service wrote nothing of the change set.
bool IsRowErrors(const Error& e) {
    return e.ServiceKind() == Datasnap::TErrorKind::RowErrors || e.ServiceKind() == Datasnap::TErrorKind::Conflict;
}

} // namespace

std::string Describe(const PlannedChange& change) {
    std::string line = fmt::format("{}: {} {}", change.DeltaName, KindName(change.Kind), change.Row);
    if (!change.Columns.empty()) line += " set " + fmt::format("{}", fmt::join(change.Columns, ", "));
    return line;
}

void Apply(Session& session, const ChangeRequest& request, bool dryRun, std::ostream& out, std::ostream* notes) {
    const ChangePlan plan = PlanChanges(
        request, [&](const DataSetInfo& ds, const std::string& guid) { return ReadDataSet(session, ds, guid); });
    const std::size_t n = plan.Changes.size();
    if (dryRun) {
        for (const PlannedChange& change : plan.Changes) out << "would " << Describe(change) << '\n';
        out << fmt::format("dry run: {} change{} checked, nothing sent\n", n, n == 1 ? "" : "s");
        return;
    }
    const boost::json::object body = FireDAC::DeltasToJSON(plan.Deltas);
    std::ostream& note = notes ? *notes : std::cerr;
    bool checked = true;
    try {
        const std::string id = NewChangeSetId();
        try {
            session.Post(kServerClass, kCheckedApplyOperation, body, {id});
        } catch (const Error& e) {
            if (e.Code() == ExitCode::Unreachable && session.RequestSent()) {
                // The service may have applied it and its reply got lost: the same id again
                // either applies it now or returns the first call's result.
                note << "quarnctl: the connection broke after the change set was sent (" << e.what()
                     << "); sending it once more with the same change-set id " << id << '\n';
                try {
                    session.Post(kServerClass, kCheckedApplyOperation, body, {id});
                } catch (const Error& again) {
                    if (again.Code() != ExitCode::Unreachable) throw;
                    throw Error(ExitCode::Unreachable,
                                fmt::format("{}; whether change set {} was applied is not known: look for it "
                                            "with quarnctl history",
                                            again.what(), id));
                }
            } else if (IsMissingOperation(e)) {
                // Values a script read before ("was") are only worth sending to a service that
                // checks them: without the check the change could overwrite a concurrent one.
                if (request.GivesOriginals())
                    throw Error(ExitCode::ServiceError,
                                fmt::format("the service has no {} (an older version), so it cannot check the "
                                            "\"was\" values of the change set; nothing was sent",
                                            kCheckedApplyOperation));
                note << "quarnctl: the service has no " << kCheckedApplyOperation << " (an older version): the "
                     << "change set is sent with " << kApplyOperation
                     << ", without checking for rows changed since they were read\n";
                checked = false;
                session.Post(kServerClass, kApplyOperation, body);
            } else {
                throw;
            }
        }
    } catch (const Error& e) {
        if (e.Code() != ExitCode::ServiceError || e.ServiceText().empty()) throw;
        const char* written = IsRowErrors(e) ? "Tables before the failing one and the rows of the failing table that "
                                               "succeeded stay written; check with quarnctl get."
                                             : "The call failed as a whole: nothing of the change set was written.";
        throw Error(ExitCode::ServiceError,
                    fmt::format("the service refused the change set:{}\n{}{}", Indented(e.ServiceText()), written,
                                checked && e.ServiceKind() == Datasnap::TErrorKind::Conflict
                                    ? (request.GivesOriginals()
                                           ? "\nA conflict means someone changed the row after it was read: read it "
                                             "again with quarnctl get, compute the change afresh and apply it with "
                                             "the new \"was\" values."
                                           : "\nA conflict means someone changed the row after quarnctl read it: "
                                             "check the row with quarnctl get and apply again to overwrite it.")
                                    : ""),
                    e.ServiceText());
    }
    for (const PlannedChange& change : plan.Changes) out << Describe(change) << '\n';
    out << fmt::format("applied {} change{}\n", n, n == 1 ? "" : "s");
}

std::string NewChangeSetId() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw Error(ExitCode::ServiceError, "no random bytes for a change-set id");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    std::string id;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += fmt::format("{:02x}", b[i]);
    }
    return id;
}

namespace {

// The table name the service records for what a person typed: a quarnctl data-set name
// ("products") or change-set name ("Products") gives its table, anything else is taken as is.
std::string HistoryTable(const std::string& name) {
    for (const DataSetInfo& ds : kDataSets)
        if (!ds.DeltaName.empty() && (FireDAC::SameText(ds.Command, name) || FireDAC::SameText(ds.DeltaName, name)))
            return std::string(ds.Table);
    return name;
}

// Whether a row key (a JSON object) is `key`: the same object, or a member whose value is key
// (a text as it is, other values as their JSON text).
bool KeyMatches(const FireDAC::TFDValue& rowKey, const std::string& key) {
    const auto* text = std::get_if<std::string>(&rowKey);
    if (!text) return false;
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(*text, ec);
    if (ec || !parsed.is_object()) return *text == key;
    const boost::json::value wanted = boost::json::parse(key, ec);
    if (!ec && wanted == parsed) return true;
    for (const auto& member : parsed.get_object()) {
        if (member.value().is_string() ? member.value().get_string() == key
                                       : boost::json::serialize(member.value()) == key)
            return true;
    }
    return false;
}

} // namespace

FireDAC::TFDMemTable History(Session& session, std::int64_t since, const std::string& table, const std::string& key) {
    const std::string tableName = HistoryTable(table);
    FireDAC::TFDMemTable all;
    bool first = true;
    while (true) {
        boost::json::array result;
        try {
            // An empty path segment would be dropped: "null" is the empty text.
            result = session.Get(kServerClass, kHistoryOperation,
                                 {std::to_string(since), tableName.empty() ? std::string("null") : tableName});
        } catch (const Error& e) {
            if (IsMissingOperation(e))
                throw Error(ExitCode::ServiceError,
                            fmt::format("the service at {} keeps no change history (it is older than quarnctl)",
                                        session.Authority()),
                            e.ServiceText());
            throw;
        }
        if (result.empty() || !result.back().is_object())
            throw Error(ExitCode::ServiceError, fmt::format("{}: the reply holds no data-set list", kHistoryOperation));
        FireDAC::TFDMemTableList list;
        try {
            list = FireDAC::DataSetsFromJSON(result.back());
        } catch (const FireDAC::EFDException& e) {
            throw Error(ExitCode::ServiceError, fmt::format("{}: damaged reply: {}", kHistoryOperation, e.what()));
        }
        if (list.size() != 1 || list.front().first != kHistoryMember || list.front().second.Meta.Columns.empty())
            throw Error(ExitCode::ServiceError,
                        fmt::format("{}: the reply has no data set \"{}\"", kHistoryOperation, kHistoryMember));
        FireDAC::TFDMemTable& page = list.front().second;
        if (first) {
            all.Meta = page.Meta;
            first = false;
        }
        const int keyColumn = all.Meta.IndexOf("RowKey");
        const std::size_t received = page.Rows.size();
        std::int64_t last = since - 1;
        for (FireDAC::TFDRow& row : page.Rows) {
            if (const auto* seq = std::get_if<std::int64_t>(&row.front())) last = *seq;
            if (key.empty() || (keyColumn >= 0 && KeyMatches(row[static_cast<std::size_t>(keyColumn)], key)))
                all.Rows.push_back(std::move(row));
        }
        if (received < kHistoryPage || last < since) break;
        since = last + 1;
    }
    return all;
}

} // namespace Quarnctl
