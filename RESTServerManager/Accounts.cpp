#include "Accounts.h"

#include "CryptoLib.h"
#include "DSSession.h"
#include "ManagerProtocol.h"
#include "Utils.LicManSettings.h"
#include "FireDAC.h"
#include "PasswordHash.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>

namespace Accounts {

namespace {

constexpr const auto& kRoleNames = ManagerProtocol::kRoles;

constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS Account (Name TEXT PRIMARY KEY, Role TEXT NOT NULL, "
                                "Verifier TEXT NOT NULL, Enabled INTEGER NOT NULL DEFAULT 1, Created TEXT NOT NULL, "
                                "Changed TEXT NOT NULL, LastLogin TEXT);"
                                "CREATE TABLE IF NOT EXISTS AccountToken (Name TEXT PRIMARY KEY, Owner TEXT NOT NULL, "
                                "Role TEXT NOT NULL, Digest TEXT NOT NULL UNIQUE, Created TEXT NOT NULL, "
                                "Expires TEXT NOT NULL, LastUsed TEXT, LastUsedFrom TEXT)";

constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxRemembered = 10000;
constexpr std::string_view kTokenPrefix = "qh_";

// UTC with milliseconds, as the change history writes its times; the text sorts as they do.
std::string TimeText(std::chrono::system_clock::time_point t) {
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - seconds).count();
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", seconds, ms);
}
std::string Now() { return TimeText(std::chrono::system_clock::now()); }

std::string Hex(CryptoLib::ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

std::string TokenDigest(std::string_view token) { return Hex(CryptoLib::Sha256(CryptoLib::AsBytes(token))); }

std::string Text(const FireDAC::TFDValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    return text ? *text : std::string();
}

TRole RoleOf(const FireDAC::TFDValue& value) { return ParseRole(Text(value)).value_or(TRole::Reader); }

// Ends the open sessions of an account's logins (with its tokens' when tokensToo), so that a
// change of the account takes effect at the next call.
void EndSessions(const std::string& account, bool tokensToo) {
    Datasnap::TDSSessionManager* sessions = Datasnap::TDSSessionManager::Instance();
    if (sessions == nullptr) return;
    sessions->CloseSessions([&](const Datasnap::TDSSession& session) {
        return session.Account() == account && (tokensToo || session.UserName() == account);
    });
}

void RequireName(const std::string& name, std::string_view what) {
    if (!ValidName(name))
        throw EAccountError(fmt::format("{} name \"{}\" is not allowed: 1 to {} letters, digits and . _ - @", what,
                                        name.substr(0, kMaxNameLength), kMaxNameLength));
}

void RequirePassword(std::string_view password) {
    if (password.empty()) throw EAccountError("The password must not be empty");
}

// One call's connection to the history file.
class TFile {
public:
    explicit TFile(const std::string& file) {
        connection_.Params.SetValue("DriverID", "SQLite");
        connection_.Params.SetValue("Database", file);
    }
    // Opens for a change, creating the file and the tables when missing.
    void OpenForWriting() {
        connection_.OpenForWriting();
        connection_.ExecSQL(kSchema);
    }
    std::int64_t Exec(std::string_view sql, const std::vector<FireDAC::TFDValue>& params) {
        return connection_.ExecSQL(sql, params);
    }
    // The rows of a query over the tables (none when they do not exist yet).
    std::vector<FireDAC::TFDRow> Rows(const std::string& sql,
                                      const std::vector<std::pair<std::string, std::string>>& params = {}) {
        FireDAC::TFDQuery query;
        query.Connection = &connection_;
        query.SQL = sql;
        for (const auto& [name, value] : params)
            query.Params.Add(name, FireDAC::TFieldType::ftString).SetAsString(value);
        query.Open();
        return query.Data().Rows;
    }
    bool HasTables() { return !Rows("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'Account'").empty(); }
    FireDAC::TFDTransaction Transaction() { return connection_.StartTransaction(); }

private:
    FireDAC::TFDConnection connection_;
};

constexpr const char* kAccountColumns = "SELECT Name, Role, Enabled, Created, Changed, LastLogin FROM Account";
constexpr const char* kTokenColumns =
    "SELECT Name, Owner, Role, Created, Expires, LastUsed, LastUsedFrom FROM AccountToken";

TAccount AccountOf(const FireDAC::TFDRow& row) {
    TAccount account;
    account.Name = Text(row[0]);
    account.Role = RoleOf(row[1]);
    const auto* enabled = std::get_if<std::int64_t>(&row[2]);
    account.Enabled = enabled != nullptr && *enabled != 0;
    account.Created = Text(row[3]);
    account.Changed = Text(row[4]);
    account.LastLogin = Text(row[5]);
    return account;
}

TToken TokenOf(const FireDAC::TFDRow& row) {
    TToken token;
    token.Name = Text(row[0]);
    token.Owner = Text(row[1]);
    token.Role = RoleOf(row[2]);
    token.Created = Text(row[3]);
    token.Expires = Text(row[4]);
    token.LastUsed = Text(row[5]);
    token.LastUsedFrom = Text(row[6]);
    return token;
}

} // namespace

std::string_view RoleName(TRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }

std::optional<TRole> ParseRole(std::string_view name) {
    for (std::size_t i = 0; i < kRoleNames.size(); ++i)
        if (kRoleNames[i] == name) return static_cast<TRole>(i);
    return std::nullopt;
}

bool ValidName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || name == kTokenUser) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '@';
    });
}

std::string NewTokenText() {
    std::array<std::uint8_t, 32> random{};
    CryptoLib::RandomBytes(random);
    std::string text = CryptoLib::Base64Encode(random);
    while (!text.empty() && text.back() == '=') text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    CryptoLib::Cleanse(random.data(), random.size());
    return std::string(kTokenPrefix) + text;
}

TAccountStore::TAccountStore(std::string historyFile) : file_(std::move(historyFile)), hmacKey_(32) {
    CryptoLib::RandomBytes(hmacKey_);
}

TAccountStore::~TAccountStore() { CryptoLib::Cleanse(hmacKey_.data(), hmacKey_.size()); }

std::string TAccountStore::Key(std::string_view user, std::string_view password) const {
    std::string joined;
    joined.reserve(user.size() + 1 + password.size());
    joined.append(user).push_back('\0');
    joined.append(password);
    const auto digest = CryptoLib::HmacSha256(hmacKey_, CryptoLib::AsBytes(joined));
    CryptoLib::Cleanse(joined.data(), joined.size());
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::optional<TPrincipal> TAccountStore::Remembered(const std::string& key) {
    std::lock_guard lock(lock_);
    const auto found = remembered_.find(key);
    if (found == remembered_.end()) return std::nullopt;
    if (found->second.Until <= std::chrono::steady_clock::now()) {
        remembered_.erase(found);
        return std::nullopt;
    }
    return found->second.Principal;
}

void TAccountStore::Remember(const std::string& key, const TPrincipal& principal) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(lock_);
    if (remembered_.size() >= kMaxRemembered) {
        std::erase_if(remembered_, [now](const auto& item) { return item.second.Until <= now; });
        if (remembered_.size() >= kMaxRemembered) remembered_.clear(); // a flood of logins: start afresh
    }
    remembered_[key] = {principal, now + RememberFor};
}

void TAccountStore::ForgetOwner(const std::string& owner) {
    std::lock_guard lock(lock_);
    std::erase_if(remembered_, [&owner](const auto& item) { return item.second.Principal.Owner == owner; });
}

void TAccountStore::Forget() {
    std::lock_guard lock(lock_);
    remembered_.clear();
}

// The time of a login kept on a connection of its own, in this process's write turn for the file
// (a reading connection that went on to write could meet another login's in SQLite's locks).
void TAccountStore::Stamp(std::string_view sql, const std::vector<FireDAC::TFDValue>& params) {
    TFile file(file_);
    file.OpenForWriting();
    file.Exec(sql, params);
}

std::optional<TPrincipal> TAccountStore::Login(std::string_view user, std::string_view password,
                                               std::string_view address) {
    if (password.empty() || !std::filesystem::exists(file_)) return std::nullopt;
    const std::string key = Key(user, password);
    if (auto principal = Remembered(key)) return principal;

    const std::string now = Now();
    std::vector<FireDAC::TFDRow> rows;
    {
        TFile file(file_); // closed before the login's time is written
        if (!file.HasTables()) return std::nullopt;
        if (user == kTokenUser) {
            if (password.substr(0, kTokenPrefix.size()) != kTokenPrefix) return std::nullopt;
            rows = file.Rows("SELECT t.Name, t.Owner, t.Role, t.Expires, a.Role FROM AccountToken t JOIN "
                             "Account a ON a.Name = t.Owner AND a.Enabled <> 0 WHERE t.Digest = :Digest",
                             {{"Digest", TokenDigest(password)}});
        } else {
            rows = file.Rows("SELECT Name, Role, Verifier FROM Account WHERE Name = :Name AND Enabled <> 0",
                             {{"Name", std::string(user)}});
        }
    }
    if (user == kTokenUser) {
        if (rows.empty() || Text(rows[0][3]) <= now) return std::nullopt;
        TPrincipal principal{"token:" + Text(rows[0][0]), Text(rows[0][1]),
                             std::min(RoleOf(rows[0][2]), RoleOf(rows[0][4])), true};
        Stamp("UPDATE AccountToken SET LastUsed = ?1, LastUsedFrom = ?2 WHERE Name = ?3",
              {now, std::string(address), Text(rows[0][0])});
        Remember(key, principal);
        return principal;
    }
    if (rows.empty()) {
        // The same work as for a known name, so that the time taken tells no name apart.
        static const std::string dummy = PasswordHash::MakeVerifier("not a password");
        (void)PasswordHash::Verify(dummy, password);
        return std::nullopt;
    }
    if (!PasswordHash::Verify(Text(rows[0][2]), password)) return std::nullopt;
    TPrincipal principal{Text(rows[0][0]), Text(rows[0][0]), RoleOf(rows[0][1]), false};
    Stamp("UPDATE Account SET LastLogin = ?1 WHERE Name = ?2", {now, principal.Owner});
    Remember(key, principal);
    return principal;
}

bool TAccountStore::HasAccounts() {
    if (!std::filesystem::exists(file_)) return false;
    TFile file(file_);
    return file.HasTables() && !file.Rows("SELECT 1 FROM Account LIMIT 1").empty();
}

void TAccountStore::AddAccount(const std::string& name, TRole role, std::string_view password) {
    RequireName(name, "Account");
    RequirePassword(password);
    const std::string verifier = PasswordHash::MakeVerifier(password);
    TFile file(file_);
    file.OpenForWriting();
    auto transaction = file.Transaction();
    if (!file.Rows("SELECT 1 FROM Account WHERE Name = :Name", {{"Name", name}}).empty())
        throw EAccountError("Account \"" + name + "\" exists already");
    const std::string now = Now();
    file.Exec("INSERT INTO Account (Name, Role, Verifier, Enabled, Created, Changed) VALUES (?1, ?2, ?3, 1, ?4, ?4)",
              {name, std::string(RoleName(role)), verifier, now});
    transaction.Commit();
}

namespace {
void RequireChanged(std::int64_t rows, const std::string& name) {
    if (rows == 0) throw EAccountError("No account \"" + name.substr(0, kMaxNameLength) + "\"");
}
} // namespace

void TAccountStore::SetRole(const std::string& name, TRole role) {
    TFile file(file_);
    file.OpenForWriting();
    auto transaction = file.Transaction();
    RequireChanged(file.Exec("UPDATE Account SET Role = ?1, Changed = ?2 WHERE Name = ?3",
                             {std::string(RoleName(role)), Now(), name}),
                   name);
    transaction.Commit();
    ForgetOwner(name);
    EndSessions(name, true);
}

void TAccountStore::SetPassword(const std::string& name, std::string_view password) {
    RequirePassword(password);
    const std::string verifier = PasswordHash::MakeVerifier(password);
    TFile file(file_);
    file.OpenForWriting();
    auto transaction = file.Transaction();
    RequireChanged(file.Exec("UPDATE Account SET Verifier = ?1, Changed = ?2 WHERE Name = ?3", {verifier, Now(), name}),
                   name);
    transaction.Commit();
    ForgetOwner(name);
    EndSessions(name, false);
}

void TAccountStore::SetEnabled(const std::string& name, bool enabled) {
    TFile file(file_);
    file.OpenForWriting();
    auto transaction = file.Transaction();
    RequireChanged(file.Exec("UPDATE Account SET Enabled = ?1, Changed = ?2 WHERE Name = ?3",
                             {std::int64_t{enabled ? 1 : 0}, Now(), name}),
                   name);
    transaction.Commit();
    ForgetOwner(name);
    if (!enabled) EndSessions(name, true);
}

void TAccountStore::RemoveAccount(const std::string& name) {
    TFile file(file_);
    file.OpenForWriting();
    auto transaction = file.Transaction();
    RequireChanged(file.Exec("DELETE FROM Account WHERE Name = ?1", {name}), name);
    file.Exec("DELETE FROM AccountToken WHERE Owner = ?1", {name});
    transaction.Commit();
    ForgetOwner(name);
    EndSessions(name, true);
}

std::vector<TAccount> TAccountStore::ListAccounts() {
    std::vector<TAccount> accounts;
    if (!std::filesystem::exists(file_)) return accounts;
    TFile file(file_);
    if (!file.HasTables()) return accounts;
    for (const auto& row : file.Rows(std::string(kAccountColumns) + " ORDER BY Name"))
        accounts.push_back(AccountOf(row));
    return accounts;
}

std::optional<TAccount> TAccountStore::FindAccount(const std::string& name) {
    if (!std::filesystem::exists(file_)) return std::nullopt;
    TFile file(file_);
    if (!file.HasTables()) return std::nullopt;
    const auto rows = file.Rows(std::string(kAccountColumns) + " WHERE Name = :Name", {{"Name", name}});
    if (rows.empty()) return std::nullopt;
    return AccountOf(rows[0]);
}

std::string TAccountStore::CreateToken(const std::string& owner, const std::string& name, TRole role, int days) {
    RequireName(name, "Token");
    if (days < 1 || days > 3650) throw EAccountError("A token's expiry is 1 to 3650 days");
    TFile file(file_);
    file.OpenForWriting();
    auto transaction = file.Transaction();
    const auto rows = file.Rows("SELECT Role FROM Account WHERE Name = :Name AND Enabled <> 0", {{"Name", owner}});
    if (rows.empty()) throw EAccountError("No enabled account \"" + owner.substr(0, kMaxNameLength) + "\"");
    if (role > RoleOf(rows[0][0]))
        throw EAccountError(
            fmt::format("A token of {} cannot have the role {}, above its owner's", owner, RoleName(role)));
    if (!file.Rows("SELECT 1 FROM AccountToken WHERE Name = :Name", {{"Name", name}}).empty())
        throw EAccountError("Token \"" + name + "\" exists already");
    const std::string token = NewTokenText();
    const auto now = std::chrono::system_clock::now();
    file.Exec("INSERT INTO AccountToken (Name, Owner, Role, Digest, Created, Expires) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
              {name, owner, std::string(RoleName(role)), TokenDigest(token), TimeText(now),
               TimeText(now + std::chrono::hours(24) * days)});
    transaction.Commit();
    return token;
}

std::vector<TToken> TAccountStore::ListTokens(const std::string& owner) {
    std::vector<TToken> tokens;
    if (!std::filesystem::exists(file_)) return tokens;
    TFile file(file_);
    if (!file.HasTables()) return tokens;
    const auto rows = owner.empty() ? file.Rows(std::string(kTokenColumns) + " ORDER BY Owner, Name")
                                    : file.Rows(std::string(kTokenColumns) + " WHERE Owner = :Owner ORDER BY Name",
                                                {{"Owner", owner}});
    for (const auto& row : rows) tokens.push_back(TokenOf(row));
    return tokens;
}

std::optional<TToken> TAccountStore::FindToken(const std::string& name) {
    if (!std::filesystem::exists(file_)) return std::nullopt;
    TFile file(file_);
    if (!file.HasTables()) return std::nullopt;
    const auto rows = file.Rows(std::string(kTokenColumns) + " WHERE Name = :Name", {{"Name", name}});
    if (rows.empty()) return std::nullopt;
    return TokenOf(rows[0]);
}

void TAccountStore::RevokeToken(const std::string& name) {
    TFile file(file_);
    file.OpenForWriting();
    auto transaction = file.Transaction();
    if (file.Exec("DELETE FROM AccountToken WHERE Name = ?1", {name}) == 0)
        throw EAccountError("No token \"" + name.substr(0, kMaxNameLength) + "\"");
    transaction.Commit();
    std::lock_guard lock(lock_);
    const std::string shown = "token:" + name;
    std::erase_if(remembered_, [&shown](const auto& item) { return item.second.Principal.UserName == shown; });
    if (Datasnap::TDSSessionManager* sessions = Datasnap::TDSSessionManager::Instance())
        sessions->CloseSessions([&](const Datasnap::TDSSession& session) { return session.UserName() == shown; });
}

TAccountStore& Store() {
    static TAccountStore store(ManagerProtocol::HistoryFileName(Utils::LicManSettings::DataBaseName));
    return store;
}

} // namespace Accounts
