// DSAdmin: the administrative server class every TDSServer serves unless HideDSAdmin is set.
// Read-only introspection of the server's classes; it changes nothing.
#pragma once

#include "DSServer.h"

namespace Datasnap {

inline constexpr std::string_view DSAdminClassName = "DSAdmin";

// The description of DSAdmin for server (which must outlive it). Methods:
//   GetPlatformName(): String
//   GetServerClasses(): JSONValue   [{"ClassName","LifeCycle"}...]
//   GetServerMethods(): JSONValue   [{"ClassName","MethodName","MethodAlias"}...]
//   GetServerMethodParameters(): JSONValue [{"MethodAlias","Name","Direction","Type"}...]
TPersistentClass MakeDSAdminClass(TDSServer& server);

} // namespace Datasnap
