// FireDAC.JSON: data-set lists and change sets in their JSON transfer form: one member per
// data set or delta, named as in the list, whose value is the binary storage, compressed and
// written as Base64 lines. Kept apart from FireDAC.h so that only the code that sends or
// receives them depends on Boost.JSON. Same threading and ownership rules as FireDAC.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "FireDAC.h"

namespace FireDAC {

// The largest binary storage a reader accepts after decompression.
inline constexpr std::size_t DefaultMaxStorageBytes = std::size_t{1} << 30;
// The most one change set may inflate to, all its deltas together (the request body limit).
inline constexpr std::size_t MaxChangeSetBytes = std::size_t{256} << 20;

// The process-wide budget for inflated change sets: what all change sets being decoded or
// applied at one time may inflate to together. A change set that does not fit waits up to
// `wait` for others to end, then fails with a clear error; memory held for change sets stays
// near twice the budget (the inflated storage and the decoded values).
inline constexpr std::size_t DefaultInflateBudgetBytes = std::size_t{512} << 20;
inline constexpr std::chrono::milliseconds DefaultInflateBudgetWait{2000};
void SetInflateBudget(std::size_t bytes, std::chrono::milliseconds wait = DefaultInflateBudgetWait);
std::size_t InflateBudgetInUse();

// Server side: stores every data set of the list (opening closed ones for the time of the
// call; their errors go through their connection's OnError and propagate).
boost::json::object DataSetsToJSON(TFDJSONDataSets& list);
// Reads a change set; EFDStorageException naming the member on damaged input, TooLarge when
// the deltas together inflate to more than maxTotalBytes. Every member is first checked and
// counted without keeping what it inflates to; then the total is taken from the process-wide
// budget (held by the result's Lease), and only then inflated and decoded one member at a
// time, so the peak is the decoded deltas plus one member's storage.
TFDJSONDeltas DeltasFromJSON(const boost::json::value& json, std::size_t maxTotalBytes = MaxChangeSetBytes);

// Client side.
using TFDMemTableList = std::vector<std::pair<std::string, TFDMemTable>>;
TFDMemTableList DataSetsFromJSON(const boost::json::value& json, std::size_t maxStorageBytes = DefaultMaxStorageBytes);
boost::json::object DeltasToJSON(const TFDJSONDeltas& deltas);

} // namespace FireDAC
