// ManagerProtocol: the remote operations of the licence data service as its server and its
// clients both name them, written once: the server class, every operation with its parameters,
// the data sets the read operations return (member in the reply, name in a change set, table),
// the order in which change sets are applied, and the history's page. ServerMethodsUnit1
// registers exactly these; quarnctl calls them. Also the name of the change history's file
// beside a database, which the service and quarnctl's backups share. Header only: constants
// and one pure function, any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "DSProtocol.h"

namespace ManagerProtocol {

using Datasnap::TDSOperationShape;
using Datasnap::TDSParamDirection;
using Datasnap::TDSParameterShape;
using Datasnap::TDSParamType;

inline constexpr std::string_view kServerClass = "TServerMethods1";

// The change history kept beside a database: "<folder>/<stem>.history<extension>"
// ("DBQuarnbase.sdb" gives "DBQuarnbase.history.sdb"; a name without extension gets ".history").
inline std::string HistoryFileName(const std::string& dataBaseName) {
    std::filesystem::path path(dataBaseName);
    const std::string extension = path.extension().string();
    path.replace_extension();
    return path.string() + ".history" + extension;
}

namespace Parameters {
inline constexpr TDSParameterShape kDataSetsResult{"ReturnParameter", TDSParamType::DataSets,
                                                   TDSParamDirection::ReturnValue};
inline constexpr std::array<TDSParameterShape, 1> kRead{kDataSetsResult};
inline constexpr std::array<TDSParameterShape, 2> kReadByLicence{
    {{"AID", TDSParamType::String, TDSParamDirection::In}, kDataSetsResult}};
inline constexpr std::array<TDSParameterShape, 1> kApply{{{"ADeltaList", TDSParamType::Deltas, TDSParamDirection::In}}};
inline constexpr std::array<TDSParameterShape, 2> kApplyChecked{
    {{"AChangeSetId", TDSParamType::String, TDSParamDirection::In},
     {"ADeltaList", TDSParamType::Deltas, TDSParamDirection::In}}};
inline constexpr std::array<TDSParameterShape, 3> kHistory{
    {{"AFirstSequence", TDSParamType::Integer, TDSParamDirection::In},
     {"ATableName", TDSParamType::String, TDSParamDirection::In},
     kDataSetsResult}};
inline constexpr std::array<TDSParameterShape, 2> kReadFirst{
    {{"ACount", TDSParamType::Integer, TDSParamDirection::In}, kDataSetsResult}};
inline constexpr std::array<TDSParameterShape, 2> kTableColumns{
    {{"ATableName", TDSParamType::String, TDSParamDirection::In}, kDataSetsResult}};
} // namespace Parameters

// The operations, in the order the server class lists them.
inline constexpr TDSOperationShape GetLicenses{"GetLicenses", Parameters::kRead};
inline constexpr TDSOperationShape GetLicenseStats{"GetLicenseStats", Parameters::kReadByLicence};
inline constexpr TDSOperationShape GetSettings{"GetSettings", Parameters::kRead};
inline constexpr TDSOperationShape GetProducts{"GetProducts", Parameters::kRead};
inline constexpr TDSOperationShape GetCompanies{"GetCompanies", Parameters::kRead};
inline constexpr TDSOperationShape GetLicenseView{"GetLicenseView", Parameters::kRead};
inline constexpr TDSOperationShape ApplyChangesLicenseStats{"ApplyChangesLicenseStats", Parameters::kApply};
// Newer: the application that refuses rows changed since they were read, with a change-set id
// that makes a retry safe; and the change history.
inline constexpr TDSOperationShape ApplyChangesChecked{"ApplyChangesChecked", Parameters::kApplyChecked};
inline constexpr TDSOperationShape GetChangeHistory{"GetChangeHistory", Parameters::kHistory};
// Newer: what the data sets' metadata does not carry about a table's columns (their DEFAULT),
// for clients that check a new row before they send it.
inline constexpr TDSOperationShape GetTableColumns{"GetTableColumns", Parameters::kTableColumns};
// Newer: whether a client's copy can be brought up to date from the change history (the
// history's sequences, the licence database's stamp and the epoch of the writes the history
// holds), for clients that keep their data current without reading whole tables again.
inline constexpr TDSOperationShape GetSyncState{"GetSyncState", Parameters::kRead};

// Newer: the first licences of GetLicenses's list (at most kLicensesFirstMax), for a client
// that shows the first screen of a long list before the whole list has arrived.
inline constexpr TDSOperationShape GetLicensesFirst{"GetLicensesFirst", Parameters::kReadFirst};
inline constexpr std::int64_t kLicensesFirstMax = 1000;

inline constexpr std::array<const TDSOperationShape*, 12> kOperations{
    &GetLicenses,    &GetLicenseStats,          &GetSettings,         &GetProducts,      &GetCompanies,
    &GetLicenseView, &ApplyChangesLicenseStats, &ApplyChangesChecked, &GetChangeHistory, &GetTableColumns,
    &GetSyncState,   &GetLicensesFirst};

// The roles a login acts in, in increasing rights: each may do what the ones before it may.
// The one user of the settings file is an administrator.
inline constexpr std::string_view kReader = "reader";
inline constexpr std::string_view kEditor = "editor";
inline constexpr std::string_view kAdministrator = "administrator";
inline constexpr std::array<std::string_view, 3> kRoles{kReader, kEditor, kAdministrator};

// The roles from least on, as a role item authorizes them.
inline std::vector<std::string> RolesFrom(std::string_view least) {
    const auto from = std::ranges::find(kRoles, least);
    return {from, kRoles.end()};
}
// Whether a login with these roles holds least or a higher one.
inline bool HoldsRole(const std::vector<std::string>& roles, std::string_view least) {
    const auto from = std::ranges::find(kRoles, least);
    return std::any_of(from, kRoles.end(),
                       [&](std::string_view role) { return std::ranges::find(roles, role) != roles.end(); });
}

// The least role each operation needs.
struct TRight {
    const TDSOperationShape* Operation;
    std::string_view LeastRole;
};
inline constexpr std::array<TRight, kOperations.size()> kRights{{
    {&GetLicenses, kReader},
    {&GetLicenseStats, kReader},
    {&GetSettings, kReader},
    {&GetProducts, kReader},
    {&GetCompanies, kReader},
    {&GetLicenseView, kReader},
    {&ApplyChangesLicenseStats, kEditor},
    {&ApplyChangesChecked, kEditor},
    {&GetChangeHistory, kReader},
    {&GetTableColumns, kReader},
    {&GetSyncState, kReader},
    {&GetLicensesFirst, kReader},
}};
static_assert(kRights.size() == kOperations.size() &&
                  std::ranges::all_of(kOperations,
                                      [](const TDSOperationShape* op) {
                                          return std::ranges::any_of(
                                              kRights, [op](const TRight& r) { return r.Operation->Name == op->Name; });
                                      }),
              "every operation has its right");
// The backup download (beside the operations) needs an administrator.
inline constexpr std::string_view kBackupRole = kAdministrator;

// ---- accounts and tokens ----------------------------------------------------------------
// A server class of its own beside TServerMethods1, left out of DSAdmin's class list so that
// an original client sees the server as before. Every result is one JSON value.
inline constexpr std::string_view kAccountClass = "TAccountMethods";

namespace Parameters {
inline constexpr TDSParameterShape kJsonResult{"ReturnParameter", TDSParamType::JSONValue,
                                               TDSParamDirection::ReturnValue};
inline constexpr TDSParameterShape kName{"AName", TDSParamType::String, TDSParamDirection::In};
inline constexpr TDSParameterShape kRole{"ARole", TDSParamType::String, TDSParamDirection::In};
inline constexpr TDSParameterShape kPassword{"APassword", TDSParamType::String, TDSParamDirection::In};
inline constexpr std::array<TDSParameterShape, 1> kJsonOnly{kJsonResult};
inline constexpr std::array<TDSParameterShape, 2> kNamed{{kName, kJsonResult}};
inline constexpr std::array<TDSParameterShape, 4> kNewAccount{{kName, kRole, kPassword, kJsonResult}};
inline constexpr std::array<TDSParameterShape, 3> kNameRole{{kName, kRole, kJsonResult}};
inline constexpr std::array<TDSParameterShape, 3> kNamePassword{{kName, kPassword, kJsonResult}};
inline constexpr std::array<TDSParameterShape, 3> kNameEnabled{
    {kName, {"AEnabled", TDSParamType::Boolean, TDSParamDirection::In}, kJsonResult}};
inline constexpr std::array<TDSParameterShape, 3> kPasswords{
    {{"ACurrentPassword", TDSParamType::String, TDSParamDirection::In},
     {"ANewPassword", TDSParamType::String, TDSParamDirection::In},
     kJsonResult}};
inline constexpr std::array<TDSParameterShape, 4> kNewToken{
    {kName, kRole, {"ADays", TDSParamType::Integer, TDSParamDirection::In}, kJsonResult}};
} // namespace Parameters

inline constexpr TDSOperationShape WhoAmI{"WhoAmI", Parameters::kJsonOnly};
inline constexpr TDSOperationShape GetAccounts{"GetAccounts", Parameters::kJsonOnly};
inline constexpr TDSOperationShape AddAccount{"AddAccount", Parameters::kNewAccount};
inline constexpr TDSOperationShape SetAccountRole{"SetAccountRole", Parameters::kNameRole};
inline constexpr TDSOperationShape SetAccountPassword{"SetAccountPassword", Parameters::kNamePassword};
inline constexpr TDSOperationShape SetAccountEnabled{"SetAccountEnabled", Parameters::kNameEnabled};
inline constexpr TDSOperationShape RemoveAccount{"RemoveAccount", Parameters::kNamed};
inline constexpr TDSOperationShape ChangeMyPassword{"ChangeMyPassword", Parameters::kPasswords};
inline constexpr TDSOperationShape CreateToken{"CreateToken", Parameters::kNewToken};
inline constexpr TDSOperationShape GetTokens{"GetTokens", Parameters::kJsonOnly};
inline constexpr TDSOperationShape RevokeToken{"RevokeToken", Parameters::kNamed};

// The account operations with the least role each needs: an administrator manages every
// account and token; everyone else asks who they are, changes their own password and keeps
// their own tokens.
inline constexpr std::array<TRight, 11> kAccountRights{{
    {&WhoAmI, kReader},
    {&GetAccounts, kAdministrator},
    {&AddAccount, kAdministrator},
    {&SetAccountRole, kAdministrator},
    {&SetAccountPassword, kAdministrator},
    {&SetAccountEnabled, kAdministrator},
    {&RemoveAccount, kAdministrator},
    {&ChangeMyPassword, kReader},
    {&CreateToken, kReader},
    {&GetTokens, kReader},
    {&RevokeToken, kReader},
}};

// A data set of the licence database as the operations carry it.
struct TDataSet {
    const TDSOperationShape* Read; // the operation that reads it
    std::string_view Member;       // its member name in the reply's data-set list
    std::string_view DeltaName;    // its name in a change set; "" when it cannot be changed
    std::string_view Table;        // the table (or view) it reads
    std::string_view WriteRole;    // the least role whose change sets may change it
};

// In the order the service applies change sets; the view, which cannot be changed, last.
inline constexpr std::array<TDataSet, 6> kDataSets{{
    {&GetLicenses, "FDQueryLicenses", "License", "License", kEditor},
    {&GetLicenseStats, "LicenseStat", "LicenseStat", "LicenseStat", kEditor},
    {&GetSettings, "Settings", "Settings", "Settings", kAdministrator},
    {&GetProducts, "Products", "Products", "Product", kAdministrator},
    {&GetCompanies, "Company", "Company", "Company", kEditor},
    {&GetLicenseView, "LicenseView", "", "LicenseView", kAdministrator},
}};

// The number of change-set names: they are the first kChangeSetCount data sets.
inline constexpr std::size_t kChangeSetCount =
    static_cast<std::size_t>(std::ranges::count_if(kDataSets, [](const TDataSet& d) { return !d.DeltaName.empty(); }));
static_assert(std::ranges::all_of(kDataSets.begin(), kDataSets.begin() + kChangeSetCount,
                                  [](const TDataSet& d) { return !d.DeltaName.empty(); }),
              "the data sets that can be changed come first");

// The member of the data set a read operation of kDataSets returns ("" for any other).
constexpr std::string_view MemberOf(const TDSOperationShape& read) {
    for (const TDataSet& d : kDataSets)
        if (d.Read == &read) return d.Member;
    return {};
}

// ---- events -----------------------------------------------------------------------------------

// The webhook endpoints' operations (administrators'), in a server class of their own left out
// of DSAdmin's class list, so that an original client sees the server as before. Each answers
// one JSON value (docs/events.md).
inline constexpr std::string_view kEventServerClass = "TEventMethods";

namespace Parameters {
inline constexpr std::array<TDSParameterShape, 3> kAddWebhook{{{"AUrl", TDSParamType::String, TDSParamDirection::In},
                                                               {"AEvents", TDSParamType::String, TDSParamDirection::In},
                                                               kJsonResult}};
inline constexpr std::array<TDSParameterShape, 2> kWebhookById{
    {{"AId", TDSParamType::Integer, TDSParamDirection::In}, kJsonResult}};
inline constexpr std::array<TDSParameterShape, 3> kWebhookLog{{{"AId", TDSParamType::Integer, TDSParamDirection::In},
                                                               {"ALimit", TDSParamType::Integer, TDSParamDirection::In},
                                                               kJsonResult}};
} // namespace Parameters

// {"id","url","events","created","secret"}: the secret is shown here only.
inline constexpr TDSOperationShape AddWebhook{"AddWebhook", Parameters::kAddWebhook};
// [{"id","url","events","created","waiting","delivered","failed","attempts","nextAttempt"}]
inline constexpr TDSOperationShape ListWebhooks{"ListWebhooks", Parameters::kJsonOnly};
// {"removed": id}; an unknown id fails.
inline constexpr TDSOperationShape RemoveWebhook{"RemoveWebhook", Parameters::kWebhookById};
// Sends a webhook.test event now: the attempt as GetWebhookLog shows it.
inline constexpr TDSOperationShape TestWebhook{"TestWebhook", Parameters::kWebhookById};
// The newest attempts first (AId 0: of every endpoint), at most ALimit:
// [{"endpoint","event","type","time","status","durationMs","error","result"}]
inline constexpr TDSOperationShape GetWebhookLog{"GetWebhookLog", Parameters::kWebhookLog};

inline constexpr std::array<const TDSOperationShape*, 5> kEventOperations{&AddWebhook, &ListWebhooks, &RemoveWebhook,
                                                                          &TestWebhook, &GetWebhookLog};
// Every one of them is an administrator's: the endpoints see every change.
inline constexpr std::array<TRight, kEventOperations.size()> kEventRights{{
    {&AddWebhook, kAdministrator},
    {&ListWebhooks, kAdministrator},
    {&RemoveWebhook, kAdministrator},
    {&TestWebhook, kAdministrator},
    {&GetWebhookLog, kAdministrator},
}};

// GetChangeHistory's one data set and the most entries one call returns.
inline constexpr std::string_view kHistoryMember = "ChangeHistory";
inline constexpr std::size_t kHistoryPage = 10000;

// GetTableColumns's one data set.
inline constexpr std::string_view kTableColumnsMember = "TableColumns";

// GetSyncState's one data set (one row).
inline constexpr std::string_view kSyncStateMember = "SyncState";

} // namespace ManagerProtocol
