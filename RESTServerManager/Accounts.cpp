#include "Accounts.h"

#include "ChangeHistory.h"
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

// The tables, in the schema named (the history file as "main" or attached as "history").
std::string Schema(std::string_view schema) {
    return fmt::format("CREATE TABLE IF NOT EXISTS {0}.Account (Name TEXT PRIMARY KEY, Role TEXT NOT NULL, "
                       "Verifier TEXT NOT NULL, Enabled INTEGER NOT NULL DEFAULT 1, Created TEXT NOT NULL, "
                       "Changed TEXT NOT NULL, LastLogin TEXT);"
                       "CREATE TABLE IF NOT EXISTS {0}.AccountToken (Name TEXT PRIMARY KEY, Owner TEXT NOT NULL, "
                       "Role TEXT NOT NULL, Digest TEXT NOT NULL UNIQUE, Created TEXT NOT NULL, "
                       "Expires TEXT NOT NULL, LastUsed TEXT, LastUsedFrom TEXT)",
                       schema);
}

constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxRemembered = 10000;
constexpr std::string_view kTokenPrefix = "qh_";

using ChangeHistory::TimeText;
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

using TTextParams = std::vector<std::pair<std::string, std::string>>;

// The rows of a query with text parameters bound by name.
std::vector<FireDAC::TFDRow> RowsOf(FireDAC::TFDConnection& connection, const std::string& sql,
                                    const TTextParams& params) {
    FireDAC::TFDQuery query;
    query.Connection = &connection;
    query.SQL = sql;
    for (const auto& [name, value] : params) query.Params.Add(name, FireDAC::TFieldType::ftString).SetAsString(value);
    query.Open();
    return query.Data().Rows;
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
        connection_.ExecSQL(Schema("main"));
    }
    std::int64_t Exec(std::string_view sql, const std::vector<FireDAC::TFDValue>& params) {
        return connection_.ExecSQL(sql, params);
    }
    // The rows of a query over the tables (none when they do not exist yet).
    std::vector<FireDAC::TFDRow> Rows(const std::string& sql, const TTextParams& params = {}) {
        return RowsOf(connection_, sql, params);
    }
    bool HasTables() { return !Rows("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'Account'").empty(); }
    FireDAC::TFDTransaction Transaction() { return connection_.StartTransaction(); }

private:
    FireDAC::TFDConnection connection_;
};

// One change of the accounts, made on a connection to the licence database with the change
// history attached, in one transaction with its entries in the history: who changed which
// account or token when, with the old and new values of the columns shown (never a verifier
// or a digest). The caller and address come from the call's invocation metadata.
class TChange {
public:
    explicit TChange(const std::string& dataBaseName) {
        if (!std::filesystem::exists(dataBaseName))
            throw EAccountError("The licence database " + dataBaseName + " does not exist");
        connection_.Params.SetValue("DriverID", "SQLite");
        connection_.Params.SetValue("Database", dataBaseName);
        history_.AttachForWriting();
        connection_.ExecSQL(Schema("history"));
        transaction_.emplace(connection_.StartTransaction());
        history_.BeginCall(std::nullopt);
    }
    std::int64_t Exec(std::string_view sql, const std::vector<FireDAC::TFDValue>& params) {
        return connection_.ExecSQL(sql, params);
    }
    std::vector<FireDAC::TFDRow> Rows(const std::string& sql, const TTextParams& params = {}) {
        return RowsOf(connection_, sql, params);
    }
    // The row of an account (Name, Role, Enabled) or a token (Name, Owner, Role, Expires) as the
    // history shows it; nullopt when there is none.
    std::optional<FireDAC::TFDRow> Shown(bool token, const std::string& name) {
        const auto rows = Rows(token ? "SELECT Name, Owner, Role, Expires FROM history.AccountToken WHERE Name = :Name"
                                     : "SELECT Name, Role, Enabled FROM history.Account WHERE Name = :Name",
                               {{"Name", name}});
        if (rows.empty()) return std::nullopt;
        return rows[0];
    }
    // Records the change of one row from before to after (either may be missing).
    void Record(bool token, const std::optional<FireDAC::TFDRow>& before, const std::optional<FireDAC::TFDRow>& after) {
        static const std::vector<std::string> accountColumns{"Name", "Role", "Enabled"};
        static const std::vector<std::string> tokenColumns{"Name", "Owner", "Role", "Expires"};
        const std::vector<std::string>& columns = token ? tokenColumns : accountColumns;
        static constexpr std::size_t kKey[] = {0};
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (!before || !after || !FireDAC::SameValue((*before)[i], (*after)[i])) changed.push_back(i);
        if (changed.empty()) return;
        FireDAC::TFDRowRefs refs;
        if (after)
            for (const FireDAC::TFDValue& v : *after) refs.push_back(&v);
        const FireDAC::TFDAppliedRow row{token ? "AccountToken" : "Account",
                                         !before  ? FireDAC::TFDChangeKind::Inserted
                                         : !after ? FireDAC::TFDChangeKind::Deleted
                                                  : FireDAC::TFDChangeKind::Modified,
                                         columns,
                                         kKey,
                                         changed,
                                         before ? &*before : nullptr,
                                         after ? &refs : nullptr};
        history_.Record(row);
    }
    void Commit() {
        history_.Flush();
        transaction_->Commit();
    }

private:
    FireDAC::TFDConnection connection_;
    ChangeHistory::TChangeHistory history_{connection_};
    std::optional<FireDAC::TFDTransaction> transaction_;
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

TAccountStore::TAccountStore(std::string dataBaseName)
    : dataBase_(std::move(dataBaseName)), file_(ManagerProtocol::HistoryFileName(dataBase_)), hmacKey_(32) {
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
    if (password.empty()) return std::nullopt;
    const std::string key = Key(user, password);
    if (auto principal = Remembered(key)) return principal;
    if (!std::filesystem::exists(file_)) return std::nullopt;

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
    TChange change(dataBase_);
    if (change.Shown(false, name)) throw EAccountError("Account \"" + name + "\" exists already");
    const std::string now = Now();
    change.Exec("INSERT INTO history.Account (Name, Role, Verifier, Enabled, Created, Changed) "
                "VALUES (?1, ?2, ?3, 1, ?4, ?4)",
                {name, std::string(RoleName(role)), verifier, now});
    change.Record(false, std::nullopt, change.Shown(false, name));
    change.Commit();
}

namespace {

// One account's row changed by sql (its parameters, then the name last), recorded.
void ChangeAccount(const std::string& dataBase, const std::string& name, std::string_view sql,
                   std::vector<FireDAC::TFDValue> params) {
    TChange change(dataBase);
    const auto before = change.Shown(false, name);
    if (!before) throw EAccountError("No account \"" + name.substr(0, kMaxNameLength) + "\"");
    params.emplace_back(name);
    change.Exec(sql, params);
    change.Record(false, before, change.Shown(false, name));
    change.Commit();
}

} // namespace

void TAccountStore::SetRole(const std::string& name, TRole role) {
    ChangeAccount(dataBase_, name, "UPDATE history.Account SET Role = ?1, Changed = ?2 WHERE Name = ?3",
                  {std::string(RoleName(role)), Now()});
    ForgetOwner(name);
    EndSessions(name, true);
}

void TAccountStore::SetPassword(const std::string& name, std::string_view password) {
    RequirePassword(password);
    const std::string verifier = PasswordHash::MakeVerifier(password);
    // Recorded as a change of the account with no column shown changed: the history tells
    // when, never what.
    TChange change(dataBase_);
    if (!change.Shown(false, name)) throw EAccountError("No account \"" + name.substr(0, kMaxNameLength) + "\"");
    change.Exec("UPDATE history.Account SET Verifier = ?1, Changed = ?2 WHERE Name = ?3", {verifier, Now(), name});
    change.Commit();
    ForgetOwner(name);
    EndSessions(name, false);
}

void TAccountStore::SetEnabled(const std::string& name, bool enabled) {
    ChangeAccount(dataBase_, name, "UPDATE history.Account SET Enabled = ?1, Changed = ?2 WHERE Name = ?3",
                  {std::int64_t{enabled ? 1 : 0}, Now()});
    ForgetOwner(name);
    if (!enabled) EndSessions(name, true);
}

void TAccountStore::RemoveAccount(const std::string& name) {
    TChange change(dataBase_);
    const auto before = change.Shown(false, name);
    if (!before) throw EAccountError("No account \"" + name.substr(0, kMaxNameLength) + "\"");
    for (const auto& token :
         change.Rows("SELECT Name FROM history.AccountToken WHERE Owner = :Owner ORDER BY Name", {{"Owner", name}}))
        change.Record(true, change.Shown(true, Text(token[0])), std::nullopt);
    change.Exec("DELETE FROM history.AccountToken WHERE Owner = ?1", {name});
    change.Exec("DELETE FROM history.Account WHERE Name = ?1", {name});
    change.Record(false, before, std::nullopt);
    change.Commit();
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
    TChange change(dataBase_);
    const auto rows =
        change.Rows("SELECT Role FROM history.Account WHERE Name = :Name AND Enabled <> 0", {{"Name", owner}});
    if (rows.empty()) throw EAccountError("No enabled account \"" + owner.substr(0, kMaxNameLength) + "\"");
    if (role > RoleOf(rows[0][0]))
        throw EAccountError(
            fmt::format("A token of {} cannot have the role {}, above its owner's", owner, RoleName(role)));
    if (change.Shown(true, name)) throw EAccountError("Token \"" + name + "\" exists already");
    const std::string token = NewTokenText();
    const auto now = std::chrono::system_clock::now();
    change.Exec("INSERT INTO history.AccountToken (Name, Owner, Role, Digest, Created, Expires) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                {name, owner, std::string(RoleName(role)), TokenDigest(token), TimeText(now),
                 TimeText(now + std::chrono::hours(24) * days)});
    change.Record(true, std::nullopt, change.Shown(true, name));
    change.Commit();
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
    TChange change(dataBase_);
    const auto before = change.Shown(true, name);
    if (!before) throw EAccountError("No token \"" + name.substr(0, kMaxNameLength) + "\"");
    change.Exec("DELETE FROM history.AccountToken WHERE Name = ?1", {name});
    change.Record(true, before, std::nullopt);
    change.Commit();
    std::lock_guard lock(lock_);
    const std::string shown = "token:" + name;
    std::erase_if(remembered_, [&shown](const auto& item) { return item.second.Principal.UserName == shown; });
    if (Datasnap::TDSSessionManager* sessions = Datasnap::TDSSessionManager::Instance())
        sessions->CloseSessions([&](const Datasnap::TDSSession& session) { return session.UserName() == shown; });
}

TAccountStore& Store() {
    static TAccountStore store(Utils::LicManSettings::DataBaseName);
    return store;
}

} // namespace Accounts
