#include "Tls.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>

namespace Web::Tls {

namespace {

using Clock = std::chrono::steady_clock;

// The common "intermediate" server profile: forward-secret AEAD suites for TLS 1.2 (the
// TLS 1.3 suites are all of that kind), the usual key-exchange groups.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kCipherSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:prime256v1:secp384r1";
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kSessionContext[] = "QuarnRestSrvcManager";

// OpenSSL's queued errors of this thread as one text, and the queue emptied.
std::string OpenSslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "unknown error" : text;
}

std::string TimeText(const ASN1_TIME* time) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || ASN1_TIME_print(bio.get(), time) != 1) return "?";
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A file that cannot be opened for reading: the message says which and why.
void CheckReadable(const char* setting, const std::string& path) {
    if (path.empty())
        throw ETlsError(std::string(setting) + " is not set: HTTPS needs CertificateFile and PrivateKeyFile");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        const int error = errno;
        throw ETlsError(std::string(setting) + " " + path + " cannot be read: " + std::strerror(error));
    }
    std::fclose(file);
}

// Keys are never asked for on a terminal: an encrypted key file does not load.
int NoPassword(char*, int, int, void*) { return 0; }

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
    unsigned char* selected = nullptr;
    unsigned char selectedLength = 0;
    if (SSL_select_next_proto(&selected, &selectedLength, kAlpnHttp11, sizeof kAlpnHttp11, in, inLength) ==
        OPENSSL_NPN_NEGOTIATED) {
        *out = selected;
        *outLength = selectedLength;
        return SSL_TLSEXT_ERR_OK;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL; // no_application_protocol: we speak HTTP/1.1 only
}

// --- the connection's socket as a BIO --------------------------------------------------------
// libssl's own socket BIO writes with write(), which raises SIGPIPE on a connection the peer
// has closed, and knows nothing of our socket layer; this one moves bytes with the socket
// calls every connection uses (HttpSocket.h), non-blocking.
//
// Output is gathered rather than sent record by record: libssl flushes after every flight and
// after each session ticket, and writes a large reply one record at a time. The session sends
// what has gathered when it must (before it waits for the peer, when the caller flushes) or
// once kSendAt bytes are waiting, so that a resumed handshake's ticket, the reply and
// close_notify leave in one segment, and a large reply in a few large writes.

constexpr std::size_t kSendAt = 64 * 1024;       // send once this much is waiting
constexpr std::size_t kHoldAtMost = 4 * kSendAt; // beyond this a write waits for the socket

} // namespace

struct TSession::TOutput {
    explicit TOutput(Socket::TSocket socket) : Socket(socket) {}

    Socket::TSocket Socket;
    std::vector<char> Pending;
    std::size_t Sent = 0; // of Pending, already on the wire

    std::size_t Waiting() const { return Pending.size() - Sent; }

    // Sends what is waiting; false with ec set when the socket takes no more now (would_block)
    // or failed.
    bool Send(boost::system::error_code& ec) {
        ec = {};
        while (Sent < Pending.size()) {
            const Socket::TPiece piece{Pending.data() + Sent, Pending.size() - Sent};
            const std::size_t n = Socket::SendSome(Socket, &piece, 1, ec);
            if (ec == boost::asio::error::interrupted) continue;
            if (ec) return false;
            Sent += n;
        }
        Pending.clear();
        Sent = 0;
        return true;
    }
};

namespace {

TSession::TOutput& OutputOf(BIO* bio) { return *static_cast<TSession::TOutput*>(BIO_get_data(bio)); }

int SocketWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    TSession::TOutput& out = OutputOf(bio);
    boost::system::error_code ec;
    if (out.Waiting() + size > kHoldAtMost && !out.Send(ec)) {
        if (ec == boost::asio::error::would_block) BIO_set_retry_write(bio);
        return 0;
    }
    if (out.Pending.empty()) out.Pending.reserve(std::max(size, std::size_t{4096}));
    out.Pending.insert(out.Pending.end(), data, data + size);
    *written = size;
    if (out.Waiting() >= kSendAt && !out.Send(ec) && ec != boost::asio::error::would_block) return 0;
    return 1;
}

int SocketRead(BIO* bio, char* data, std::size_t size, std::size_t* got) {
    BIO_clear_retry_flags(bio);
    boost::system::error_code ec;
    const std::size_t n = Socket::ReceiveSome(OutputOf(bio).Socket, data, size, ec);
    if (n > 0) {
        *got = n;
        return 1;
    }
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::interrupted) BIO_set_retry_read(bio);
    return 0; // end of stream, or the socket's error
}

long SocketControl(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH: return 1; // sent when the session must (see above)
    case BIO_CTRL_WPENDING: return static_cast<long>(OutputOf(bio).Waiting());
    default: return 0;
    }
}

int SocketCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* SocketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection socket");
        if (m == nullptr) return m;
        BIO_meth_set_write_ex(m, SocketWrite);
        BIO_meth_set_read_ex(m, SocketRead);
        BIO_meth_set_ctrl(m, SocketControl);
        BIO_meth_set_create(m, SocketCreate);
        return m;
    }();
    return method;
}

} // namespace

// --- session ticket keys -----------------------------------------------------------------------
// Made in memory at random, never written anywhere; the newest issues tickets for
// kTicketKeyLifetime, older ones are still accepted (and their tickets renewed) for as long
// again, then forgotten.
class TTicketKeys {
public:
    struct TKey {
        unsigned char Name[16];
        unsigned char Aes[32];
        unsigned char Hmac[32];
        Clock::time_point Made;
    };

    ~TTicketKeys() {
        for (TKey& key : keys_) OPENSSL_cleanse(&key, sizeof key);
    }

    // The key for a new ticket.
    bool Newest(TKey& out) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!RotateLocked()) return false;
        out = keys_.front();
        return true;
    }

    // The key of a ticket by its name; newest tells whether it is the one issuing tickets.
    bool Find(const unsigned char* name, TKey& out, bool& newest) {
        std::lock_guard<std::mutex> guard(mutex_);
        RotateLocked();
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (CRYPTO_memcmp(keys_[i].Name, name, sizeof keys_[i].Name) == 0) {
                out = keys_[i];
                newest = i == 0;
                return true;
            }
        }
        return false;
    }

private:
    bool RotateLocked() {
        const Clock::time_point now = Clock::now();
        if (keys_.empty() || now - keys_.front().Made >= kTicketKeyLifetime) {
            TKey key{};
            if (RAND_bytes(key.Name, sizeof key.Name) != 1 || RAND_bytes(key.Aes, sizeof key.Aes) != 1 ||
                RAND_bytes(key.Hmac, sizeof key.Hmac) != 1) {
                OPENSSL_cleanse(&key, sizeof key);
                return !keys_.empty() && now - keys_.front().Made < 2 * kTicketKeyLifetime;
            }
            key.Made = now;
            keys_.push_front(key);
            OPENSSL_cleanse(&key, sizeof key);
        }
        while (keys_.size() > 1 && now - keys_.back().Made >= 2 * kTicketKeyLifetime) {
            OPENSSL_cleanse(&keys_.back(), sizeof keys_.back());
            keys_.pop_back();
        }
        return true;
    }

    std::mutex mutex_;
    std::deque<TKey> keys_; // newest first
};

namespace {

int TicketKeyCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                      int encrypt) {
    auto* keys = static_cast<TTicketKeys*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (keys == nullptr) return -1;
    TTicketKeys::TKey key{};
    bool newest = true;
    struct Wipe {
        TTicketKeys::TKey& key;
        ~Wipe() { OPENSSL_cleanse(&key, sizeof key); }
    } wipe{key};
    if (encrypt) {
        if (!keys->Newest(key) || RAND_bytes(iv, EVP_CIPHER_iv_length(EVP_aes_256_cbc())) != 1) return -1;
        std::memcpy(name, key.Name, sizeof key.Name);
    } else if (!keys->Find(name, key, newest)) {
        return 0; // unknown or forgotten key: a full handshake
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.Hmac, sizeof key.Hmac),
                           OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
    const int ok = encrypt ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.Aes, iv)
                           : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.Aes, iv);
    if (ok != 1) return -1;
    // 2: valid, and a fresh ticket goes out. TLS 1.3 tickets are for one use each (a client
    // offers the newest one it got), and libssl sends a new one after a resumption only when
    // asked: without it every other connection would make a full handshake. TLS 1.2 tickets
    // are renewed when an older key made them.
    if (encrypt) return 1;
    return newest && SSL_version(ssl) < TLS1_3_VERSION ? 1 : 2;
}

struct TLoaded {
    std::shared_ptr<SSL_CTX> Context;
    std::vector<std::string> Warnings;
    std::chrono::system_clock::time_point NotAfter;
};

TLoaded Build(const TTlsFiles& files, const std::shared_ptr<TTicketKeys>& keys) {
    CheckReadable("CertificateFile", files.CertificateFile);
    CheckReadable("PrivateKeyFile", files.PrivateKeyFile);
    if (const std::string problem = KeyFileProblem(files.PrivateKeyFile); !problem.empty()) throw ETlsError(problem);

    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (raw == nullptr) throw ETlsError("Cannot set up TLS: " + OpenSslErrors());
    // The keys live as long as the last context that may use them.
    std::shared_ptr<SSL_CTX> context(raw, [keys](SSL_CTX* c) { SSL_CTX_free(c); });
    SSL_CTX_set_default_passwd_cb(raw, NoPassword);

    if (SSL_CTX_use_certificate_chain_file(raw, files.CertificateFile.c_str()) != 1)
        throw ETlsError("CertificateFile " + files.CertificateFile +
                        " holds no usable PEM certificate: " + OpenSslErrors());
    X509* certificate = SSL_CTX_get0_certificate(raw);

    EVP_PKEY* key = nullptr;
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(files.PrivateKeyFile.c_str(), "rb"), &BIO_free);
        if (in) key = PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassword, nullptr);
    }
    if (key == nullptr)
        throw ETlsError("PrivateKeyFile " + files.PrivateKeyFile +
                        " holds no usable PEM private key (an encrypted key cannot be used): " + OpenSslErrors());
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyOwner(key, &EVP_PKEY_free);
    if (X509_check_private_key(certificate, key) != 1) {
        ERR_clear_error();
        throw ETlsError("PrivateKeyFile " + files.PrivateKeyFile +
                        " does not match the certificate in CertificateFile " + files.CertificateFile);
    }
    if (SSL_CTX_use_PrivateKey(raw, key) != 1)
        throw ETlsError("PrivateKeyFile " + files.PrivateKeyFile + " cannot be used: " + OpenSslErrors());

    TLoaded loaded;
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
    if (X509_cmp_current_time(notAfter) <= 0)
        throw ETlsError("The certificate in CertificateFile " + files.CertificateFile + " expired on " +
                        TimeText(notAfter) + ": renew it");
    if (X509_cmp_current_time(notBefore) >= 0)
        throw ETlsError("The certificate in CertificateFile " + files.CertificateFile + " is not valid before " +
                        TimeText(notBefore));
    int days = 0, seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) == 1)
        loaded.NotAfter =
            std::chrono::system_clock::now() + std::chrono::hours(24) * days + std::chrono::seconds(seconds);
    std::time_t soon = std::time(nullptr) + std::chrono::duration_cast<std::chrono::seconds>(kExpiryWarning).count();
    if (X509_cmp_time(notAfter, &soon) <= 0)
        loaded.Warnings.push_back("The certificate in CertificateFile " + files.CertificateFile + " expires on " +
                                  TimeText(notAfter) + ", within 30 days: renew it");

    bool ok = SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(raw, kCipherList) == 1 && SSL_CTX_set_ciphersuites(raw, kCipherSuites) == 1 &&
              SSL_CTX_set1_groups_list(raw, kGroups) == 1 && SSL_CTX_set_dh_auto(raw, 1) == 1 &&
              SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext - 1) == 1;
    if (!ok) throw ETlsError("Cannot set up TLS: " + OpenSslErrors());
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A whole flight (or request) in one receive instead of a record header, then its body.
    SSL_CTX_set_read_ahead(raw, 1);
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(raw, 20000);
    SSL_CTX_set_timeout(
        raw, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(2 * kTicketKeyLifetime).count()));
    SSL_CTX_set_alpn_select_cb(raw, SelectAlpn, nullptr);
    SSL_CTX_set_app_data(raw, keys.get());
    SSL_CTX_set_tlsext_ticket_key_evp_cb(raw, TicketKeyCallback);
    loaded.Context = std::move(context);
    return loaded;
}

} // namespace

// --- server context --------------------------------------------------------------------------

TServerContext::TServerContext(TTlsFiles files, std::shared_ptr<TTicketKeys> keys)
    : files_(std::move(files)), keys_(std::move(keys)) {}

TServerContext::~TServerContext() = default;

std::shared_ptr<TServerContext> TServerContext::Load(const TTlsFiles& files) {
    auto keys = std::make_shared<TTicketKeys>();
    TLoaded loaded = Build(files, keys);
    std::shared_ptr<TServerContext> context(new TServerContext(files, std::move(keys)));
    context->current_ = std::move(loaded.Context);
    context->warnings_ = std::move(loaded.Warnings);
    context->notAfter_ = loaded.NotAfter;
    return context;
}

void TServerContext::Reload() {
    TLoaded loaded = Build(files_, keys_);
    std::lock_guard<std::mutex> guard(mutex_);
    current_ = std::move(loaded.Context);
    warnings_ = std::move(loaded.Warnings);
    notAfter_ = loaded.NotAfter;
}

std::chrono::system_clock::time_point TServerContext::NotAfter() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return notAfter_;
}

std::vector<std::string> TServerContext::Warnings() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return warnings_;
}

std::shared_ptr<SSL_CTX> TServerContext::Current() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return current_;
}

// --- session -----------------------------------------------------------------------------------

TSession::TSession(std::shared_ptr<SSL_CTX> context, Socket::TSocket socket)
    : context_(std::move(context)), output_(std::make_unique<TOutput>(socket)) {
    const BIO_METHOD* method = SocketMethod();
    ssl_ = method ? SSL_new(context_.get()) : nullptr;
    BIO* bio = ssl_ ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        if (ssl_) SSL_free(ssl_);
        ssl_ = nullptr;
        ERR_clear_error();
        throw ETlsError("Cannot start a TLS session");
    }
    BIO_set_data(bio, output_.get());
    SSL_set_bio(ssl_, bio, bio); // the session owns the BIO, never the socket
    SSL_set_accept_state(ssl_);
}

TSession::~TSession() {
    if (ssl_) SSL_free(ssl_);
}

TProgress TSession::Result(int rc) {
    const int error = SSL_get_error(ssl_, rc);
    ERR_clear_error(); // the queue is per thread: nothing is left for the next connection
    switch (error) {
    case SSL_ERROR_WANT_READ: {
        // During the handshake the peer waits for what has gathered (our flight): it goes
        // first. Afterwards the reader does not wait for us (a session ticket can join the
        // reply); a caller that writes and then waits for an answer flushes itself.
        if (SSL_is_init_finished(ssl_)) return TProgress::WantRead;
        const TProgress sent = Flush();
        return sent == TProgress::Done ? TProgress::WantRead : sent;
    }
    case SSL_ERROR_WANT_WRITE: return TProgress::WantWrite;
    case SSL_ERROR_ZERO_RETURN: return TProgress::Closed;
    case SSL_ERROR_SYSCALL: return TProgress::Closed; // the connection ended, or its socket failed
    default: return TProgress::Failed;
    }
}

TProgress TSession::Handshake() {
    const int rc = SSL_do_handshake(ssl_);
    if (rc != 1) return Result(rc);
    // TLS 1.2 ends with our last flight, which the peer waits for; what a TLS 1.3 handshake
    // leaves are session tickets, which can join the reply.
    return SSL_version(ssl_) == TLS1_3_VERSION ? TProgress::Done : Flush();
}

TProgress TSession::Read(void* data, std::size_t size, std::size_t& got) {
    got = 0;
    return SSL_read_ex(ssl_, data, size, &got) == 1 ? TProgress::Done : Result(0);
}

TProgress TSession::Write(const void* data, std::size_t size, std::size_t& written) {
    written = 0;
    return SSL_write_ex(ssl_, data, size, &written) == 1 ? TProgress::Done : Result(0);
}

TProgress TSession::Flush() {
    boost::system::error_code ec;
    if (output_->Send(ec)) return TProgress::Done;
    return ec == boost::asio::error::would_block ? TProgress::WantWrite : TProgress::Failed;
}

void TSession::Shutdown() noexcept {
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
    boost::system::error_code ignored;
    output_->Send(ignored);
}

bool TSession::Resumed() const { return SSL_session_reused(ssl_) == 1; }

} // namespace Web::Tls
