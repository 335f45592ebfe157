// Fuzzes the tunnel's message stream: after a valid connect message, the input is what the
// client writes into its tunnel session (framed JSON calls, DSTunnel.h), in two writes split
// where its first byte says. Every write is answered (200, or 400 for a message over the limit,
// which ends the session), and what the session gives back is whole framed messages, each a
// JSON object with the call's "id" and either "result" or "error", one per call message run.
#include "DSSession.h"
#include "DSTunnel.h"
#include "FuzzRequest.h"
#include "RpcTestModule.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

RpcTest::TTestModule* g_module = nullptr;

Web::TWebResponse Call(const std::string& method, const std::string& query, const std::string& body = {}) {
    Web::TWebRequest request;
    request.Method = method;
    request.RawPathInfo = "/ds_manager/tunnel";
    request.Query = query;
    request.Content = body;
    Web::TWebResponse response;
    g_module->DispatchRequest(request, response);
    response.Content = FuzzRequest::Body(response);
    return response;
}

Web::TWebResponse Write(const std::string& dss, const std::string& bytes) {
    return Call("POST", "dss=" + dss + "&c=" + std::to_string(bytes.size()), bytes);
}

void Check(bool good) {
    if (!good) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_module = new RpcTest::TTestModule();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = stream.size() * data[0] / 255;
    const std::string connect = Datasnap::Tunnel::EncodeMessage(boost::json::serialize(boost::json::value{
        {"connect", {{"DSAuthenticationUser", RpcTest::kUser}, {"DSAuthenticationPassword", RpcTest::kPassword}}}}));

    const Web::TWebResponse opened = Write("0", connect + stream.substr(0, split));
    Check(opened.StatusCode == 200 || opened.StatusCode == 400);
    if (opened.StatusCode == 200) {
        const boost::json::value reply = boost::json::parse(opened.Content);
        const std::string id(reply.at("response").at(0).as_string());
        const Web::TWebResponse more = Write(id, stream.substr(split));
        Check(more.StatusCode == 200 || more.StatusCode == 400 || more.StatusCode == 403);
        const Web::TWebResponse read = Call("GET", "dss=" + id + "&c=100000000");
        if (read.StatusCode == 200) {
            std::string bytes = read.Content;
            const std::vector<std::string> messages = Datasnap::Tunnel::TakeMessages(bytes);
            Check(bytes.empty() && !messages.empty());
            for (const std::string& text : messages) {
                const boost::json::value message = boost::json::parse(text);
                const boost::json::object& object = message.as_object();
                Check(object.size() == 2 && object.contains("id") &&
                      (object.contains("result") != object.contains("error")));
            }
        } else {
            Check(read.StatusCode == 403); // the session ended with an oversized message
        }
    }
    Datasnap::TDSSessionManager::GetInstance().TerminateAllSessions();
    g_module->Errors.clear();
    g_module->AuthProtocols.clear();
    return 0;
}
