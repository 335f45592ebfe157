// FireDAC.JSON: data-set lists and change sets in their JSON transfer form: one member per
// data set or delta, named as in the list, whose value is the binary storage, compressed and
// written as Base64 lines. Kept apart from FireDAC.h so that only the code that sends or
// receives them depends on Boost.JSON. Same threading and ownership rules as FireDAC.h.
#pragma once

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

// Server side: stores every data set of the list (opening closed ones for the time of the
// call; their errors go through their connection's OnError and propagate).
boost::json::object DataSetsToJSON(TFDJSONDataSets& list);
// Reads a change set; EFDStorageException naming the member on damaged input.
TFDJSONDeltas DeltasFromJSON(const boost::json::value& json,
                             std::size_t maxStorageBytes = DefaultMaxStorageBytes);

// Client side.
using TFDMemTableList = std::vector<std::pair<std::string, TFDMemTable>>;
TFDMemTableList DataSetsFromJSON(const boost::json::value& json,
                                 std::size_t maxStorageBytes = DefaultMaxStorageBytes);
boost::json::object DeltasToJSON(const TFDJSONDeltas& deltas);

} // namespace FireDAC
