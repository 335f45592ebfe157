/*
 * Runs web requests against a fake server class inside the test process, with no socket. FakeClass
 * describes each method by name, parameters and handler; the TTestModule constructor wires that
 * class to the dispatcher, a log of errors, a log of authentications and a default page. Dispatch
 * passes a call through the module, drains a streamed body and returns a flat reply, from which
 * SessionOf takes the session identifier. The module's handlers hold its address, so it must stay
 * where it was built.
 */
#include "RpcTestModule.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <stdexcept>

namespace RpcTest {

using namespace Datasnap;

TPersistentClass FakeClass() {
    auto cls = std::make_shared<TDSClass>();
    cls->Name = "TFake";
    cls->Create = FactoryOf<TFake>();
    const TDSParameter ret{"ReturnParameter", TDSParamType::String, TDSParamDirection::ReturnValue};
    // The returned handler copies prefix because it outlives this call, while ret is only read
    // during FakeClass. Slot i of v belongs to parameter i, so updateEcho with "x" reads v[0] and
    // leaves "update:x" in v[1].
    auto echo = [&](std::string name, std::string prefix) {
        return MethodOf<TFake>(name, {{"Value", TDSParamType::String, TDSParamDirection::In}, ret},
                               [prefix](TFake&, TDSValues& v) { v[1] = boost::json::string(prefix + ArgString(v[0])); });
    };
    cls->Methods = {
        echo("Echo", ""),
        echo("updateEcho", "update:"),
        echo("acceptEcho", "accept:"),
        echo("cancelEcho", "cancel:"),
        MethodOf<TFake>("EchoJSON",
                        {{"Value", TDSParamType::JSONValue, TDSParamDirection::In},
                         {"ReturnParameter", TDSParamType::JSONValue, TDSParamDirection::ReturnValue}},
                        [](TFake&, TDSValues& v) { v[1] = v[0]; }),
        MethodOf<TFake>("Add",
                        {{"A", TDSParamType::Integer, TDSParamDirection::In},
                         {"B", TDSParamType::Integer, TDSParamDirection::In},
                         {"ReturnParameter", TDSParamType::Integer, TDSParamDirection::ReturnValue}},
                        [](TFake&, TDSValues& v) { v[2] = ArgInteger(v[0]) + ArgInteger(v[1]); }),
        // Return value declared first: results still put it last.
        MethodOf<TFake>("Split",
                        {{"ReturnParameter", TDSParamType::Boolean, TDSParamDirection::ReturnValue},
                         {"Text", TDSParamType::String, TDSParamDirection::In},
                         {"Head", TDSParamType::String, TDSParamDirection::Out},
                         {"Count", TDSParamType::Integer, TDSParamDirection::InOut}},
                        [](TFake&, TDSValues& v) {
                            // The return value takes slot 0 here, which moves Text to v[1]. Text
                            // "abc" with Count 2 gives Head "a", Count 5 and true; an empty Text
                            // gives an empty Head, an unchanged Count and false.
                            std::string text = ArgString(v[1]);
                            v[2] = boost::json::string(text.substr(0, 1));
                            v[3] = ArgInteger(v[3]) + static_cast<std::int64_t>(text.size());
                            v[0] = !text.empty();
                        }),
        MethodOf<TFake>("Table", {{"ReturnParameter", TDSParamType::DataSets, TDSParamDirection::ReturnValue}},
                        [](TFake&, TDSValues& v) {
                            // Exactly one instance must be alive: zero means it was destroyed
                            // before the result was made, and a second one living elsewhere fails
                            // too.
                            if (TFake::Alive != 1) throw std::runtime_error("converted without its instance");
                            v[0] = boost::json::object{{"Rows", "eJwrSS0u0c1IzcnJBwAWuAPn"}};
                        }),
        MethodOf<TFake>("Apply",
                        {{"Delta", TDSParamType::Deltas, TDSParamDirection::In},
                         {"ReturnParameter", TDSParamType::Integer, TDSParamDirection::ReturnValue}},
                        [](TFake&, TDSValues& v) { v[1] = static_cast<std::int64_t>(v[0].as_object().size()); }),
        MethodOf<TFake>("Fail", {ret}, [](TFake&, TDSValues&) -> void { throw std::runtime_error("boom"); }),
    };
    return cls;
}

TTestModule::TTestModule(std::string context) {
    ServerClass.LifeCycle = TDSLifeCycle::Invocation;
    ServerClass.OnGetClass = [](TDSServerClass&, TPersistentClass& cls) { cls = FakeClass(); };
    // The message is stored before the optional throw, so it can be read even when the handler
    // itself fails.
    Server.OnError = [this](TDSServer&, TDSErrorEventObject& e) {
        Errors.push_back(e.Error.what());
        if (OnErrorThrows) throw std::runtime_error("log writer down");
    };
    Auth.OnUserAuthenticate = [this](TDSAuthenticationManager&, std::string_view protocol, std::string_view ctx,
                                     std::string_view user, std::string_view password, bool& valid,
                                     std::vector<std::string>&) {
        // Logged before the check, so refused attempts count too and the size of the list tells
        // how often authentication ran.
        AuthProtocols.push_back(std::string(protocol) + "/" + std::string(ctx));
        valid = user == kUser && password == kPassword;
    };
    Dispatcher.Server = &Server;
    Dispatcher.AuthenticationManager = &Auth;
    Dispatcher.SetDSContext(context);
    Dispatcher.WebDispatch.PathInfo = context + "*";
    Web::TWebActionItem page;
    page.Name = "DefaultAction";
    page.Default = true;
    page.PathInfo = "/";
    page.OnAction = [](Web::TWebActionItem&, Web::TWebRequest&, Web::TWebResponse& response, bool&) {
        response.Content = "default page";
    };
    Actions.push_back(std::move(page));
}

std::string TReply::Header(std::string_view name) const {
    for (const auto& [key, value] : Headers)
        if (SameText(key, name)) return value;
    return {};
}

TReply Dispatch(Web::TWebModule& module, TCall call) {
    Web::TWebRequest request;
    request.Method = call.Method;
    request.RawPathInfo = call.Path;
    request.Query = call.Query;
    request.Headers = call.Headers;
    request.Content = call.Body;
    Web::TWebResponse response;
    module.DispatchRequest(request, response);
    if (response.ContentStream) { // read as the connection does: what follows Content
        std::string piece(64 * 1024, '\0');
        // Counts down from the announced length, so a source holding more is not read past it. A
        // length of 100000 takes at least two reads, as one piece holds 65536.
        for (std::uint64_t left = response.ContentStreamLength; left > 0;) {
            const std::size_t got = response.ContentStream(piece.data(), std::min<std::uint64_t>(piece.size(), left));
            // A source that ends early returns 0; without this exit the loop would never finish.
            if (got == 0) break;
            response.Content.append(piece, 0, got);
            left -= got;
        }
    }
    TReply reply{response.StatusCode, response.ReasonString, response.ContentType, response.Content,
                 response.CustomHeaders, nullptr};
    // With an error code, parse reports a body that is not JSON instead of throwing, so Json stays
    // null for plain text.
    boost::system::error_code ec;
    boost::json::value json = boost::json::parse(reply.Body, ec);
    if (!ec) reply.Json = std::move(json);
    return reply;
}

std::string SessionOf(const TReply& reply) {
    std::string pragma = reply.Header("Pragma");
    constexpr std::string_view key = "dssession=";
    // Searching backwards from position 0 is a prefix test. In "dssession=42,dssessionexpires=300"
    // the comma is at 12 and the key is 10 long, so two characters are taken: "42". Without a
    // comma the length is huge and substr stops at the end.
    if (pragma.rfind(key, 0) != 0) return {};
    return pragma.substr(key.size(), pragma.find(',') - key.size());
}

} // namespace RpcTest
