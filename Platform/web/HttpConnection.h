// HttpConnection: one accepted connection of the HTTP server (HttpServer.h) and the serving of
// it: reading one request against its deadline (after the TLS handshake on an HTTPS server),
// running it through the handler, writing the response. Used by HttpServer.cpp and
// ConnectionPool.cpp only.
//
// Contract
// - TConnection owns its socket (closed by Close() or the destructor) and, on an HTTPS server,
//   its TLS session (made by ServeConnection, freed with the connection after the socket is
//   closed: it never owns the socket).
// - Threads: a connection is served by the one connection thread it was handed to, which does
//   its I/O directly on the descriptor and waits with poll() against a deadline. Any other
//   thread (deactivation) reaches it solely through Abort(); the descriptor is closed under the
//   same lock, so Abort() never touches a closed (or reused) descriptor.
// - Abort(): a connection still reading its request (or shaking hands, or kept and waiting
//   for its next request) is cut off by shutting its receiving side, which wakes its poll()
//   and ends its read with end of stream; one whose request is being worked on or answered is
//   left to finish (its response is written), and reads no next request.
// - ServeConnection(connection, options): on the connection's thread; one request, or on a
//   server with MaxRequestsPerConnection above 1 the requests of a kept connection one after
//   the other, by the rules HttpServer.h states (deadlines, size limits, the 408/413/431/400/500
//   answers, "Connection: close" or keep-alive, the TLS handshake and close_notify, lingering
//   after an early answer). It leaves the socket open: the caller closes it. A failure it does
//   not answer (out of memory, say) escapes; the caller drops that connection only.
#pragma once

#include "HttpServer.h"
#include "HttpSocket.h"

#include <memory>
#include <mutex>

namespace Web {

namespace Tls {
class TSession;
}

class TConnection {
public:
    explicit TConnection(Socket::TSocket descriptor);
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;
    ~TConnection(); // closes the socket

    Socket::TSocket fd;
    // The connection's TLS (HTTPS server only), used by its thread alone.
    std::unique_ptr<Tls::TSession> tls;
    // Where the server accepted it (the server's own; kept alive with the connection).
    std::shared_ptr<void> origin;
    // Its place under the server's connection caps (given back with the connection).
    std::shared_ptr<void> slot;

    // The request has been read, or reading it failed: from now on deactivation leaves the
    // connection to finish. false when deactivation cut it off first.
    bool FinishReading();
    // A kept connection goes on to read its next request; false (left finished) once
    // deactivation has reached it.
    bool StartReading();
    bool Aborted();
    // Any thread: cuts off a connection still reading its request (see the contract).
    void Abort();
    void Close();

private:
    std::mutex mutex_;
    bool reading_ = true; // from the accept until the request is read, again for each next one
    bool aborted_ = false;
    bool stopping_ = false; // Abort() has been called: no next request is read
};

// Serves the connection's request(s) (see the contract); the caller closes it afterwards.
void ServeConnection(TConnection& connection, const THttpServerOptions& options);

} // namespace Web
