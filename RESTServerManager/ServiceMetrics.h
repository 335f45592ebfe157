// ServiceMetrics: what the server methods count (Metrics.h): rows applied by table and
// operation, row errors, conflicts, retried change-set ids and history entries; and the
// events: made by type, webhook deliveries by result, the outbox's length and the age of its
// oldest waiting event. Any thread; counting is lock-free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FireDAC.h"

namespace ServiceMetrics {

// The figures of one change application, gathered while its transaction runs and counted
// only once it has committed: the rows of a call rolled back were never applied and its
// history entries are gone. One instance per call, on the call's thread; it must outlive the
// application it observes.
class TAppliedRows {
public:
    // Tallies every row the application writes (and, when OnRowApplied was set before, the
    // entry it records in the history: the handler set before keeps running after the tally).
    void Observe(FireDAC::TFDJSONDeltasApplyUpdates& apply);
    // After the commit: counts the rows and entries tallied, and the rows that failed (among
    // them the conflicts of a checked application).
    void Committed(const FireDAC::TFDJSONErrors& errors) noexcept;

private:
    // By table (License, LicenseStat, Settings, Product, Company, any other) and operation.
    std::array<std::array<std::uint64_t, 3>, 6> rows_{};
    std::uint64_t entries_ = 0;
};

// A change-set id applied before came again.
void CountRetriedChangeSet();
// Entries the retention dropped from the change history, once the call has committed.
void CountPrunedEntries(std::uint64_t entries) noexcept;

// Events (Events.h): one made and committed, of a type of Events::Types (others are not counted).
void CountEvent(std::string_view type) noexcept;
// One webhook delivery attempt, by its result: "delivered", "retry" (failed, tried again later)
// or "failed" (given up).
void CountDelivery(std::string_view result) noexcept;
// The outbox as the delivery last saw it: events some endpoint still waits for, and the time
// (Unix seconds) of the oldest of them (0 when none).
void SetOutbox(std::int64_t waiting, std::int64_t oldestSeconds) noexcept;

} // namespace ServiceMetrics
