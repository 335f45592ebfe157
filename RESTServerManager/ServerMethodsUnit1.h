// ServerMethodsUnit1: the server methods module TServerMethods1, the operations of the remote
// administration interface (the list is "Remote operations" below): read operations, each
// returning one table or view of the licence database (or its change history) as a data-set
// list, and write operations that apply a change set.
//
// A new instance serves exactly one call on one thread and is destroyed after it; it owns its
// connection and queries. The lists returned by the read operations refer to the instance's
// queries, so the caller converts them (FireDAC::DataSetsToJSON, which opens the database and
// runs the query) before destroying the instance. Failures propagate as exceptions; database
// errors are logged by ConnectionError on their way out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ChangeHistory.h"
#include "DSServer.h"
#include "FireDAC.h"
#include "ManagerProtocol.h"

namespace ServerMethodsUnit1 {

class TServerMethods1 {
public:
    TServerMethods1(); // creates the components, binds their events, runs DataModuleCreate
    TServerMethods1(const TServerMethods1&) = delete;
    TServerMethods1& operator=(const TServerMethods1&) = delete;

    // Components, in declaration order.
    FireDAC::TFDConnection Connection;
    FireDAC::TFDQuery FDQueryLicenses;
    FireDAC::TFDQuery FDQueryLicenseStat;
    FireDAC::TFDQuery FDQuerySettings;
    FireDAC::TFDQuery FDQueryProducts;
    FireDAC::TFDQuery FDQueryView;
    FireDAC::TFDQuery FDQueryCompany;
    FireDAC::TFDQuery FDQueryHistory;
    FireDAC::TFDQuery FDQueryColumns;
    FireDAC::TFDQuery FDQueryLicensesFirst;
    FireDAC::TFDMemTable FDSyncState;      // GetSyncState's one row, made by the call
    ChangeHistory::TChangeHistory History; // the change history beside the licence database

    // Event handlers.
    void DataModuleCreate(TServerMethods1& Sender);
    void ConnectionBeforeConnect(FireDAC::TFDConnection& Sender);
    void ConnectionError(FireDAC::TFDConnection& ASender, FireDAC::TFDComponent* AInitiator,
                         const FireDAC::EFDException* AException);

    // Remote operations.
    FireDAC::TFDJSONDataSets GetLicenses();                           // "FDQueryLicenses"
    FireDAC::TFDJSONDataSets GetLicenseStats(const std::string& AID); // "LicenseStat"
    FireDAC::TFDJSONDataSets GetSettings();                           // "Settings"
    FireDAC::TFDJSONDataSets GetProducts();                           // "Products"
    FireDAC::TFDJSONDataSets GetCompanies();                          // "Company"
    FireDAC::TFDJSONDataSets GetLicenseView();                        // "LicenseView"
    // Applies "License", "LicenseStat", "Settings", "Products", "Company" in this order, all
    // in one transaction. Rows that fail are collected; then the work done is committed and
    // the call fails with the error text. An exception (a missing delta name, a locked
    // database) rolls everything back.
    void ApplyChangesLicenseStats(const FireDAC::TFDJSONDeltas& ADeltaList);

    // The same application, refusing modified and deleted rows that changed since the client
    // read them (row errors naming the conflicting columns). AChangeSetId names the change set:
    // an id applied before is not applied again; the call ends as the first one did.
    void ApplyChangesChecked(const std::string& AChangeSetId, const FireDAC::TFDJSONDeltas& ADeltaList);

    // "ChangeHistory": the history entries from AFirstSequence on, of the table ATableName
    // (letter case ignored) or of every table when it is empty; at most
    // ChangeHistory::MaxEntriesPerRead, oldest first.
    FireDAC::TFDJSONDataSets GetChangeHistory(std::int64_t AFirstSequence, const std::string& ATableName);

    // "TableColumns": the columns of ATableName, one of the tables a change set changes (letter
    // case ignored), as the database declares them: Name, Type, NotNull (0 or 1), DefaultValue
    // (the DEFAULT's SQL text, NULL for none) and PrimaryKey (its place in the key from 1, 0
    // for none), in table order. Another name fails the call.
    FireDAC::TFDJSONDataSets GetTableColumns(const std::string& ATableName);

    // "FDQueryLicenses": the first ACount licences of GetLicenses's list, in its order (at most
    // ManagerProtocol::kLicensesFirstMax; none for 0 or less), its columns as GetLicenses has them.
    FireDAC::TFDJSONDataSets GetLicensesFirst(std::int64_t ACount);

    // "SyncState": one row telling whether a copy read earlier can be brought up to date from
    // the change history (SyncState.h): FirstSequence and LastSequence of the entries kept,
    // Stamp (the licence database's change counter), Epoch (NULL when the file may hold writes
    // the history does not) with the EpochStamp it began at, and Run.
    FireDAC::TFDJSONDataSets GetSyncState();

private:
    // What a change application answers: the error text ("" when every row was written) and
    // whether a row was refused for having changed since it was read.
    struct TApplyResult {
        std::string Errors;
        bool Conflict = false;
    };
    // Applies the five deltas in one transaction with their history. With a change-set id, rows
    // are checked and the id kept.
    TApplyResult ApplyDeltas(const FireDAC::TFDJSONDeltas& deltas, const std::string* changeSetId);
};

// The change-set names in the order ApplyChangesLicenseStats applies them, each with the query
// of the table it changes.
struct TApplyStep {
    std::string_view DeltaName;
    FireDAC::TFDQuery TServerMethods1::*Query;
};
inline constexpr auto kApplyOrder = std::to_array<TApplyStep>({
    {ManagerProtocol::kDataSets[0].DeltaName, &TServerMethods1::FDQueryLicenses},
    {ManagerProtocol::kDataSets[1].DeltaName, &TServerMethods1::FDQueryLicenseStat},
    {ManagerProtocol::kDataSets[2].DeltaName, &TServerMethods1::FDQuerySettings},
    {ManagerProtocol::kDataSets[3].DeltaName, &TServerMethods1::FDQueryProducts},
    {ManagerProtocol::kDataSets[4].DeltaName, &TServerMethods1::FDQueryCompany},
});
static_assert(kApplyOrder.size() == ManagerProtocol::kChangeSetCount, "every change-set name has its query");

// The class description the application server serves: the name "TServerMethods1", a fresh
// instance per call, and every remote operation with its parameters. Each read operation's
// data-set list is converted to its transfer form while its instance still exists; the change
// set arrives in its transfer form and is decoded before the operation runs.
Datasnap::TPersistentClass TServerMethods1Class();

} // namespace ServerMethodsUnit1
