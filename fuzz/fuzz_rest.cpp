// Fuzzes the REST protocol of the DataSnap dispatcher: the path (context, class, method,
// percent-decoded arguments, the cache's paths), the query, the headers that name a session,
// credentials or the error kinds, and the body's arguments, against the test suite's server
// class (every parameter type: tests/rpc/RpcTestModule). The input is a request in the form of
// FuzzRequest.h. Every request is answered without an exception escaping: a status from 100
// to 599, a JSON body wherever the type says JSON, and the error kind header only for a client
// that asked for it.
#include "DSSession.h"
#include "FuzzRequest.h"
#include "RpcTestModule.h"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

RpcTest::TTestModule* g_module = nullptr;

bool HasHeader(const Web::THeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (Text::SameText(key, name)) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_module = new RpcTest::TTestModule();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Web::TWebRequest request = FuzzRequest::Parse({reinterpret_cast<const char*>(data), size});
    const bool asksForKinds = !request.GetFieldByName(Datasnap::kErrorKindHeader).empty();
    Web::TWebResponse response;
    g_module->DispatchRequest(request, response);
    const std::string body = FuzzRequest::Body(response);
    if (response.StatusCode < 100 || response.StatusCode > 599) std::abort();
    if (response.ContentType == "application/json") {
        boost::system::error_code ec;
        boost::json::parse(body, ec);
        if (ec) std::abort();
    }
    if (!asksForKinds && HasHeader(response.CustomHeaders, Datasnap::kErrorKindHeader)) std::abort();
    Datasnap::TDSSessionManager::GetInstance().TerminateAllSessions();
    g_module->Errors.clear();
    g_module->AuthProtocols.clear();
    return 0;
}
