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
Metrics::TCounter HistoryPruned("quarnhub_history_entries_pruned_total",
                                "Entries dropped from the change history by its retention.");

std::size_t TableIndex(std::string_view table) {
    for (std::size_t t = 0; t + 1 < kTables.size(); ++t)
        if (Text::SameText(table, kTables[t])) return t;
    return kTables.size() - 1;
}

} // namespace

void TAppliedRows::Observe(FireDAC::TFDJSONDeltasApplyUpdates& apply) {
    static_assert(std::tuple_size_v<decltype(rows_)> == kTables.size() &&
                  std::tuple_size_v<decltype(rows_)::value_type> == kOperations.size());
    auto record = std::move(apply.OnRowApplied);
    apply.OnRowApplied = [this, record = std::move(record)](const FireDAC::TFDAppliedRow& row) {
        ++rows_[TableIndex(row.TableName)][static_cast<std::size_t>(row.Kind)];
        if (record) {
            record(row);
            ++entries_;
        }
    };
}

void TAppliedRows::Committed(const FireDAC::TFDJSONErrors& errors) noexcept {
    for (std::size_t t = 0; t < kTables.size(); ++t)
        for (std::size_t o = 0; o < kOperations.size(); ++o)
            if (rows_[t][o] > 0) Rows.Counters[t][o]->Inc(rows_[t][o]);
    HistoryEntries.Inc(entries_);
    RowErrors.Inc(errors.Count());
    Conflicts.Inc(errors.Conflicts());
}

void CountRetriedChangeSet() { Retried.Inc(); }

void CountPrunedEntries(std::uint64_t entries) noexcept { HistoryPruned.Inc(entries); }

} // namespace ServiceMetrics
