// Render: writes the rows of a data set in one of quarnctl's output formats.
//
//   table  aligned columns under a header and a rule, numbers right-aligned, then "(N rows)";
//          cells as Values.h shows them (for people at a terminal)
//   tsv    one header line of column names, then one line per row, fields separated by TAB;
//          cells as Values.h shows them, so no field holds a TAB or a line break
//   csv    RFC 4180 (CR LF line ends); header line of column names; every TEXT value in double
//          quotes ("" inside), NULL as an empty unquoted field, BLOB as x'hex', numbers bare
//   json   an array of objects keyed by column name, one row per line; values as Values.h
//
// Pure functions writing to the given stream; any thread.
#pragma once

#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "FireDAC.h"

namespace Quarnctl {

enum class Format { Table, Tsv, Csv, Json };

// "table", "tsv", "csv" or "json"; nullopt for anything else.
std::optional<Format> ParseFormat(std::string_view name);

void Render(std::ostream& out, const FireDAC::TFDTableMeta& meta, const std::vector<FireDAC::TFDRow>& rows,
            Format format);

} // namespace Quarnctl
