// HttpSocket: the socket calls of a connection thread, one file per platform behind this
// header (HttpSocket_posix.cpp, HttpSocket_windows.cpp). Used by the HTTP server only
// (HttpServer.cpp, HttpConnection.cpp, ConnectionPool.cpp) and its TLS (Tls.cpp).
//
// Contract
// - A connection's socket is owned by its Connection; these calls neither own nor close it
//   unless named so (Close).
// - ReceiveSome and SendSome never block: they return the bytes moved (0 from ReceiveSome is
//   the end of the stream), or set ec to would_block (wait with WaitReady, then try again),
//   interrupted (try again) or the socket's error, returning 0.
// - WaitReady waits at most timeoutMs for the socket to become readable (or writable);
//   returns true when ready or failed (the next call reports the failure), false on timeout
//   or with ec set (interrupted: look again).
// - ListenExclusively: the acceptor's options before bind, so that a port another socket
//   listens on is refused while a restart is not held up by connections of an earlier run
//   (Linux: SO_REUSEADDR, which keeps listeners exclusive; Windows: SO_EXCLUSIVEADDRUSE,
//   since SO_REUSEADDR there would let a second listener take the port).
// - AcceptWhenDataArrives: after listen, asks the system to hand a connection to accept only
//   once its first bytes have arrived (Linux: TCP_DEFER_ACCEPT of one second; a client that
//   stays silent is handed on after that second all the same). A connection thread then finds
//   the request there when it starts reading, rather than waiting for it. Windows: nothing.
//   Failure is ignored: accepting works as before.
// - AsyncAccept: waits on the acceptor's I/O context for the next connection and hands its
//   socket (owned by the caller from then on) to `done`, or the error (operation_aborted once
//   the acceptor is closed); kInvalidSocket without an error when nothing could be taken.
//   The handler always runs on the acceptor's I/O context, never within AsyncAccept.
//   Linux: a connection already waiting is taken at once (accept4), otherwise after the
//   acceptor becomes readable; Asio never holds the socket. Windows: async_accept, then a
//   copy of the socket (WSADuplicateSocketW) is handed on and Asio closes its own, since
//   releasing a socket from Asio's completion port needs a system call that not every Windows
//   (nor Wine) has.
// - TakeWaiting(listener): a connection already waiting at a listening socket that AsyncAccept
//   has made non-blocking, taken without waiting (owned by the caller), or kInvalidSocket when
//   none waits or it cannot be taken (the listening thread then sees the error). Any thread, while
//   the listening socket is open. Windows: always kInvalidSocket (accepting goes through Asio).
// - PrepareConnection makes an accepted socket ready for these calls (Windows: non-blocking).
// - SendAtOnce turns off the coalescing of small segments (TCP_NODELAY) for a connection that
//   writes its reply in several pieces (TLS records), so that the last one is not held back
//   waiting for the peer's delayed acknowledgement.
// - MinimumThreadStack: the smallest stack a thread may be given.
// - Any thread, for its own socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>

namespace Web::Socket {

using TSocket = boost::asio::ip::tcp::socket::native_handle_type;
inline const TSocket kInvalidSocket = static_cast<TSocket>(-1);

struct TPiece {
    const void* data;
    std::size_t size;
};

using TAcceptHandler = std::function<void(const boost::system::error_code& ec, TSocket socket)>;
void AsyncAccept(boost::asio::ip::tcp::acceptor& acceptor, TAcceptHandler done);
TSocket TakeWaiting(TSocket listener);
void PrepareConnection(TSocket socket);
void SendAtOnce(TSocket socket);
std::size_t ReceiveSome(TSocket socket, void* data, std::size_t size, boost::system::error_code& ec);
std::size_t SendSome(TSocket socket, const TPiece* pieces, std::size_t count, boost::system::error_code& ec);
bool WaitReady(TSocket socket, bool forWrite, int timeoutMs, boost::system::error_code& ec);
void ShutdownReceive(TSocket socket);
void ShutdownSend(TSocket socket);
void Close(TSocket socket);
bool PeerAddress(TSocket socket, boost::asio::ip::tcp::endpoint& peer);
void ListenExclusively(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);
void AcceptWhenDataArrives(boost::asio::ip::tcp::acceptor& acceptor);
std::size_t MinimumThreadStack();

} // namespace Web::Socket
