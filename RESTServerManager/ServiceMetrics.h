// ServiceMetrics: what the server methods count (Metrics.h): rows applied by table and
// operation, row errors, conflicts, retried change-set ids and history entries. Called on the
// call's own thread; counting is lock-free.
#pragma once

#include "FireDAC.h"

namespace ServiceMetrics {

// Counts every row the application writes (and, when OnRowApplied was set before, records
// it in the history as well: the handler set before keeps running after the count).
void CountAppliedRows(FireDAC::TFDJSONDeltasApplyUpdates& apply);
// Counts the rows that failed, and among them the conflicts of a checked application.
void CountErrors(const FireDAC::TFDJSONErrors& errors);
// A change-set id applied before came again.
void CountRetriedChangeSet();

} // namespace ServiceMetrics
