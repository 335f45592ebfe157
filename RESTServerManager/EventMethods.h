// EventMethods: the server methods module TEventMethods, the administrators' operations on
// the webhook endpoints (ManagerProtocol::kEventOperations; Webhooks.h does the work). A fresh
// instance per call, as TServerMethods1; it works on the licence database the settings name.
// A refused request (a URL that cannot be used, an unknown event type or endpoint) fails the
// call with status 400 and its reason; the secret of an endpoint appears in AddWebhook's
// answer only, and in no log line.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "DSServer.h"

namespace EventMethods {

class TEventMethods {
public:
    boost::json::value AddWebhook(const std::string& AUrl, const std::string& AEvents);
    boost::json::value ListWebhooks();
    boost::json::value RemoveWebhook(std::int64_t AId);
    boost::json::value TestWebhook(std::int64_t AId);
    boost::json::value GetWebhookLog(std::int64_t AId, std::int64_t ALimit);
};

// The class description the application server serves under "TEventMethods".
Datasnap::TPersistentClass TEventMethodsClass();

} // namespace EventMethods
