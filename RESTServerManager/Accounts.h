// Accounts: the personal accounts and the tokens of scripts that may log in beside the one
// user of the settings file, with the role each may act in.
//
// Kept in the change history's file beside the licence database (ManagerProtocol's
// HistoryFileName), in two tables of their own, so that every backup of the database and its
// history holds them and a restore brings them back:
//
//   Account       Name (primary key), Role, Verifier (Argon2id, PasswordHash.h), Enabled,
//                 Created, Changed, LastLogin (UTC text as the history writes it)
//   AccountToken  Name (primary key), Owner, Role, Digest (SHA-256 of the token, hex, unique),
//                 Created, Expires, LastUsed, LastUsedFrom
//
// Neither a password nor a token is ever stored, logged or returned after it was made: an
// account keeps its verifier, a token its digest. A token is shown once, by CreateToken.
// Every change is made in one transaction with its entries in the change history (tables
// "Account": Name, Role, Enabled; "AccountToken": Name, Owner, Role, Expires; a new password
// is an entry-less change), under the caller the invocation metadata names.
//
// Contract
// - One TAccountStore per history file; every member may be called from any thread (one lock
//   over the remembered logins; the file is reached through a connection per call, under
//   SQLite's locks, so another process - the host's --add-user - may write it meanwhile).
// - Login checks a user name and password (or the token's user name "token" and the token) and
//   gives the principal, or nullopt. A verified login is remembered for RememberFor under an
//   HMAC of name and password with a key made at start (never the password itself), so a
//   client sending its credentials on every call costs one Argon2id verification, not one per
//   call. Every change of an account or token forgets what was remembered of it.
// - A change that takes rights away ends the open sessions it concerns: disabling, removing or
//   a new role end the account's sessions and its tokens'; a new password the account's own;
//   revoking a token the token's.
// - Changes throw EAccountError with a message for the caller (unknown account, bad name, a
//   token's role above its owner's); failures of the file propagate as FireDAC::EFDException.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FireDAC.Model.h"

namespace Accounts {

// The roles in increasing rights: each may do what the ones before it may.
enum class TRole { Reader, Editor, Administrator };
std::string_view RoleName(TRole role);
std::optional<TRole> ParseRole(std::string_view name);

class EAccountError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user name a token logs in with (HTTP Basic), its password being the token.
inline constexpr std::string_view kTokenUser = "token";

struct TAccount {
    std::string Name;
    TRole Role = TRole::Reader;
    bool Enabled = true;
    std::string Created, Changed, LastLogin;
};

struct TToken {
    std::string Name;
    std::string Owner;
    TRole Role = TRole::Reader;
    std::string Created, Expires, LastUsed, LastUsedFrom;
};

// Who a login is: the name the history records ("<account>" or "token:<name>"), the account
// it acts for, and its role.
struct TPrincipal {
    std::string UserName;
    std::string Owner;
    TRole Role = TRole::Reader;
    bool IsToken = false;
};

class TAccountStore {
public:
    // dataBaseName: the licence database, beside which the change history's file keeps the
    // accounts (created with the tables when first written; the database must exist).
    explicit TAccountStore(std::string dataBaseName);
    ~TAccountStore();
    TAccountStore(const TAccountStore&) = delete;
    TAccountStore& operator=(const TAccountStore&) = delete;

    std::chrono::minutes RememberFor{20};

    // The principal of a valid login, or nullopt (unknown, disabled, wrong password, expired
    // or revoked token). address: the caller's, kept as the token's LastUsedFrom.
    std::optional<TPrincipal> Login(std::string_view user, std::string_view password, std::string_view address);

    // Whether the file holds any account (read on every call: another process may add one).
    bool HasAccounts();

    // Account names: 1 to 64 characters of letters, digits and . _ - @, not "token".
    void AddAccount(const std::string& name, TRole role, std::string_view password);
    void SetRole(const std::string& name, TRole role);
    void SetPassword(const std::string& name, std::string_view password);
    void SetEnabled(const std::string& name, bool enabled);
    void RemoveAccount(const std::string& name); // with its tokens
    std::vector<TAccount> ListAccounts();
    std::optional<TAccount> FindAccount(const std::string& name);

    // A new token for owner, with a role no higher than the owner's and an expiry in days
    // (1 to 3650); returns the token, shown once. Token names: as account names.
    std::string CreateToken(const std::string& owner, const std::string& name, TRole role, int days);
    // Every token (owner empty) or those of one owner.
    std::vector<TToken> ListTokens(const std::string& owner = {});
    std::optional<TToken> FindToken(const std::string& name);
    void RevokeToken(const std::string& name);

    // Forgets every remembered login (after a change made outside this store).
    void Forget();

private:
    struct TRemembered {
        TPrincipal Principal;
        std::chrono::steady_clock::time_point Until;
    };
    std::string Key(std::string_view user, std::string_view password) const;
    std::optional<TPrincipal> Remembered(const std::string& key);
    void Remember(const std::string& key, const TPrincipal& principal);
    void ForgetOwner(const std::string& owner);
    void Stamp(std::string_view sql, const std::vector<FireDAC::TFDValue>& params);

    const std::string dataBase_;
    const std::string file_; // the change history's file
    std::vector<std::uint8_t> hmacKey_;
    std::mutex lock_;
    std::unordered_map<std::string, TRemembered> remembered_; // guarded by lock_
};

// The service's store: the change history's file of the settings' database (the settings are
// loaded before the first call).
TAccountStore& Store();

// Whether a name is acceptable for an account or a token.
bool ValidName(std::string_view name);

// A new token's text: "qh_" and 43 characters of unpadded Base64url (256 random bits).
std::string NewTokenText();

} // namespace Accounts
