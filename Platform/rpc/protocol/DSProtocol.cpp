#include "DSProtocol.h"

#include "Text.h"

#include <array>
#include <utility>

namespace Datasnap {

std::string SessionPragma(std::string_view id, long long expiresMs) {
    return SessionRequestPragma(id) + "," + std::string(kSessionExpiresKey) + std::to_string(expiresMs);
}

std::string SessionRequestPragma(std::string_view id) { return std::string(kSessionKey) + std::string(id); }

std::string SessionIdOfPragma(std::string_view pragma) {
    while (!pragma.empty()) {
        const std::size_t comma = pragma.find(',');
        const std::string_view item = Text::Trim(pragma.substr(0, comma));
        if (Text::StartsWithText(item, kSessionKey)) return std::string(Text::Trim(item.substr(kSessionKey.size())));
        if (comma == std::string_view::npos) break;
        pragma.remove_prefix(comma + 1);
    }
    return {};
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
    return "Basic " + Text::Base64Encode(std::string(user) + ":" + std::string(password));
}

TBasicCredentials ParseBasicAuthorization(std::string_view field) {
    const std::string_view header = Text::Trim(field);
    constexpr std::string_view scheme = "Basic";
    if (!Text::StartsWithText(header, scheme) || header.size() == scheme.size() ||
        (header[scheme.size()] != ' ' && header[scheme.size()] != '\t'))
        return {};
    const std::string_view encoded = Text::Trim(header.substr(scheme.size()));
    if (encoded.empty()) return {};
    const std::optional<std::string> plain = Text::Base64Decode(encoded);
    if (!plain) return {};
    const std::string& decoded = *plain;
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) return {decoded, {}};
    return {decoded.substr(0, colon), decoded.substr(colon + 1)};
}

std::string_view ParamTypeName(TDSParamType type) {
    switch (type) {
    case TDSParamType::String: return "String";
    case TDSParamType::Integer: return "Integer";
    case TDSParamType::Boolean: return "Boolean";
    case TDSParamType::JSONValue: return "JSONValue";
    case TDSParamType::DataSets: return "TFDJSONDataSets";
    case TDSParamType::Deltas: return "TFDJSONDeltas";
    }
    return "Unknown";
}

std::string_view ParamDirectionName(TDSParamDirection direction) {
    switch (direction) {
    case TDSParamDirection::In: return "in";
    case TDSParamDirection::Out: return "out";
    case TDSParamDirection::InOut: return "var";
    case TDSParamDirection::ReturnValue: return "return";
    }
    return "unknown";
}

namespace {

constexpr auto kErrorKindNames = std::to_array<std::pair<TErrorKind, std::string_view>>({
    {TErrorKind::LoginRequired, "LoginRequired"},
    {TErrorKind::LoginRefused, "LoginRefused"},
    {TErrorKind::SessionExpired, "SessionExpired"},
    {TErrorKind::BadRequest, "BadRequest"},
    {TErrorKind::NotFound, "NotFound"},
    {TErrorKind::MethodNotFound, "MethodNotFound"},
    {TErrorKind::Unsupported, "Unsupported"},
    {TErrorKind::Failed, "Failed"},
    {TErrorKind::RowErrors, "RowErrors"},
    {TErrorKind::Conflict, "Conflict"},
    {TErrorKind::Forbidden, "Forbidden"},
});

} // namespace

std::string_view ErrorKindName(TErrorKind kind) {
    for (const auto& [k, name] : kErrorKindNames)
        if (k == kind) return name;
    return "Failed";
}

std::optional<TErrorKind> ErrorKindOfName(std::string_view name) {
    for (const auto& [kind, text] : kErrorKindNames)
        if (Text::SameText(text, Text::Trim(name))) return kind;
    return std::nullopt;
}

TErrorKind ErrorKindOfStatus(int status) {
    switch (status) {
    case 400: return TErrorKind::BadRequest;
    case 401: return TErrorKind::LoginRequired;
    case 403: return TErrorKind::LoginRefused;
    case 404: return TErrorKind::NotFound;
    case 501: return TErrorKind::Unsupported;
    default: return TErrorKind::Failed;
    }
}

} // namespace Datasnap
