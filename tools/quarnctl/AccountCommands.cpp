#include "AccountCommands.h"

#include "Error.h"
#include "ManagerProtocol.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

namespace Quarnctl {

namespace {

// The result of one account operation, its arguments in the body.
boost::json::value Call(Session& session, const Datasnap::TDSOperationShape& operation, boost::json::array args) {
    try {
        boost::json::array result = session.Post(ManagerProtocol::kAccountClass, operation.Name,
                                                 boost::json::object{{"_parameters", std::move(args)}});
        if (result.empty())
            throw Error(ExitCode::ServiceError, fmt::format("{}: the reply holds no result", operation.Name));
        return std::move(result[0]);
    } catch (const Error& e) {
        if (e.ServiceKind() == Datasnap::TErrorKind::MethodNotFound)
            throw Error(ExitCode::ServiceError, "this service keeps no personal accounts (an older version)");
        throw;
    }
}

// The objects of a list reply as a table of text columns, in the order given.
FireDAC::TFDMemTable Table(const boost::json::value& list, std::initializer_list<const char*> columns) {
    FireDAC::TFDMemTable table;
    for (const char* name : columns) table.Meta.Columns.push_back(FireDAC::TFDColumn{name, "TEXT", false, false, true});
    if (!list.is_array()) throw Error(ExitCode::ServiceError, "the reply is not a list");
    for (const boost::json::value& item : list.get_array()) {
        FireDAC::TFDRow row;
        for (const char* name : columns) {
            const boost::json::value* v = item.is_object() ? item.get_object().if_contains(name) : nullptr;
            if (v == nullptr || v->is_null())
                row.emplace_back(std::string());
            else if (v->is_string())
                row.emplace_back(std::string(v->get_string()));
            else if (v->is_bool())
                row.emplace_back(std::string(v->get_bool() ? "yes" : "no"));
            else
                row.emplace_back(boost::json::serialize(*v));
        }
        table.Rows.push_back(std::move(row));
    }
    return table;
}

} // namespace

FireDAC::TFDMemTable Users(Session& session) {
    return Table(Call(session, ManagerProtocol::GetAccounts, {}),
                 {"Name", "Role", "Enabled", "Created", "Changed", "LastLogin"});
}

void AddUser(Session& session, const std::string& name, const std::string& role, const std::string& password,
             std::ostream& out) {
    Call(session, ManagerProtocol::AddAccount, {name, role, password});
    out << fmt::format("account {} added with the role {}\n", name, role);
}

void SetUserRole(Session& session, const std::string& name, const std::string& role, std::ostream& out) {
    Call(session, ManagerProtocol::SetAccountRole, {name, role});
    out << fmt::format("account {} now has the role {}; its sessions ended\n", name, role);
}

void SetUserEnabled(Session& session, const std::string& name, bool enabled, std::ostream& out) {
    Call(session, ManagerProtocol::SetAccountEnabled, {name, enabled});
    out << fmt::format("account {} {}\n", name, enabled ? "enabled" : "disabled; its sessions ended");
}

void RemoveUser(Session& session, const std::string& name, std::ostream& out) {
    Call(session, ManagerProtocol::RemoveAccount, {name});
    out << fmt::format("account {} removed with its tokens\n", name);
}

void SetUserPassword(Session& session, const std::string& name, const std::string& password, std::ostream& out) {
    Call(session, ManagerProtocol::SetAccountPassword, {name, password});
    out << fmt::format("password of account {} changed; its sessions ended\n", name);
}

void ChangeOwnPassword(Session& session, const std::string& current, const std::string& password, std::ostream& out) {
    Call(session, ManagerProtocol::ChangeMyPassword, {current, password});
    out << "password changed\n";
}

void CreateToken(Session& session, const std::string& name, const std::string& role, std::int64_t days,
                 std::ostream& out, std::ostream& notes) {
    const boost::json::value reply = Call(session, ManagerProtocol::CreateToken, {name, role, days});
    const boost::json::value* token = reply.is_object() ? reply.get_object().if_contains("Token") : nullptr;
    if (token == nullptr || !token->is_string()) throw Error(ExitCode::ServiceError, "the reply holds no token");
    out << token->get_string().c_str() << '\n';
    const boost::json::value* expires = reply.get_object().if_contains("Expires");
    notes << fmt::format("token {} ({}), expires {}: shown this once; send it as the password of the user \"token\" "
                         "or as Authorization: Bearer\n",
                         name, role, expires && expires->is_string() ? expires->get_string().c_str() : "?");
}

FireDAC::TFDMemTable Tokens(Session& session) {
    return Table(Call(session, ManagerProtocol::GetTokens, {}),
                 {"Name", "Owner", "Role", "Created", "Expires", "LastUsed", "LastUsedFrom"});
}

void RevokeToken(Session& session, const std::string& name, std::ostream& out) {
    Call(session, ManagerProtocol::RevokeToken, {name});
    out << fmt::format("token {} revoked\n", name);
}

} // namespace Quarnctl
