#include "ServiceProcess.h"

#include "ChildProcess.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ServiceTest {

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

} // namespace

std::uint16_t FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

namespace {

bool Accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

const fs::path kProgram = fs::path(QUARN_BUILD_DIR) / "QuarnhubManagerService";

// The program's own folder in the temporary folder: a hard link where possible, else a copy.
fs::path PlaceProgram(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path target = folder / kProgram.filename();
    std::error_code ec;
    fs::create_hard_link(kProgram, target, ec);
    if (ec) fs::copy_file(kProgram, target, fs::copy_options::overwrite_existing);
    return target;
}

std::string StoredPassword(const fs::path& program, const fs::path& folder, const std::string& password) {
    const fs::path in = folder / "password.in";
    const fs::path out = folder / "password.out";
    WriteFile(in, password + "\n");
    const std::string command = "QUARN_SETTINGS_KEY=" + Quote(kTestSettingsKey) + " " + Quote(program.string()) +
                                " --encrypt-password < " + Quote(in.string()) + " > " + Quote(out.string());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("--encrypt-password failed");
    std::string stored = ReadFile(out);
    while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r')) stored.pop_back();
    fs::remove(in);
    fs::remove(out);
    return stored;
}

} // namespace

void MakeDemoDatabase(const fs::path& file, int licences, int statsPerLicence) {
    const std::string command = "python3 " + Quote(std::string(QUARN_SOURCE_DIR) + "/tools/demo-db/make-demo-db") +
                                " --force --licences " + std::to_string(licences) + " --stats-per-licence " +
                                std::to_string(statsPerLicence) + " " + Quote(file.string());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make-demo-db failed: " + command);
}

void MakeEmptyDatabase(const fs::path& file) {
    const std::string schema = ReadFile(fs::path(QUARN_SOURCE_DIR) / "tools/demo-db/schema.sql");
    sqlite3* db = nullptr;
    int rc = sqlite3_open(file.string().c_str(), &db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (schema.empty() || rc != SQLITE_OK) throw std::runtime_error("cannot make " + file.string());
}

TSettings EmptyDatabaseSettings(const fs::path& file) {
    MakeEmptyDatabase(file);
    TSettings settings;
    settings.DataBaseName = file.string();
    return settings;
}

TSettings DemoDatabaseSettings(const fs::path& file, int licences, int statsPerLicence) {
    MakeDemoDatabase(file, licences, statsPerLicence);
    TSettings settings;
    settings.DataBaseName = file.string();
    return settings;
}

TService::TService(const TSettings& settings, std::map<std::string, std::string> env) {
    const fs::path bin = temp_.Path() / "bin";
    const fs::path program = PlaceProgram(bin);
    fs::create_directories(temp_.Path() / "docs");
    fs::create_directories(temp_.Path() / "logs");
    // A port found free may be taken by another program's connection before the service binds
    // it (tests run side by side): the service then ends at start, naming the port, and is
    // started again on other ports.
    for (int attempt = 1;; ++attempt) {
        if (Start(settings, env, bin, program)) return;
        if (attempt == 5 || Stderr().find("Address already in use") == std::string::npos)
            throw std::runtime_error("the service ended at start-up: " + Stderr());
    }
}

bool TService::Start(const TSettings& settings, std::map<std::string, std::string> env, const fs::path& bin,
                     const fs::path& program) {
    port_ = FreeLoopbackPort();

    std::string ini = "[General]\nPort=" + std::to_string(port_) + "\nServerUser=" + settings.ServerUser + "\n";
    if (!settings.ServerPassword.empty())
        ini += "ServerPassword=" + StoredPassword(program, temp_.Path(), settings.ServerPassword) + "\n";
    ini += "PathInfo=" + settings.PathInfo + "\n";
    if (!settings.DataBaseName.empty()) ini += "DataBaseName=" + settings.DataBaseName + "\n";
    ini += "LogLevel=" + std::to_string(settings.LogLevel) + "\n";
    if (settings.AdminPort) {
        adminPort_ = FreeLoopbackPort();
        ini += "AdminPort=" + std::to_string(adminPort_) + "\n";
    }
    ini += settings.Extra;
    WriteFile(bin / "QuarnhubManagerService.settings", ini);

    env["QUARN_SETTINGS_KEY"] = kTestSettingsKey;
    env["QUARN_COMMON_DOCUMENTS"] = (temp_.Path() / "docs").string();
    env["LOGS_DIRECTORY"] = (temp_.Path() / "logs").string();
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string name(entry.substr(0, entry.find('=')));
        // Foreground mode: never talk to a systemd of the machine running the tests.
        if (env.count(name) != 0 || name == "NOTIFY_SOCKET" || name == "JOURNAL_STREAM") continue;
        entries.emplace_back(entry);
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string errPath = (temp_.Path() / "stderr.log").string();
    fs::remove(errPath); // what an earlier attempt wrote
    std::string programText = program.string();
    char* argv[] = {programText.data(), nullptr};
    // Stopped by Stop or the destructor; SIGTERM from the system should the test process end first.
    pid_ = TestSupport::StartChild(programText, argv, envp.data(), "", errPath, errPath);

    const auto deadline = std::chrono::steady_clock::now() + 15s;
    const std::uint16_t ready = settings.ReadyPort != 0 ? settings.ReadyPort : port_;
    while (!Accepts(ready) || (adminPort_ != 0 && !Accepts(adminPort_))) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            Kill();
            throw std::runtime_error("the service did not listen: " + Stderr());
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TService::~TService() { Kill(); }

void TService::Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

void TService::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool TService::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
}

void TService::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the service did not stop on SIGTERM";
            Kill();
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << Stderr();
}

std::string TService::Stderr() const { return ReadFile(temp_.Path() / "stderr.log"); }

std::map<std::string, std::string> Preloading(const std::string& library) {
    std::map<std::string, std::string> env{{"LD_PRELOAD", library}};
#if defined(__SANITIZE_ADDRESS__)
    // The library is loaded before the sanitizer's run-time, which the sanitizer checks by default.
    const char* options = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(options ? options : "") + ":verify_asan_link_order=0";
#endif
    return env;
}

std::string TService::Log(std::string_view tag) const {
    return ReadFile(temp_.Path() / "logs" / ("QuarnhubManagerService.00." + std::string(tag) + ".log"));
}

std::string TReply::Header(std::string_view lowerName) const {
    auto it = Headers.find(std::string(lowerName));
    return it == Headers.end() ? std::string() : it->second;
}

std::string TReply::Session() const {
    const std::string pragma = Header("pragma");
    constexpr std::string_view key = "dssession=";
    if (pragma.rfind(key, 0) != 0) return {};
    return pragma.substr(key.size(), pragma.find(',') - key.size());
}

TReply Http(std::uint16_t port, std::string_view method, std::string_view target, const THeaders& headers,
            std::string_view body, std::string_view source) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = std::string(body);
    request.prepare_payload();

    // The stream's deadline only governs asynchronous operations, so the exchange runs as one
    // chain of them: a service that hangs fails the test after 30 s instead of hanging it.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024 * 1024);
    boost::system::error_code failure;
    if (!source.empty()) {
        stream.socket().open(boost::asio::ip::tcp::v4());
        stream.socket().bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(std::string(source)), 0));
    }
    stream.expires_after(30s);
    stream.async_connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
        [&](const boost::system::error_code& ec) {
            if (ec) return void(failure = ec);
            http::async_write(stream, request, [&](const boost::system::error_code& ec, std::size_t) {
                if (ec) return void(failure = ec);
                http::async_read(stream, buffer, parser,
                                 [&](const boost::system::error_code& ec, std::size_t) { failure = ec; });
            });
        });
    io.run();
    if (failure) throw boost::system::system_error(failure, "HTTP " + std::string(method) + " " + std::string(target));
    const auto& response = parser.get();

    TReply reply;
    reply.Status = static_cast<int>(response.result_int());
    reply.Reason = std::string(response.reason());
    for (const auto& field : response) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.Headers.emplace(name, std::string(field.value()));
    }
    reply.Body = response.body();
    boost::system::error_code ec;
    boost::json::value json = boost::json::parse(reply.Body, ec);
    if (!ec) reply.Json = std::move(json);
    return reply;
}

std::size_t Count(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

} // namespace ServiceTest
