// Webhook: quarnctl's webhook commands, over the service's TEventMethods operations
// (ManagerProtocol::kEventOperations; docs/events.md). Failures are Error (Error.h).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "FireDAC.h"
#include "Session.h"

namespace Quarnctl {

// Adds an endpoint and writes its id and its secret (which the service never shows again).
void WebhookAdd(Session& session, const std::string& url, const std::string& events, std::ostream& out);
// One row per endpoint: Id, Url, Events, Created, Waiting, Delivered, Failed, Attempts, NextAttempt.
FireDAC::TFDMemTable WebhookList(Session& session);
void WebhookRemove(Session& session, std::int64_t id, std::ostream& out);
// Sends a webhook.test event now and writes the attempt's result; Error(ServiceError) when the
// endpoint did not acknowledge it.
void WebhookTest(Session& session, std::int64_t id, std::ostream& out);
// The newest attempts first (id 0: of every endpoint), at most limit: Endpoint, Event, Type,
// Time, Status, DurationMs, Result, Error.
FireDAC::TFDMemTable WebhookLog(Session& session, std::int64_t id, std::int64_t limit);

} // namespace Quarnctl
