// Events: what happened to the licence database, as events waiting in an outbox for the
// webhook endpoints (Webhooks.h delivers them; docs/events.md describes them to receivers).
//
// The outbox lives in the change history's file beside the licence database (attached as
// "history"), in tables of its own, created when missing, so a file written before them is
// read and extended as it is, and a service that knows nothing of them keeps working on it:
//
//   EventOutbox        Seq (never reused), EventId ("evt_" + 32 hex digits), Type, Time, Body:
//                      the JSON text delivered, exactly as signed
//   EventEndpoint      EndpointId, Url, Events ("*" or type names separated by commas),
//                      Secret (encrypted under the settings key), Created, Cursor (the Seq of
//                      the last event done with: delivered, given up, or not wanted), Attempts,
//                      FirstAttempt, NextAttempt (Unix ms; of the event after Cursor), Delivered,
//                      Failed (counts)
//   EventAttempt       one row per delivery attempt: endpoint, event, time, HTTP status (0 when
//                      none came), duration, error, result ("delivered", "retry", "failed"),
//                      kept AttemptRetention
//   EventExpiryNotice  RowKey, Threshold (days; 0 for expired), ExpiresOn: a notice made once
//
// Change events (TEventMaker) are written on the change call's connection inside its
// transaction, so an event exists exactly when its change committed. Expiry events
// (ScanExpiries) and backup failures are written by their own short transactions. Every
// function here throws FireDAC::EFDException on a database failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ChangeHistory.h"
#include "FireDAC.h"

namespace Events {

// The event types, in the order the metrics and the docs list them.
inline constexpr const char* Types[] = {
    "license.created", "license.updated", "license.deleted", "license.expiring-soon",
    "license.expired", "company.created", "company.updated", "company.deleted",
    "product.created", "product.updated", "product.deleted", "backup.failed",
};
bool IsType(std::string_view type);

inline constexpr std::chrono::hours AttemptRetention{24 * 7};

// The tables of the outbox, created when missing (on a connection with "history" attached).
void CreateTables(FireDAC::TFDConnection& connection);

// A connection of its own to the outbox, for its short transactions off the calls (delivery,
// scans, backups, endpoint changes): the history file attached as "history" to an in-memory
// main database, so that it locks the history file only, never the licence database. Without
// create, a history file that does not exist yet, or holds no outbox, is left alone and the
// result is false (nothing to read). Close the connection (or let it go) at once after its
// work: its locks are held until then.
bool OpenOutbox(FireDAC::TFDConnection& connection, const std::string& dataBaseName, bool create);

// The change events of one change call, gathered while its rows are applied and written into
// the outbox before its transaction commits. One per call, on the call's thread.
class TEventMaker {
public:
    void Record(const FireDAC::TFDAppliedRow& row);
    // Inside the transaction: writes the events gathered (and creates the tables when missing).
    void Write(FireDAC::TFDConnection& connection);
    // After the commit: counts the events written; true when an expiry date was set or changed
    // (the scan should look again).
    bool Committed() noexcept;
    std::size_t Count() const noexcept { return events_.size(); }

private:
    struct TEvent {
        const char* Type;
        std::string Data; // JSON object
    };
    std::vector<TEvent> events_;
    bool expiryChanged_ = false;
};

// A new event id: "evt_" and 32 hexadecimal digits of random bytes.
std::string NewEventId();
// The body of an event as delivered: {"id":..,"type":..,"time":..,"data":<data>}.
std::string EventBody(std::string_view id, std::string_view type, std::string_view time, std::string_view data);
// UTC with milliseconds: "2027-01-03T21:54:36.123Z", as the change history writes its times.
using ChangeHistory::TimeText;

// Writes one event in a transaction of its own (backup.failed). Never throws: a failure is
// logged, since the caller reports a failure of its own already.
void RecordStandalone(const std::string& dataBaseName, const char* type, const std::string& data) noexcept;

// The expiry thresholds in days, from the setting EventExpiryDays: positive whole numbers
// separated by commas, largest first; a text that holds none gives the default 30 and 7.
std::vector<std::int32_t> ExpiryThresholds(std::string_view setting);

// Looks at every licence's expiry date (the first column of License whose name holds
// "expir", any letter case; dates or times SQLite's julianday reads) at `now` and writes
// license.expiring-soon once the date is within a threshold (one event, for the smallest
// threshold reached; the larger ones are noted as done too) and license.expired once it has
// passed; each once per licence, threshold and date. Returns the events written.
std::size_t ScanExpiries(const std::string& dataBaseName, const std::vector<std::int32_t>& thresholds,
                         std::chrono::system_clock::time_point now);

} // namespace Events
