// quarnctl: the administration command line of the Quarnhub Manager service. Reads the licence
// database and applies change sets over the service's REST interface (docs/quarnctl.md).
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "AccountCommands.h"
#include "Backup.h"
#include "Catalogue.h"
#include "ChangeSet.h"
#include "Commands.h"
#include "Error.h"
#include "JsonReader.h"
#include "Password.h"
#include "Render.h"
#include "Session.h"
#include "Webhook.h"
#include "System.h"

namespace {

using namespace Quarnctl;

std::string ReadInput(const std::string& file) {
    std::ostringstream text;
    if (file == "-") {
        text << std::cin.rdbuf();
        if (std::cin.bad()) throw Error(ExitCode::Usage, "cannot read the change set from standard input");
        return text.str();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error(ExitCode::Usage, fmt::format("cannot open the change set \"{}\"", file));
    text << in.rdbuf();
    if (in.bad()) throw Error(ExitCode::Usage, fmt::format("cannot read the change set \"{}\"", file));
    return text.str();
}

boost::json::value ParseJson(const std::string& text, const std::string& file) {
    boost::system::error_code ec;
    std::size_t used = 0;
    boost::json::value value = ReadJson(text, ec, used);
    if (ec) {
        const std::string_view before(text.data(), std::min(used, text.size()));
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t lineStart = before.rfind('\n');
        const std::size_t column = before.size() - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
        throw Error(ExitCode::Usage,
                    fmt::format("the change set {} is not valid JSON: {} (line {}, column {})",
                                file == "-" ? "on standard input" : "\"" + file + "\"", ec.message(), line, column));
    }
    return value;
}

} // namespace

// Longer than the other functions on purpose: the options and subcommands are declared in
// one place, in the order of the help text; the work itself is in Commands.cpp.
int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);

    CLI::App app{"quarnctl: reads and changes the licence database of the Quarnhub Manager service.\n"
                 "The password comes from --password-file, the environment variable QUARN_PASSWORD, or a\n"
                 "prompt; never from the command line.\n"
                 "Exit codes: 0 success, 1 the service reported an error, 2 usage error, 3 login refused or\n"
                 "session expired, 4 service unreachable or not trusted (https)."};
    app.require_subcommand(1);
    app.fallthrough();

    ConnectionOptions connection;
    std::string passwordFile;
    std::string formatName;
    double timeoutSeconds = 30;
    app.add_option("--url", connection.Url, "Address of the service's REST context")->capture_default_str();
    app.add_option("--user", connection.User, "User name of the login")->capture_default_str();
    app.add_option("--ca-file", connection.CaFile,
                   "https:// only: PEM file of the certificates to trust instead of the system's (a private CA "
                   "or the service's self-signed certificate)");
    auto* passwordFileOption = app.add_option("--password-file", passwordFile, "File whose first line is the password");
    app.add_option("--format", formatName,
                   "Output format: table (default on a terminal), tsv (default otherwise), csv or json")
        ->check(CLI::IsMember({"table", "tsv", "csv", "json"}));
    app.add_option("--timeout", timeoutSeconds, "Seconds to wait for the service to make progress")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();

    CLI::App* ping = app.add_subcommand("ping", "Check that the service answers and accepts the login");

    CLI::App* get = app.add_subcommand("get", "Print the rows of a table or of the licence view");
    get->require_subcommand(1);
    std::string guid;
    const DataSetInfo* chosen = nullptr;
    for (const DataSetInfo& ds : kDataSets) {
        CLI::App* sub = get->add_subcommand(
            std::string(ds.Command),
            ds.ByLicence
                ? std::string("Print the usage statistics (table LicenseStat) of one licence")
                : fmt::format("Print the rows of {} {}", ds.Command == "view" ? "the view" : "table", ds.Table));
        if (ds.ByLicence) sub->add_option("GUID", guid, "LicenseGUID of the licence, e.g. {6E0C...}")->required();
        sub->callback([&chosen, &ds] { chosen = &ds; });
    }

    CLI::App* apply = app.add_subcommand("apply", "Apply a change set written in JSON (docs/quarnctl.md)");
    std::string changeFile;
    bool dryRun = false;
    apply->add_option("FILE", changeFile, "The change set, or - for standard input")->required();
    apply->add_flag("--dry-run", dryRun, "Read and check everything, print the changes, send nothing");

    CLI::App* schema = app.add_subcommand("schema", "Print the tables and columns the service returns");

    CLI::App* history = app.add_subcommand("history", "Print the change history: who changed which row when");
    std::int64_t since = 0;
    std::string historyTable;
    std::string historyKey;
    history->add_option("--since", since, "First entry (sequence number) to print")->check(CLI::NonNegativeNumber);
    history->add_option("--table", historyTable,
                        "Only this table (License, LicenseStat, Settings, Product, Company, Account, AccountToken)");
    history->add_option("--key", historyKey,
                        "Only rows with this key: a key value such as a LicenseGUID, or the key as JSON");

    CLI::App* backup = app.add_subcommand(
        "backup", "Write an online backup of the licence database to FILE, its change history beside it");
    std::string backupFile;
    backup->add_option("FILE", backupFile, "The database copy to write (the history goes to <stem>.history<ext>)")
        ->required();

    // Personal accounts and tokens (an administrator's, but for one's own password and tokens).
    const auto roleCheck = CLI::IsMember({"reader", "editor", "administrator"});
    std::string accountName, accountRole = "reader", newPasswordFile;
    CLI::App* user = app.add_subcommand("user", "List and manage the service's personal accounts");
    user->require_subcommand(1);
    CLI::App* userList = user->add_subcommand("list", "Print the accounts");
    CLI::App* userAdd =
        user->add_subcommand("add", "Add an account (its password asked twice, or --new-password-file)");
    userAdd->add_option("NAME", accountName, "The account's name")->required();
    userAdd->add_option("--role", accountRole, "reader, editor or administrator")
        ->check(roleCheck)
        ->capture_default_str();
    CLI::App* userRole = user->add_subcommand("set-role", "Give an account another role (ends its sessions)");
    userRole->add_option("NAME", accountName)->required();
    userRole->add_option("ROLE", accountRole)->required()->check(roleCheck);
    CLI::App* userPasswd =
        user->add_subcommand("passwd", "Change the password of the login (no NAME) or, as an administrator, of NAME");
    userPasswd->add_option("NAME", accountName);
    CLI::App* userDisable = user->add_subcommand("disable", "Disable an account (ends its sessions)");
    userDisable->add_option("NAME", accountName)->required();
    CLI::App* userEnable = user->add_subcommand("enable", "Enable a disabled account");
    userEnable->add_option("NAME", accountName)->required();
    CLI::App* userRemove = user->add_subcommand("remove", "Remove an account with its tokens");
    userRemove->add_option("NAME", accountName)->required();
    for (CLI::App* sub : {userAdd, userPasswd})
        sub->add_option("--new-password-file", newPasswordFile, "File whose first line is the new password");
    std::string tokenName, tokenRole = "reader";
    std::int64_t tokenDays = 90;
    CLI::App* token = app.add_subcommand("token", "Tokens for scripts: created, listed and revoked by their owner");
    token->require_subcommand(1);
    CLI::App* tokenCreate = token->add_subcommand("create", "Create a token of the login's account; prints it once");
    tokenCreate->add_option("NAME", tokenName, "The token's name")->required();
    tokenCreate->add_option("--role", tokenRole, "At most the owner's role")->check(roleCheck)->capture_default_str();
    tokenCreate->add_option("--days", tokenDays, "Days until it expires")
        ->check(CLI::Range(1, 3650))
        ->capture_default_str();
    CLI::App* tokenList = token->add_subcommand("list", "Print the login's tokens (an administrator's: every token)");
    CLI::App* tokenRevoke = token->add_subcommand("revoke", "Revoke a token");
    tokenRevoke->add_option("NAME", tokenName)->required();
    CLI::App* webhook =
        app.add_subcommand("webhook", "Configure the webhook endpoints events are sent to (docs/events.md)");
    webhook->require_subcommand(1);
    CLI::App* webhookAdd = webhook->add_subcommand("add", "Add an endpoint; prints its secret, shown this once");
    std::string webhookUrl, webhookEvents;
    std::int64_t webhookId = 0, webhookLimit = 100;
    webhookAdd->add_option("URL", webhookUrl, "https:// URL (http:// to loopback only, unless the service allows it)")
        ->required();
    webhookAdd->add_option("--events", webhookEvents,
                           "The event types wanted, separated by commas (e.g. license.expiring-soon,license.expired); "
                           "default: all");
    CLI::App* webhookList = webhook->add_subcommand("list", "Print the endpoints and how far their deliveries are");
    CLI::App* webhookRemove = webhook->add_subcommand("remove", "Remove an endpoint");
    webhookRemove->add_option("ID", webhookId, "The endpoint's id (webhook list)")->required();
    CLI::App* webhookTest = webhook->add_subcommand("test", "Send an endpoint a webhook.test event now");
    webhookTest->add_option("ID", webhookId, "The endpoint's id (webhook list)")->required();
    CLI::App* webhookLog =
        webhook->add_subcommand("log", "Print the delivery attempts of the last 7 days, newest first");
    webhookLog->add_option("ID", webhookId, "Only this endpoint's (default: every endpoint's)");
    webhookLog->add_option("--limit", webhookLimit, "The most attempts printed")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : static_cast<int>(ExitCode::Usage);
    }

    try {
        const Format format =
            formatName.empty() ? (System::IsTerminal(1) ? Format::Table : Format::Tsv) : *ParseFormat(formatName);
        connection.Timeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
        if (System::IsTerminal(2)) connection.ProgressOut = &std::cerr;

        // Everything that can be checked without the service is checked before the login.
        std::optional<ChangeRequest> request;
        if (*apply) {
            request = ParseChangeSet(ParseJson(ReadInput(changeFile), changeFile));
            if (request->ChangeCount() == 0) {
                std::cout << "the change set holds no change; nothing sent\n";
                return 0;
            }
        }
        Session session(connection);
        session.SetPassword(ObtainPassword(passwordFileOption->count() ? std::optional(passwordFile) : std::nullopt,
                                           std::getenv("QUARN_PASSWORD"), connection.User));

        if (*ping) {
            Ping(session, std::cout);
        } else if (*get) {
            const FireDAC::TFDMemTable table = ReadDataSet(session, *chosen, guid);
            Render(std::cout, table.Meta, table.Rows, format);
        } else if (*schema) {
            const FireDAC::TFDMemTable table = Schema(session);
            Render(std::cout, table.Meta, table.Rows, format);
        } else if (*history) {
            const FireDAC::TFDMemTable table = History(session, since, historyTable, historyKey);
            Render(std::cout, table.Meta, table.Rows, format);
        } else if (*apply) {
            Apply(session, *request, dryRun, std::cout);
        } else if (*backup) {
            SaveBackup(session, backupFile, std::cout);
        } else if (*user) {
            const auto newPassword = [&] {
                if (!newPasswordFile.empty()) return PasswordFromFile(newPasswordFile);
                if (const char* env = std::getenv("QUARN_NEW_PASSWORD")) return std::string(env);
                std::string first = PromptPassword("New password: ");
                if (PromptPassword("Repeat new password: ") != first)
                    throw Error(ExitCode::Usage, "the new passwords do not match");
                return first;
            };
            if (*userList) {
                const FireDAC::TFDMemTable table = Users(session);
                Render(std::cout, table.Meta, table.Rows, format);
            } else if (*userAdd) {
                AddUser(session, accountName, accountRole, newPassword(), std::cout);
            } else if (*userRole) {
                SetUserRole(session, accountName, accountRole, std::cout);
            } else if (*userPasswd && accountName.empty()) {
                ChangeOwnPassword(session, session.Password(), newPassword(), std::cout);
            } else if (*userPasswd) {
                SetUserPassword(session, accountName, newPassword(), std::cout);
            } else if (*userDisable || *userEnable) {
                SetUserEnabled(session, accountName, userEnable->parsed(), std::cout);
            } else if (*userRemove) {
                RemoveUser(session, accountName, std::cout);
            }
        } else if (*token) {
            if (*tokenCreate) {
                CreateToken(session, tokenName, tokenRole, tokenDays, std::cout, std::cerr);
            } else if (*tokenList) {
                const FireDAC::TFDMemTable table = Tokens(session);
                Render(std::cout, table.Meta, table.Rows, format);
            } else if (*tokenRevoke) {
                RevokeToken(session, tokenName, std::cout);
            }
        } else if (*webhookAdd) {
            WebhookAdd(session, webhookUrl, webhookEvents, std::cout);
        } else if (*webhookList) {
            const FireDAC::TFDMemTable table = WebhookList(session);
            Render(std::cout, table.Meta, table.Rows, format);
        } else if (*webhookRemove) {
            WebhookRemove(session, webhookId, std::cout);
        } else if (*webhookTest) {
            WebhookTest(session, webhookId, std::cout);
        } else if (*webhookLog) {
            const FireDAC::TFDMemTable table = WebhookLog(session, webhookId, webhookLimit);
            Render(std::cout, table.Meta, table.Rows, format);
        }
        session.Close();
        std::cout.flush();
        if (!std::cout) throw Error(ExitCode::ServiceError, "cannot write the output");
        return 0;
    } catch (const Error& e) {
        std::cout.flush();
        std::cerr << "quarnctl: " << e.what() << std::endl;
        return static_cast<int>(e.Code());
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "quarnctl: " << e.what() << std::endl;
        return static_cast<int>(ExitCode::ServiceError);
    }
}
