// Catalogue: the data sets of the licence data service as quarnctl names them. Everything but
// quarnctl's own command names comes from the vocabulary the service registers
// (ManagerProtocol.h): operations, reply members, change-set names and tables.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "ManagerProtocol.h"

namespace Quarnctl {

struct DataSetInfo {
    std::string_view Command;   // quarnctl's name: "get <Command>"
    std::string_view Operation; // the TServerMethods1 operation that reads it
    std::string_view Member;    // its member name in the reply's data-set list
    std::string_view DeltaName; // its name in a change set; "" when it cannot be changed
    std::string_view Table;     // the table (or view) it reads
    bool ByLicence;             // read per licence: the operation takes a LicenseGUID
};

inline constexpr std::string_view kServerClass = ManagerProtocol::kServerClass;
inline constexpr std::string_view kApplyOperation = ManagerProtocol::ApplyChangesLicenseStats.Name;
// Newer services: the application that refuses rows changed since they were read, with a
// change-set id that makes a retry safe; and the change history.
inline constexpr std::string_view kCheckedApplyOperation = ManagerProtocol::ApplyChangesChecked.Name;
inline constexpr std::string_view kHistoryOperation = ManagerProtocol::GetChangeHistory.Name;
inline constexpr std::string_view kHistoryMember = ManagerProtocol::kHistoryMember;
inline constexpr std::size_t kHistoryPage = ManagerProtocol::kHistoryPage; // the most entries one history read returns

namespace detail {
// quarnctl's command names, in the order of the service's data sets.
inline constexpr std::array<std::string_view, ManagerProtocol::kDataSets.size()> kCommands{
    "licenses", "stats", "settings", "products", "companies", "view"};

constexpr DataSetInfo Info(std::size_t i) {
    const ManagerProtocol::TDataSet& d = ManagerProtocol::kDataSets[i];
    // A read operation with an argument besides its result reads one licence's rows.
    return {kCommands[i], d.Read->Name, d.Member, d.DeltaName, d.Table, d.Read->Parameters.size() > 1};
}
} // namespace detail

// In the order the service applies change sets; the view, which cannot be changed, last.
inline constexpr std::array<DataSetInfo, ManagerProtocol::kDataSets.size()> kDataSets{
    detail::Info(0), detail::Info(1), detail::Info(2), detail::Info(3), detail::Info(4), detail::Info(5)};

// The number of change-set names: they are the first kDeltaCount entries, in the service's order.
inline constexpr std::size_t kDeltaCount = ManagerProtocol::kChangeSetCount;

// The entry whose Command is name, or nullptr.
inline const DataSetInfo* FindCommand(std::string_view name) noexcept {
    for (const DataSetInfo& d : kDataSets)
        if (d.Command == name) return &d;
    return nullptr;
}

} // namespace Quarnctl
