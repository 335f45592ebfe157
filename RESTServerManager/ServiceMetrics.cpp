#include "ServiceMetrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "Events.h"
#include "Metrics.h"
#include "Text.h"

namespace ServiceMetrics {

namespace {

// The tables a change set writes; any other spelling counts as "other".
constexpr std::array<std::string_view, 6> kTables{"License", "LicenseStat", "Settings", "Product", "Company", "other"};
constexpr std::array<std::string_view, 3> kOperations{"insert", "update", "delete"};
constexpr std::array<std::string_view, 3> kDeliveryResults{"delivered", "retry", "failed"};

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

namespace {

struct TEventCounters {
    std::array<std::unique_ptr<Metrics::TCounter>, std::size(Events::Types)> Made;
    std::array<std::unique_ptr<Metrics::TCounter>, kDeliveryResults.size()> Deliveries;
    TEventCounters() {
        for (std::size_t t = 0; t < Made.size(); ++t)
            Made[t] = std::make_unique<Metrics::TCounter>("quarnhub_events_total", "Events made, by type.",
                                                          Metrics::Labels({{"type", Events::Types[t]}}));
        for (std::size_t r = 0; r < Deliveries.size(); ++r)
            Deliveries[r] = std::make_unique<Metrics::TCounter>(
                "quarnhub_webhook_deliveries_total",
                "Webhook delivery attempts, by result (delivered; retry: failed, tried again later; failed: given up).",
                Metrics::Labels({{"result", kDeliveryResults[r]}}));
    }
};
TEventCounters EventCounters;
std::atomic<std::int64_t> OutboxWaiting{0}, OutboxOldest{0};
Metrics::TSampled OutboxLength("quarnhub_event_outbox_waiting",
                               "Events of the outbox that an endpoint still waits for.", Metrics::TKind::Gauge,
                               [] { return static_cast<double>(OutboxWaiting.load()); });
Metrics::TSampled OutboxAge("quarnhub_event_outbox_oldest_age_seconds",
                            "Age of the oldest event an endpoint still waits for; 0 when none waits.",
                            Metrics::TKind::Gauge, [] {
                                const std::int64_t oldest = OutboxOldest.load();
                                if (oldest == 0) return 0.0;
                                const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count();
                                return static_cast<double>(std::max<std::int64_t>(0, now - oldest));
                            });

} // namespace

void CountEvent(std::string_view type) noexcept {
    for (std::size_t t = 0; t < std::size(Events::Types); ++t)
        if (type == Events::Types[t]) EventCounters.Made[t]->Inc();
}

void CountDelivery(std::string_view result) noexcept {
    for (std::size_t r = 0; r < kDeliveryResults.size(); ++r)
        if (result == kDeliveryResults[r]) EventCounters.Deliveries[r]->Inc();
}

void SetOutbox(std::int64_t waiting, std::int64_t oldestSeconds) noexcept {
    OutboxWaiting.store(waiting);
    OutboxOldest.store(oldestSeconds);
}

} // namespace ServiceMetrics
