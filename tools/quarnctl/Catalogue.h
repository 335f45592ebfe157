// Catalogue: the data sets of the licence data service as quarnctl names them, with the
// service's operation, reply member, change-set name and table for each.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace Quarnctl {

struct DataSetInfo {
    std::string_view Command;   // quarnctl's name: "get <Command>"
    std::string_view Operation; // the TServerMethods1 operation that reads it
    std::string_view Member;    // its member name in the reply's data-set list
    std::string_view DeltaName; // its name in a change set; "" when it cannot be changed
    std::string_view Table;     // the table (or view) it reads
    bool ByLicence;             // read per licence: the operation takes a LicenseGUID
};

inline constexpr std::string_view kServerClass = "TServerMethods1";
inline constexpr std::string_view kApplyOperation = "ApplyChangesLicenseStats";
// Newer services: the application that refuses rows changed since they were read, with a
// change-set id that makes a retry safe; and the change history.
inline constexpr std::string_view kCheckedApplyOperation = "ApplyChangesChecked";
inline constexpr std::string_view kHistoryOperation = "GetChangeHistory";
inline constexpr std::string_view kHistoryMember = "ChangeHistory";
inline constexpr std::size_t kHistoryPage = 10000; // the most entries one history read returns

// In the order the service applies change sets; the view, which cannot be changed, last.
inline constexpr auto kDataSets = std::to_array<DataSetInfo>({
    {"licenses", "GetLicenses", "FDQueryLicenses", "License", "License", false},
    {"stats", "GetLicenseStats", "LicenseStat", "LicenseStat", "LicenseStat", true},
    {"settings", "GetSettings", "Settings", "Settings", "Settings", false},
    {"products", "GetProducts", "Products", "Products", "Product", false},
    {"companies", "GetCompanies", "Company", "Company", "Company", false},
    {"view", "GetLicenseView", "LicenseView", "", "LicenseView", false},
});

// The number of change-set names: they are the first kDeltaCount entries, in the service's order.
inline constexpr std::size_t kDeltaCount = static_cast<std::size_t>(
    std::ranges::count_if(kDataSets, [](const DataSetInfo& d) { return !d.DeltaName.empty(); }));
static_assert(std::ranges::all_of(kDataSets.begin(), kDataSets.begin() + kDeltaCount,
                                  [](const DataSetInfo& d) { return !d.DeltaName.empty(); }),
              "the data sets that can be changed come first");

// The entry whose Command is name, or nullptr.
inline const DataSetInfo* FindCommand(std::string_view name) noexcept {
    for (const DataSetInfo& d : kDataSets)
        if (d.Command == name) return &d;
    return nullptr;
}

} // namespace Quarnctl
