// DSAdmin: introspection of the classes a TDSServer serves.
#include "DSAdmin.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace Datasnap {

namespace {

struct TDSAdmin {
    TDSServer* server;
};

const std::vector<TDSParameter> kReturnsJSON{
    {"ReturnParameter", TDSParamType::JSONValue, TDSParamDirection::ReturnValue}};

boost::json::array ServerClassesOf(TDSServer& server) {
    boost::json::array out;
    for (const TPersistentClass& cls : server.ServerClasses())
        out.push_back(boost::json::object{{"ClassName", cls->Name}});
    return out;
}

boost::json::array ServerMethodsOf(TDSServer& server) {
    boost::json::array out;
    for (const TPersistentClass& cls : server.ServerClasses())
        for (const TDSMethod& m : cls->Methods)
            out.push_back(boost::json::object{
                {"ClassName", cls->Name}, {"MethodName", m.Name}, {"MethodAlias", cls->Name + "." + m.Name}});
    return out;
}

boost::json::array ServerMethodParametersOf(TDSServer& server) {
    boost::json::array out;
    for (const TPersistentClass& cls : server.ServerClasses())
        for (const TDSMethod& m : cls->Methods)
            for (const TDSParameter& p : m.Parameters)
                out.push_back(boost::json::object{{"MethodAlias", cls->Name + "." + m.Name},
                                                  {"Name", p.Name},
                                                  {"Direction", ParamDirectionName(p.Direction)},
                                                  {"Type", ParamTypeName(p.Type)}});
    return out;
}

} // namespace

TPersistentClass MakeDSAdminClass(TDSServer& server) {
    auto cls = std::make_shared<TDSClass>();
    cls->Name = std::string(DSAdminClassName);
    TDSServer* target = &server;
    cls->Create = [target] { return std::shared_ptr<void>(std::make_shared<TDSAdmin>(TDSAdmin{target})); };
    cls->Methods = {
        MethodOf<TDSAdmin>("GetPlatformName",
                           {{"ReturnParameter", TDSParamType::String, TDSParamDirection::ReturnValue}},
                           [](TDSAdmin&, TDSValues& v) { v[0] = "Linux"; }),
        MethodOf<TDSAdmin>("GetServerClasses", kReturnsJSON,
                           [](TDSAdmin& self, TDSValues& v) { v[0] = ServerClassesOf(*self.server); }),
        MethodOf<TDSAdmin>("GetServerMethods", kReturnsJSON,
                           [](TDSAdmin& self, TDSValues& v) { v[0] = ServerMethodsOf(*self.server); }),
        MethodOf<TDSAdmin>("GetServerMethodParameters", kReturnsJSON,
                           [](TDSAdmin& self, TDSValues& v) { v[0] = ServerMethodParametersOf(*self.server); }),
    };
    return cls;
}

} // namespace Datasnap
