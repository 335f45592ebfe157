// Fuzzes the reading of the change history's batches (ChangeHistory.h, grammar in
// docs/wire-format.md): one ChangeBatch row of a history whose Columns, Entries and LastSeq
// come from the input (byte 0: LastSeq, from 0 to 15, FirstSeq being 1; byte 1: the length of
// Columns; the rest: Columns, then Entries), read by TChangeHistory::PrepareRead. A damaged
// batch ends in EFDException; a batch that reads gives one entry per sequence number, each an
// operation of the three with its key and values as JSON objects (NULL where there are none).
#include "ChangeHistory.h"
#include "FireDAC.h"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

FireDAC::TFDConnection* g_connection = nullptr;
ChangeHistory::TChangeHistory* g_history = nullptr;

void Check(bool good, int line = __builtin_LINE()) {
    if (good) return;
    std::fprintf(stderr, "fuzz_history: the check of line %d failed\n", line);
    std::abort();
}

bool IsJsonObject(const FireDAC::TFDValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    if (!text) return false;
    boost::system::error_code ec;
    const boost::json::value json = boost::json::parse(*text, ec);
    return !ec && json.is_object();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_connection = new FireDAC::TFDConnection("FuzzHistory");
    g_connection->Params.SetValue("DriverID", "SQLite");
    g_connection->Params.SetValue("Database", ":memory:");
    g_history = new ChangeHistory::TChangeHistory(*g_connection);
    g_history->AttachForReading(); // no history file: an empty history in memory
    g_connection->ExecSQL(
        "INSERT INTO history.ChangeCall VALUES (1, '2026-12-14T11:03:22.123Z', 'admin', '::1', NULL)");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size - 2 < data[1]) return 0;
    const std::int64_t lastSeq = data[0] % 16;
    const FireDAC::TBytes columns(data + 2, data + 2 + data[1]);
    const FireDAC::TBytes entries(data + 2 + data[1], data + size);
    g_connection->ExecSQL("DELETE FROM history.ChangeBatch");
    g_connection->ExecSQL("INSERT INTO history.ChangeBatch VALUES (1, ?1, 1, 'Settings', ?2, ?3)",
                          {lastSeq, columns, entries});
    try {
        g_history->PrepareRead(0, "");
    } catch (const FireDAC::EFDException&) {
        return 0;
    }
    FireDAC::TFDQuery read;
    read.Connection = g_connection;
    read.SQL = "SELECT Seq, Operation, RowKey, OldValues, NewValues FROM temp.ChangeEntry ORDER BY Seq";
    read.Open();
    const auto& rows = read.Data().Rows;
    Check(static_cast<std::int64_t>(rows.size()) == lastSeq);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const FireDAC::TFDRow& row = rows[i];
        Check(std::get<std::int64_t>(row[0]) == static_cast<std::int64_t>(i) + 1);
        const std::string& operation = std::get<std::string>(row[1]);
        Check(operation == "insert" || operation == "update" || operation == "delete");
        Check(IsJsonObject(row[2]));
        Check(operation == "insert" ? std::holds_alternative<std::monostate>(row[3]) : IsJsonObject(row[3]));
        Check(operation == "delete" ? std::holds_alternative<std::monostate>(row[4]) : IsJsonObject(row[4]));
    }
    return 0;
}
