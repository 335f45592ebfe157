// A web module carrying the DataSnap components, serving the fake server class TFake.
#pragma once

#include "DSHTTPWebDispatcher.h"
#include "DSServer.h"
#include "DSSession.h"
#include "Web.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace RpcTest {

// The fake server class. Alive counts instances, so tests can see the life cycle.
struct TFake {
    static inline std::atomic<int> Alive{0};
    static inline std::atomic<int> Created{0};
    TFake() {
        ++Alive;
        ++Created;
    }
    ~TFake() { --Alive; }
    TFake(const TFake&) = delete;
    TFake& operator=(const TFake&) = delete;
};

// TFake methods:
//   Echo(Value: String): String            updateEcho / acceptEcho / cancelEcho: "update:"+Value ...
//   EchoJSON(Value: JSONValue): JSONValue  Add(A, B: Integer): Integer
//   Split(Text: String; out Head: String; var Count: Integer): Boolean
//   Table(): TFDJSONDataSets               (fails unless its instance is alive)
//   Apply(Delta: TFDJSONDeltas): Integer   (number of members)
//   Fail(): String                         (throws "boom")
Datasnap::TPersistentClass FakeClass();

inline const std::string kUser = "admin";
inline const std::string kPassword = "pa:ss word";

class TTestModule : public Web::TWebModule {
public:
    explicit TTestModule(std::string context = "ds_manager/");

    Datasnap::TDSServer Server;
    Datasnap::TDSServerClass ServerClass{Server};
    Datasnap::TDSAuthenticationManager Auth;
    Datasnap::TDSHTTPWebDispatcher Dispatcher{*this};

    std::vector<std::string> Errors;          // messages seen by OnError
    std::vector<std::string> AuthProtocols;   // protocol/context seen by the authentication handler
    bool OnErrorThrows = false;
};

struct TReply {
    int Status = 0;
    std::string Reason;
    std::string ContentType;
    std::string Body;
    Web::THeaderList Headers;
    boost::json::value Json; // null when the body is not JSON

    std::string Header(std::string_view name) const;
};

struct TCall {
    std::string Method = "GET";
    std::string Path;
    std::string Query;
    Web::THeaderList Headers;
    std::string Body;
};

TReply Dispatch(Web::TWebModule& module, TCall call);

inline std::string BasicAuth(std::string_view user, std::string_view password) {
    return Datasnap::BasicAuthorization(user, password);
}
inline Web::THeaderList Credentials() { return {{"Authorization", BasicAuth(kUser, kPassword)}}; }

// The session identifier of a "Pragma: dssession=<id>,dssessionexpires=<ms>" reply header.
std::string SessionOf(const TReply& reply);

} // namespace RpcTest
