#include "Webhook.h"

#include <initializer_list>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "Error.h"
#include "ManagerProtocol.h"

namespace Quarnctl {

namespace {

namespace Protocol = ManagerProtocol;

// The one JSON result of an event operation.
boost::json::value Call(Session& session, const Datasnap::TDSOperationShape& operation,
                        const std::vector<std::string>& args = {}) {
    boost::json::array result;
    try {
        result = session.Get(Protocol::kEventServerClass, operation.Name, args);
    } catch (const Error& e) {
        if (e.Code() == ExitCode::ServiceError && e.ServiceKind() == Datasnap::TErrorKind::MethodNotFound)
            throw Error(
                ExitCode::ServiceError,
                fmt::format("the service at {} has no webhooks (it is older than quarnctl)", session.Authority()),
                e.ServiceText());
        throw;
    }
    if (result.empty())
        throw Error(ExitCode::ServiceError, fmt::format("{}: the reply holds no result", operation.Name));
    return result.back();
}

FireDAC::TFDValue ValueOf(const boost::json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) return static_cast<std::int64_t>(v.get_uint64());
    if (v.is_string()) return std::string(v.get_string());
    if (v.is_double()) return v.get_double();
    return std::monostate{};
}

// A table of the members named, from a JSON array of objects.
FireDAC::TFDMemTable TableOf(const boost::json::value& list, std::string_view what,
                             std::initializer_list<std::pair<const char*, const char*>> columns) {
    if (!list.is_array()) throw Error(ExitCode::ServiceError, fmt::format("{}: the reply is no list", what));
    FireDAC::TFDMemTable table;
    for (const auto& [title, member] : columns)
        table.Meta.Columns.push_back(FireDAC::TFDColumn{title, "", false, false, true});
    for (const boost::json::value& item : list.get_array()) {
        if (!item.is_object()) throw Error(ExitCode::ServiceError, fmt::format("{}: an entry is no object", what));
        FireDAC::TFDRow row;
        for (const auto& [title, member] : columns) {
            const boost::json::value* v = item.get_object().if_contains(member);
            row.push_back(v ? ValueOf(*v) : FireDAC::TFDValue{});
        }
        table.Rows.push_back(std::move(row));
    }
    return table;
}

std::string Text(const boost::json::value& object, std::string_view member) {
    if (!object.is_object()) return {};
    const boost::json::value* v = object.get_object().if_contains(member);
    if (!v) return {};
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_int64()) return std::to_string(v->get_int64());
    return {};
}

} // namespace

void WebhookAdd(Session& session, const std::string& url, const std::string& events, std::ostream& out) {
    const boost::json::value added = Call(session, Protocol::AddWebhook, {url, events.empty() ? "*" : events});
    out << "webhook " << Text(added, "id") << " added: " << Text(added, "url") << " for " << Text(added, "events")
        << "\n"
        << "secret: " << Text(added, "secret") << "\n"
        << "(the secret is shown this once: keep it where the receiver verifies the signatures)\n";
}

FireDAC::TFDMemTable WebhookList(Session& session) {
    return TableOf(Call(session, Protocol::ListWebhooks), Protocol::ListWebhooks.Name,
                   {{"Id", "id"},
                    {"Url", "url"},
                    {"Events", "events"},
                    {"Created", "created"},
                    {"Waiting", "waiting"},
                    {"Delivered", "delivered"},
                    {"Failed", "failed"},
                    {"Attempts", "attempts"},
                    {"NextAttempt", "nextAttempt"}});
}

void WebhookRemove(Session& session, std::int64_t id, std::ostream& out) {
    Call(session, Protocol::RemoveWebhook, {std::to_string(id)});
    out << "webhook " << id << " removed\n";
}

void WebhookTest(Session& session, std::int64_t id, std::ostream& out) {
    const boost::json::value attempt = Call(session, Protocol::TestWebhook, {std::to_string(id)});
    const std::string status = Text(attempt, "status"), error = Text(attempt, "error");
    const bool acknowledged = status.size() == 3 && status[0] == '2';
    out << "webhook " << id << ": event " << Text(attempt, "event") << " "
        << (acknowledged ? "acknowledged" : "not acknowledged") << " (HTTP " << status << ", "
        << Text(attempt, "durationMs") << " ms" << (error.empty() ? "" : ", " + error) << ")\n";
    if (!acknowledged)
        throw Error(ExitCode::ServiceError, fmt::format("the endpoint of webhook {} did not acknowledge the test", id));
}

FireDAC::TFDMemTable WebhookLog(Session& session, std::int64_t id, std::int64_t limit) {
    return TableOf(Call(session, Protocol::GetWebhookLog, {std::to_string(id), std::to_string(limit)}),
                   Protocol::GetWebhookLog.Name,
                   {{"Endpoint", "endpoint"},
                    {"Event", "event"},
                    {"Type", "type"},
                    {"Time", "time"},
                    {"Status", "status"},
                    {"DurationMs", "durationMs"},
                    {"Result", "result"},
                    {"Error", "error"}});
}

} // namespace Quarnctl
