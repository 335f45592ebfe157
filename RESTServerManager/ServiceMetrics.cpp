#include "ServiceMetrics.h"

#include <array>
#include <memory>
#include <string_view>

#include "Metrics.h"
#include "Text.h"

namespace ServiceMetrics {

namespace {

// The tables a change set writes; any other spelling counts as "other".
constexpr std::array<std::string_view, 6> kTables{"License", "LicenseStat", "Settings", "Product", "Company", "other"};
constexpr std::array<std::string_view, 3> kOperations{"insert", "update", "delete"};

struct TRowCounters {
    std::array<std::array<std::unique_ptr<Metrics::TCounter>, kOperations.size()>, kTables.size()> Counters;
    TRowCounters() {
        for (std::size_t t = 0; t < kTables.size(); ++t)
            for (std::size_t o = 0; o < kOperations.size(); ++o)
                Counters[t][o] = std::make_unique<Metrics::TCounter>(
                    "quarnhub_rows_applied_total", "Rows written by change sets, by table and operation.",
                    Metrics::Labels({{"table", kTables[t]}, {"operation", kOperations[o]}}));
    }
};
TRowCounters Rows;
Metrics::TCounter RowErrors("quarnhub_row_errors_total", "Rows of change sets that could not be written.");
Metrics::TCounter Conflicts("quarnhub_conflicts_total",
                            "Rows of checked change sets refused because they changed since they were read.");
Metrics::TCounter Retried("quarnhub_changeset_retries_total",
                          "Checked change sets whose id had been applied before (not applied again).");
Metrics::TCounter HistoryEntries("quarnhub_history_entries_total", "Entries recorded in the change history.");

std::size_t TableIndex(std::string_view table) {
    for (std::size_t t = 0; t + 1 < kTables.size(); ++t)
        if (Text::SameText(table, kTables[t])) return t;
    return kTables.size() - 1;
}

} // namespace

void CountAppliedRows(FireDAC::TFDJSONDeltasApplyUpdates& apply) {
    auto record = std::move(apply.OnRowApplied);
    apply.OnRowApplied = [record = std::move(record)](const FireDAC::TFDAppliedRow& row) {
        Rows.Counters[TableIndex(row.TableName)][static_cast<std::size_t>(row.Kind)]->Inc();
        if (record) {
            record(row);
            HistoryEntries.Inc();
        }
    };
}

void CountErrors(const FireDAC::TFDJSONErrors& errors) {
    RowErrors.Inc(errors.Count());
    Conflicts.Inc(errors.Conflicts());
}

void CountRetriedChangeSet() { Retried.Inc(); }

} // namespace ServiceMetrics
