#include "ServerMethodsUnit1.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

#include "Events.h"
#include "FireDAC.ResultCache.h"
#include "LoggerProConfig.h"
#include "ServiceMetrics.h"
#include "SyncState.h"
#include "Utils.LicManSettings.h"
#include "Webhooks.h"
#include "FireDAC.JSON.h"
#include "ManagerProtocol.h"

namespace ServerMethodsUnit1 {

static_assert(ManagerProtocol::kHistoryPage == ChangeHistory::MaxEntriesPerRead,
              "the history page clients read is the most one call returns");
static_assert(ManagerProtocol::MemberOf(ManagerProtocol::GetLicenses) == "FDQueryLicenses",
              "the licences are listed under their query's component name");

namespace {

constexpr const char* Tag = "TServerMethods1";

// Writes one log line. A failing log writer (its queue stayed full) must not change what the
// caller receives: the failure is dropped here, so a database error still reaches the caller
// as itself and a change application still ends as it would have.
void WriteLog(LoggerPro::TLogType level, const std::string& message) noexcept {
    try {
        LoggerProConfig::Log()->Log(level, message, Tag);
    } catch (...) {}
}

void Init(FireDAC::TFDQuery& query, FireDAC::TFDConnection& connection, const char* sql) {
    query.Connection = &connection;
    query.SQL = sql;
}

} // namespace

TServerMethods1::TServerMethods1()
    : Connection("Connection"), FDQueryLicenses("FDQueryLicenses"), FDQueryLicenseStat("FDQueryLicenseStat"),
      FDQuerySettings("FDQuerySettings"), FDQueryProducts("FDQueryProducts"), FDQueryView("FDQueryView"),
      FDQueryCompany("FDQueryCompany"), FDQueryHistory("FDQueryHistory"), FDQueryColumns("FDQueryColumns"),
      FDQueryLicensesFirst("FDQueryLicensesFirst"), FDSyncState("FDSyncState"), History(Connection) {
    Connection.Params.SetValue("DriverID", "SQLite");
    Connection.Params.SetValue("Database", ""); // set before every connect
    // Read results are encoded once and served again while the database file is unchanged.
    Connection.ResultCache = &FireDAC::TFDResultCache::Default();
    Connection.BeforeConnect = [this](FireDAC::TFDConnection& sender) { ConnectionBeforeConnect(sender); };
    Connection.OnError = [this](FireDAC::TFDConnection& sender, FireDAC::TFDComponent* initiator,
                                const FireDAC::EFDException* exception) {
        ConnectionError(sender, initiator, exception);
    };

    Init(FDQueryLicenses, Connection, "SELECT * FROM License");
    // The same list's first rows: the same plan (a scan in the table's order), cut short.
    Init(FDQueryLicensesFirst, Connection, "SELECT * FROM License LIMIT :Count");
    FDQueryLicensesFirst.Params.Add("COUNT", FireDAC::TFieldType::ftLargeint).Value = std::int64_t{0};
    Init(FDQueryLicenseStat, Connection, "SELECT * FROM LicenseStat WHERE (LicenseGUID = :LicenseGUID)");
    FDQueryLicenseStat.Params.Add("LICENSEGUID", FireDAC::TFieldType::ftString, 38).SetAsString("");
    Init(FDQuerySettings, Connection, "SELECT * FROM Settings");
    Init(FDQueryProducts, Connection, "SELECT * FROM Product");
    Init(FDQueryView, Connection, "SELECT * FROM LicenseView");
    Init(FDQueryCompany, Connection, "SELECT * FROM Company");
    Init(FDQueryHistory, Connection, ChangeHistory::ReadSQL);
    FDQueryHistory.Params.Add("FIRSTSEQUENCE", FireDAC::TFieldType::ftLargeint).Value = std::int64_t{0};
    FDQueryHistory.Params.Add("TABLENAME", FireDAC::TFieldType::ftString).SetAsString("");
    Init(FDQueryColumns, Connection,
         "SELECT name AS Name, type AS Type, \"notnull\" AS \"NotNull\", dflt_value AS DefaultValue, pk AS PrimaryKey"
         " FROM pragma_table_info(:TableName, 'main') ORDER BY cid");
    FDQueryColumns.Params.Add("TABLENAME", FireDAC::TFieldType::ftString).SetAsString("");

    DataModuleCreate(*this);
}

void TServerMethods1::DataModuleCreate(TServerMethods1& Sender) {
    if (Connection.Connected())
        throw FireDAC::EAssertionFailed("Server CONNECTED! (ServerMethodsUnit1.cpp, DataModuleCreate)");
}

void TServerMethods1::ConnectionBeforeConnect(FireDAC::TFDConnection& Sender) {
    Sender.Params.SetValue("Database", Utils::LicManSettings::DataBaseName);
    WriteLog(LoggerPro::TLogType::Info, "ConnectionBeforeConnect: DataBase: " + Utils::LicManSettings::DataBaseName);
}

namespace {

// True when the database holds no table or view at all: a database file that was deleted is
// created anew, empty, by the next connection, and every call then fails with "no such table".
bool HoldsNoTables(FireDAC::TFDConnection& connection) noexcept {
    try {
        FireDAC::TFDQuery tables;
        tables.Connection = &connection;
        tables.SQL = "SELECT 1 FROM main.sqlite_schema WHERE type IN ('table', 'view') LIMIT 1";
        tables.Open();
        return tables.Data().Rows.empty();
    } catch (...) {
        return false;
    }
}

} // namespace

void TServerMethods1::ConnectionError(FireDAC::TFDConnection& ASender, FireDAC::TFDComponent* AInitiator,
                                      const FireDAC::EFDException* AException) {
    if (!AException) return;
    WriteLog(LoggerPro::TLogType::Error, std::string("ConnectionError: ") + AException->what());
    if (std::string_view(AException->what()).starts_with("no such table: ") && ASender.Connected() &&
        HoldsNoTables(ASender))
        WriteLog(LoggerPro::TLogType::Warning, "ConnectionError: the database file " +
                                                   ASender.Params.Value("Database") +
                                                   " holds no tables; was it deleted or replaced by an empty file?");
}

namespace {

// The failure of a change application whose rows failed: the error list as its message, of the
// kind a client may ask for (DSProtocol.h): Conflict when a row was refused for having changed
// since it was read, else RowErrors.
[[noreturn]] void ThrowRowErrors(const std::string& errors, bool conflict) {
    throw Datasnap::EDSServerError(500, errors,
                                   conflict ? Datasnap::TErrorKind::Conflict : Datasnap::TErrorKind::RowErrors);
}

FireDAC::TFDJSONDataSets ListOf(FireDAC::TFDQuery& query, std::string_view name) {
    query.Close();
    FireDAC::TFDJSONDataSets list;
    if (!name.empty())
        FireDAC::TFDJSONDataSetsWriter::ListAdd(list, name, query);
    else
        FireDAC::TFDJSONDataSetsWriter::ListAdd(list, query);
    return list;
}

} // namespace

FireDAC::TFDJSONDataSets TServerMethods1::GetLicenses() {
    return ListOf(FDQueryLicenses, {}); // listed under its component name
}

FireDAC::TFDJSONDataSets TServerMethods1::GetLicenseStats(const std::string& AID) {
    FDQueryLicenseStat.Close();
    FDQueryLicenseStat.Params.ParamByName("LicenseGUID").SetAsString(AID);
    return ListOf(FDQueryLicenseStat, ManagerProtocol::MemberOf(ManagerProtocol::GetLicenseStats));
}

FireDAC::TFDJSONDataSets TServerMethods1::GetSettings() {
    return ListOf(FDQuerySettings, ManagerProtocol::MemberOf(ManagerProtocol::GetSettings));
}

FireDAC::TFDJSONDataSets TServerMethods1::GetProducts() {
    return ListOf(FDQueryProducts, ManagerProtocol::MemberOf(ManagerProtocol::GetProducts));
}

FireDAC::TFDJSONDataSets TServerMethods1::GetCompanies() {
    return ListOf(FDQueryCompany, ManagerProtocol::MemberOf(ManagerProtocol::GetCompanies));
}

FireDAC::TFDJSONDataSets TServerMethods1::GetLicenseView() {
    return ListOf(FDQueryView, ManagerProtocol::MemberOf(ManagerProtocol::GetLicenseView));
}

void TServerMethods1::ApplyChangesLicenseStats(const FireDAC::TFDJSONDeltas& ADeltaList) {
    WriteLog(LoggerPro::TLogType::Debug, "ApplyChangesLicenseStats Start");
    const TApplyResult result = ApplyDeltas(ADeltaList, nullptr);
    if (!result.Errors.empty()) {
        WriteLog(LoggerPro::TLogType::Error,
                 "ApplyChangesLicenseStats Exception: " + LoggerProConfig::Summary(result.Errors));
        ThrowRowErrors(result.Errors, result.Conflict);
    }
    WriteLog(LoggerPro::TLogType::Debug, "ApplyChangesLicenseStats End");
}

namespace {

// A change-set id: 1 to 128 printable ASCII characters (a UUID, say).
void CheckChangeSetId(const std::string& id) {
    bool printable = !id.empty() && id.size() <= 128;
    for (char c : id) printable = printable && c > ' ' && c < 0x7F;
    if (!printable)
        throw FireDAC::EFDException("The change-set id must be 1 to 128 printable ASCII characters without blanks");
}

} // namespace

void TServerMethods1::ApplyChangesChecked(const std::string& AChangeSetId, const FireDAC::TFDJSONDeltas& ADeltaList) {
    WriteLog(LoggerPro::TLogType::Debug, "ApplyChangesChecked Start: " + AChangeSetId);
    CheckChangeSetId(AChangeSetId);
    const TApplyResult result = ApplyDeltas(ADeltaList, &AChangeSetId);
    if (!result.Errors.empty()) {
        WriteLog(LoggerPro::TLogType::Error,
                 "ApplyChangesChecked Exception: " + LoggerProConfig::Summary(result.Errors));
        ThrowRowErrors(result.Errors, result.Conflict);
    }
    WriteLog(LoggerPro::TLogType::Debug, "ApplyChangesChecked End");
}

namespace {

// A change set that changes a table the caller's role may not write is refused whole, before
// anything of it runs. A call without roles (in-process, without a login) is not restricted.
void RequireWriteRights(const FireDAC::TFDJSONDeltas& deltas) {
    const std::vector<std::string>& roles = Datasnap::GetInvocationMetadata().UserRoles;
    if (roles.empty()) return;
    for (const auto& [name, delta] : deltas) {
        if (delta.Changes.empty()) continue;
        for (const ManagerProtocol::TDataSet& dataSet : ManagerProtocol::kDataSets) {
            if (dataSet.DeltaName.empty() || !FireDAC::SameText(dataSet.DeltaName, name)) continue;
            if (!ManagerProtocol::HoldsRole(roles, dataSet.WriteRole))
                throw Datasnap::EDSServerError(403,
                                               "Changes to " + std::string(dataSet.Table) + " need the role " +
                                                   std::string(dataSet.WriteRole) + "; nothing was applied",
                                               Datasnap::TErrorKind::Forbidden);
        }
    }
}

} // namespace

TServerMethods1::TApplyResult TServerMethods1::ApplyDeltas(const FireDAC::TFDJSONDeltas& deltas,
                                                           const std::string* changeSetId) {
    RequireWriteRights(deltas);
    // The write transaction below waits for this process's write turn on the file (taken by the
    // connection), so simultaneous change applications take turns instead of blocking each other.
    const bool record = History.Enabled || changeSetId;
    if (record) History.AttachForWriting(); // before the transaction: SQLite attaches outside one
    // One transaction for the whole change set and its history: rolled back when an exception
    // leaves this function, committed once the deltas have been applied (also when rows failed).
    FireDAC::TFDTransaction transaction = Connection.StartTransaction();
    if (record) {
        // Before this call writes anything (its own journals would have the same names).
        for (const std::string& file : Connection.RemoveStaleSuperJournals())
            WriteLog(LoggerPro::TLogType::Warning,
                     "Removed the super-journal " + file + " left by a commit that a crash interrupted");
        History.BeginCall(changeSetId ? std::optional<std::string>(*changeSetId) : std::nullopt);
        if (changeSetId) {
            if (std::optional<ChangeHistory::TStoredResult> earlier = History.StoredResult(*changeSetId)) {
                WriteLog(LoggerPro::TLogType::Info,
                         "ApplyChangesChecked: change set " + *changeSetId + " was applied before; nothing applied");
                ServiceMetrics::CountRetriedChangeSet();
                return {std::move(earlier->Errors), earlier->Conflict}; // rolled back: nothing was written
            }
        }
    }
    // The licence file's stamp before anything is written, and the epoch this write continues.
    std::optional<SyncState::TWrite> stamped;
    if (History.Enabled) stamped = SyncState::BeginWrite(Connection);
    ServiceMetrics::TAppliedRows counted; // counted once committed: a rollback drops the tally
    Events::TEventMaker events;           // the change events, written with the history
    FireDAC::TFDJSONDeltasApplyUpdates apply(deltas);
    apply.CheckOriginals = changeSetId != nullptr;
    if (History.Enabled) apply.OnRowApplied = [this](const FireDAC::TFDAppliedRow& row) { History.Record(row); };
    counted.Observe(apply);
    if (History.Enabled)
        apply.OnRowApplied = [&events, recorded = std::move(apply.OnRowApplied)](const FireDAC::TFDAppliedRow& row) {
            recorded(row);
            events.Record(row);
        };
    for (const TApplyStep& step : kApplyOrder)
        if (apply.Errors().Count() == 0) apply.ApplyUpdates(step.DeltaName, this->*step.Query);
    std::string errors = apply.Errors().Count() > 0 ? apply.Errors().Text() : std::string();
    const bool conflict = apply.Errors().Conflicts() > 0;
    // A checked call answers what its id keeps, so that a retry answers the same.
    if (changeSetId) errors = ChangeHistory::BoundedResult(std::move(errors));
    if (History.Enabled) {
        History.Flush();
        events.Write(Connection);
    }
    if (changeSetId) History.StoreResult(*changeSetId, errors);
    const std::uint64_t pruned = record ? History.Prune(ChangeHistory::ConfiguredRetention()) : 0;
    transaction.Commit();
    if (stamped) SyncState::Committed(Connection, *stamped);
    counted.Committed(apply.Errors());
    ServiceMetrics::CountPrunedEntries(pruned);
    // Delivery and the expiry scan look at what was just committed.
    if (events.Count() > 0) Webhooks::EventsCommitted(events.Committed());
    return {std::move(errors), conflict};
}

FireDAC::TFDJSONDataSets TServerMethods1::GetChangeHistory(std::int64_t AFirstSequence, const std::string& ATableName) {
    FDQueryHistory.Close();
    History.AttachForReading();
    History.PrepareRead(AFirstSequence, ATableName);
    FDQueryHistory.Params.ParamByName("FirstSequence").Value = AFirstSequence;
    FDQueryHistory.Params.ParamByName("TableName").SetAsString(ATableName);
    return ListOf(FDQueryHistory, ManagerProtocol::kHistoryMember);
}

FireDAC::TFDJSONDataSets TServerMethods1::GetTableColumns(const std::string& ATableName) {
    const auto same = [&](std::string_view table) {
        return std::ranges::equal(table, ATableName, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    };
    const auto* found = std::ranges::find_if(ManagerProtocol::kDataSets.begin(),
                                             ManagerProtocol::kDataSets.begin() + ManagerProtocol::kChangeSetCount,
                                             [&](const ManagerProtocol::TDataSet& d) { return same(d.Table); });
    if (found == ManagerProtocol::kDataSets.begin() + ManagerProtocol::kChangeSetCount)
        throw FireDAC::EFDException("Unknown table \"" + ATableName + "\": the tables are those a change set changes");
    FDQueryColumns.Close();
    FDQueryColumns.Params.ParamByName("TableName").SetAsString(std::string(found->Table));
    return ListOf(FDQueryColumns, ManagerProtocol::kTableColumnsMember);
}

FireDAC::TFDJSONDataSets TServerMethods1::GetLicensesFirst(std::int64_t ACount) {
    FDQueryLicensesFirst.Close();
    FDQueryLicensesFirst.Params.ParamByName("Count").Value =
        std::clamp<std::int64_t>(ACount, 0, ManagerProtocol::kLicensesFirstMax);
    return ListOf(FDQueryLicensesFirst, ManagerProtocol::MemberOf(ManagerProtocol::GetLicenses));
}

FireDAC::TFDJSONDataSets TServerMethods1::GetSyncState() {
    const SyncState::TState state = SyncState::Read(Connection, History);
    FireDAC::TFDMemTable made = SyncState::DataSetOf(state);
    FDSyncState.Meta = std::move(made.Meta);
    FDSyncState.Rows = std::move(made.Rows);
    FireDAC::TFDJSONDataSets list;
    FireDAC::TFDJSONDataSetsWriter::ListAdd(list, ManagerProtocol::kSyncStateMember, FDSyncState);
    return list;
}

// ---- class description for the application server ----------------------------------------

Datasnap::TPersistentClass TServerMethods1Class() {
    using namespace Datasnap;
    static const TPersistentClass description = [] {
        auto cls = std::make_shared<TDSClass>();
        namespace Protocol = ManagerProtocol;
        cls->Name = std::string(Protocol::kServerClass);
        cls->Create = FactoryOf<TServerMethods1>();
        // Names and parameters come from the protocol vocabulary the clients share.
        const auto method = [](const TDSOperationShape& operation,
                               std::function<void(TServerMethods1&, TDSValues&)> body) {
            return MethodOf<TServerMethods1>(std::string(operation.Name), ParametersOf(operation), std::move(body));
        };
        auto read = [&method](const TDSOperationShape& operation, FireDAC::TFDJSONDataSets (TServerMethods1::*run)()) {
            return method(operation, [run](TServerMethods1& self, TDSValues& v) {
                FireDAC::TFDJSONDataSets list = (self.*run)();
                v[0] = FireDAC::DataSetsToJSON(list);
            });
        };
        cls->Methods = {
            read(Protocol::GetLicenses, &TServerMethods1::GetLicenses),
            method(Protocol::GetLicenseStats,
                   [](TServerMethods1& self, TDSValues& v) {
                       FireDAC::TFDJSONDataSets list = self.GetLicenseStats(ArgString(v[0]));
                       v[1] = FireDAC::DataSetsToJSON(list);
                   }),
            read(Protocol::GetSettings, &TServerMethods1::GetSettings),
            read(Protocol::GetProducts, &TServerMethods1::GetProducts),
            read(Protocol::GetCompanies, &TServerMethods1::GetCompanies),
            read(Protocol::GetLicenseView, &TServerMethods1::GetLicenseView),
            method(Protocol::ApplyChangesLicenseStats,
                   [](TServerMethods1& self, TDSValues& v) {
                       const FireDAC::TFDJSONDeltas deltas = FireDAC::DeltasFromJSON(v[0]);
                       self.ApplyChangesLicenseStats(deltas);
                   }),
            method(Protocol::ApplyChangesChecked,
                   [](TServerMethods1& self, TDSValues& v) {
                       const FireDAC::TFDJSONDeltas deltas = FireDAC::DeltasFromJSON(v[1]);
                       self.ApplyChangesChecked(ArgString(v[0]), deltas);
                   }),
            method(Protocol::GetChangeHistory,
                   [](TServerMethods1& self, TDSValues& v) {
                       FireDAC::TFDJSONDataSets list = self.GetChangeHistory(ArgInteger(v[0]), ArgString(v[1]));
                       v[2] = FireDAC::DataSetsToJSON(list);
                   }),
            method(Protocol::GetTableColumns,
                   [](TServerMethods1& self, TDSValues& v) {
                       FireDAC::TFDJSONDataSets list = self.GetTableColumns(ArgString(v[0]));
                       v[1] = FireDAC::DataSetsToJSON(list);
                   }),
            read(Protocol::GetSyncState, &TServerMethods1::GetSyncState),
            method(Protocol::GetLicensesFirst,
                   [](TServerMethods1& self, TDSValues& v) {
                       FireDAC::TFDJSONDataSets list = self.GetLicensesFirst(ArgInteger(v[0]));
                       v[1] = FireDAC::DataSetsToJSON(list);
                   }),
        };
        return cls;
    }();
    return description;
}

} // namespace ServerMethodsUnit1
