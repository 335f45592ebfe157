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

inline constexpr std::array<const TDSOperationShape*, 9> kOperations{
    &GetLicenses,    &GetLicenseStats,          &GetSettings,         &GetProducts,     &GetCompanies,
    &GetLicenseView, &ApplyChangesLicenseStats, &ApplyChangesChecked, &GetChangeHistory};

// A data set of the licence database as the operations carry it.
struct TDataSet {
    const TDSOperationShape* Read; // the operation that reads it
    std::string_view Member;       // its member name in the reply's data-set list
    std::string_view DeltaName;    // its name in a change set; "" when it cannot be changed
    std::string_view Table;        // the table (or view) it reads
};

// In the order the service applies change sets; the view, which cannot be changed, last.
inline constexpr std::array<TDataSet, 6> kDataSets{{
    {&GetLicenses, "FDQueryLicenses", "License", "License"},
    {&GetLicenseStats, "LicenseStat", "LicenseStat", "LicenseStat"},
    {&GetSettings, "Settings", "Settings", "Settings"},
    {&GetProducts, "Products", "Products", "Product"},
    {&GetCompanies, "Company", "Company", "Company"},
    {&GetLicenseView, "LicenseView", "", "LicenseView"},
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

// The webhook endpoints' operations (administrators'), in a server class of their own so that
// TServerMethods1 stays as its clients know it. Each answers JSON (docs/events.md).
inline constexpr std::string_view kEventServerClass = "TEventMethods";

namespace Parameters {
inline constexpr TDSParameterShape kJsonResult{"ReturnParameter", TDSParamType::JSONValue,
                                               TDSParamDirection::ReturnValue};
inline constexpr std::array<TDSParameterShape, 3> kAddWebhook{{{"AUrl", TDSParamType::String, TDSParamDirection::In},
                                                               {"AEvents", TDSParamType::String, TDSParamDirection::In},
                                                               kJsonResult}};
inline constexpr std::array<TDSParameterShape, 1> kListWebhooks{kJsonResult};
inline constexpr std::array<TDSParameterShape, 2> kWebhookById{
    {{"AId", TDSParamType::Integer, TDSParamDirection::In}, kJsonResult}};
inline constexpr std::array<TDSParameterShape, 3> kWebhookLog{{{"AId", TDSParamType::Integer, TDSParamDirection::In},
                                                               {"ALimit", TDSParamType::Integer, TDSParamDirection::In},
                                                               kJsonResult}};
} // namespace Parameters

// {"id","url","events","created","secret"}: the secret is shown here only.
inline constexpr TDSOperationShape AddWebhook{"AddWebhook", Parameters::kAddWebhook};
// [{"id","url","events","created","waiting","delivered","failed","attempts","nextAttempt"}]
inline constexpr TDSOperationShape ListWebhooks{"ListWebhooks", Parameters::kListWebhooks};
// {"removed": id}; an unknown id fails.
inline constexpr TDSOperationShape RemoveWebhook{"RemoveWebhook", Parameters::kWebhookById};
// Sends a webhook.test event now: the attempt as GetWebhookLog shows it.
inline constexpr TDSOperationShape TestWebhook{"TestWebhook", Parameters::kWebhookById};
// The newest attempts first (AId 0: of every endpoint), at most ALimit:
// [{"endpoint","event","type","time","status","durationMs","error","result"}]
inline constexpr TDSOperationShape GetWebhookLog{"GetWebhookLog", Parameters::kWebhookLog};

inline constexpr std::array<const TDSOperationShape*, 5> kEventOperations{&AddWebhook, &ListWebhooks, &RemoveWebhook,
                                                                          &TestWebhook, &GetWebhookLog};

// GetChangeHistory's one data set and the most entries one call returns.
inline constexpr std::string_view kHistoryMember = "ChangeHistory";
inline constexpr std::size_t kHistoryPage = 10000;

} // namespace ManagerProtocol
