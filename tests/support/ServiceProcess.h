// Runs the real QuarnhubManagerService on a free loopback port with a settings file, data
// folder and log folder of its own in a temporary folder, and talks HTTP to it.
//
// The program is linked (or copied) into the temporary folder, since it reads the settings
// file next to itself: a settings file beside the built program (make run writes one) must
// not leak into the tests.
#pragma once

#include "DSHTTPWebDispatcher.h"
#include "TempFolder.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ServiceTest {

namespace fs = std::filesystem;

// The settings key the tests encrypt their passwords under (any value works: the tests make
// the stored form themselves with --encrypt-password).
inline constexpr const char* kTestSettingsKey = "webmodule-tests-settings-key";

struct TSettings {
    std::string PathInfo = "ds_manager/";
    std::string ServerUser = "admin";
    std::string ServerPassword = "Pa55:word";
    std::string DataBaseName; // "" = none written
    int LogLevel = 1;
    bool AdminPort = false;      // an admin listener on a free loopback port (TService::AdminPort)
    std::string Extra;           // further lines of section General, each ending in "\n"
    std::uint16_t ReadyPort = 0; // the port whose listening means started; 0: the plain port
};

// A loopback port free at the moment of the call.
std::uint16_t FreeLoopbackPort();

// A temporary folder removed with everything in it.
using TTempDir = TestSupport::TempFolder;

// A demo database made by tools/demo-db/make-demo-db.
void MakeDemoDatabase(const fs::path& file, int licences, int statsPerLicence = 3);
// A database with the demo schema and no rows (quick: no generator run).
void MakeEmptyDatabase(const fs::path& file);
// Settings of a service on a new empty database at file (made by this call).
TSettings EmptyDatabaseSettings(const fs::path& file);
// Settings of a service on a new demo database at file (made by this call, as MakeDemoDatabase).
TSettings DemoDatabaseSettings(const fs::path& file, int licences, int statsPerLicence = 3);

// The environment that loads a library (a test's shim) into the service with LD_PRELOAD.
std::map<std::string, std::string> Preloading(const std::string& library);

class TService {
public:
    // Starts the service and waits until it accepts connections (fails the test otherwise).
    explicit TService(const TSettings& settings, std::map<std::string, std::string> env = {});
    ~TService();
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    std::uint16_t Port() const { return port_; }
    std::uint16_t AdminPort() const { return adminPort_; }
    const fs::path& Folder() const { return temp_.Path(); }
    // SIGTERM and wait; the log writer has written every line once this returns. Fails the
    // test unless the program ends with exit code 0. The destructor ends a service still
    // running with SIGKILL.
    void Stop();
    // Sends a signal to the running service (SIGHUP: reload).
    void Signal(int signal);
    // What the service wrote to stderr so far.
    std::string Stderr() const;
    // The text of the log file of that tag ("TWebModule1", "TServerMethods1"); "" when none.
    std::string Log(std::string_view tag) const;
    // SIGKILL and wait (no clean stop).
    void Kill();
    // False once the program has ended (of itself, or by Kill or Stop): a test waiting for
    // the service to do something fails at once instead of waiting its time out.
    bool Running();

private:
    // One start on newly found ports; false when the program ended before it listened.
    bool Start(const TSettings& settings, std::map<std::string, std::string> env, const std::filesystem::path& bin,
               const std::filesystem::path& program);

    TTempDir temp_;
    std::uint16_t port_ = 0;
    std::uint16_t adminPort_ = 0;
    pid_t pid_ = -1;
};

struct TReply {
    int Status = 0;
    std::string Reason;
    std::multimap<std::string, std::string> Headers; // names in lower case
    std::string Body;
    boost::json::value Json; // null when the body is not JSON

    std::string Header(std::string_view lowerName) const;
    std::string Session() const; // the dssession of the Pragma header
};

using THeaders = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.1 exchange on a new connection to 127.0.0.1:port, with a 30 s deadline; from the
// loopback address source when one is given (e.g. "127.0.0.2": another client address).
TReply Http(std::uint16_t port, std::string_view method, std::string_view target, const THeaders& headers = {},
            std::string_view body = {}, std::string_view source = {});

inline std::string BasicAuth(std::string_view user, std::string_view password) {
    return Datasnap::BasicAuthorization(user, password);
}

// Occurrences of needle in text.
std::size_t Count(std::string_view text, std::string_view needle);

} // namespace ServiceTest
