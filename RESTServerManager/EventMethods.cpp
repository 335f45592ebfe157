#include "EventMethods.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "ManagerProtocol.h"
#include "Utils.LicManSettings.h"
#include "Webhooks.h"

namespace EventMethods {

namespace {

// A refused request is the caller's: status 400 with its reason.
template <class F>
auto Refusing(F&& work) {
    try {
        return work();
    } catch (const Webhooks::EWebhookError& refused) {
        throw Datasnap::EDSServerError(400, refused.what());
    }
}

boost::json::object AttemptJson(const Webhooks::TAttempt& a) {
    return {{"endpoint", a.EndpointId}, {"event", a.EventId},         {"type", a.Type},   {"time", a.Time},
            {"status", a.Status},       {"durationMs", a.DurationMs}, {"error", a.Error}, {"result", a.Result}};
}

const std::string& DataBase() { return Utils::LicManSettings::DataBaseName; }

} // namespace

boost::json::value TEventMethods::AddWebhook(const std::string& AUrl, const std::string& AEvents) {
    return Refusing([&] {
        const Webhooks::TEndpoint e = Webhooks::AddEndpoint(DataBase(), AUrl, AEvents);
        return boost::json::value{
            {"id", e.Id}, {"url", e.Url}, {"events", e.Events}, {"created", e.Created}, {"secret", e.Secret}};
    });
}

boost::json::value TEventMethods::ListWebhooks() {
    boost::json::array list;
    for (const Webhooks::TEndpoint& e : Webhooks::ListEndpoints(DataBase()))
        list.push_back(boost::json::object{{"id", e.Id},
                                           {"url", e.Url},
                                           {"events", e.Events},
                                           {"created", e.Created},
                                           {"waiting", e.Waiting},
                                           {"delivered", e.Delivered},
                                           {"failed", e.Failed},
                                           {"attempts", e.Attempts},
                                           {"nextAttempt", e.NextAttempt}});
    return list;
}

boost::json::value TEventMethods::RemoveWebhook(std::int64_t AId) {
    return Refusing([&] {
        if (!Webhooks::RemoveEndpoint(DataBase(), AId))
            throw Webhooks::EWebhookError("There is no webhook endpoint " + std::to_string(AId));
        return boost::json::value{{"removed", AId}};
    });
}

boost::json::value TEventMethods::TestWebhook(std::int64_t AId) {
    return Refusing([&] { return boost::json::value(AttemptJson(Webhooks::SendTest(DataBase(), AId))); });
}

boost::json::value TEventMethods::GetWebhookLog(std::int64_t AId, std::int64_t ALimit) {
    boost::json::array list;
    for (const Webhooks::TAttempt& a : Webhooks::Attempts(DataBase(), AId, ALimit <= 0 ? 100 : ALimit))
        list.push_back(AttemptJson(a));
    return list;
}

Datasnap::TPersistentClass TEventMethodsClass() {
    using namespace Datasnap;
    static const TPersistentClass description = [] {
        auto cls = std::make_shared<TDSClass>();
        namespace Protocol = ManagerProtocol;
        cls->Name = std::string(Protocol::kEventServerClass);
        cls->Create = FactoryOf<TEventMethods>();
        const auto method = [](const TDSOperationShape& operation,
                               std::function<void(TEventMethods&, TDSValues&)> body) {
            return MethodOf<TEventMethods>(std::string(operation.Name), ParametersOf(operation), std::move(body));
        };
        cls->Methods = {
            method(Protocol::AddWebhook,
                   [](TEventMethods& self, TDSValues& v) { v[2] = self.AddWebhook(ArgString(v[0]), ArgString(v[1])); }),
            method(Protocol::ListWebhooks, [](TEventMethods& self, TDSValues& v) { v[0] = self.ListWebhooks(); }),
            method(Protocol::RemoveWebhook,
                   [](TEventMethods& self, TDSValues& v) { v[1] = self.RemoveWebhook(ArgInteger(v[0])); }),
            method(Protocol::TestWebhook,
                   [](TEventMethods& self, TDSValues& v) { v[1] = self.TestWebhook(ArgInteger(v[0])); }),
            method(Protocol::GetWebhookLog,
                   [](TEventMethods& self, TDSValues& v) {
                       v[2] = self.GetWebhookLog(ArgInteger(v[0]), ArgInteger(v[1]));
                   }),
        };
        return cls;
    }();
    return description;
}

} // namespace EventMethods
