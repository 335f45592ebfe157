/*
 * Carries connections and bytes between the server and the Linux kernel with plain system calls. A
 * descriptor taken by accept4 passes to the caller, who then reads, writes and waits on it through
 * the other calls and finally closes it. Failures become Asio error codes, so the code above
 * compares the same values on either platform. Nothing is remembered here between calls; only the
 * listener itself keeps a setting, its non-blocking mode.
 */
#include "HttpSocket.h"

#include <boost/asio/post.hpp>

#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace Web::Socket {

namespace {

// Must run directly after the failed call, because a later library call may overwrite errno.
boost::system::error_code LastError() {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return boost::asio::error::would_block;
    if (errno == EINTR) return boost::asio::error::interrupted;
    return {errno, boost::system::system_category()};
}

} // namespace

void AsyncAccept(boost::asio::ip::tcp::acceptor& acceptor, TAcceptHandler done) {
    // Under load the next connection is mostly waiting already: it is taken at once, without a
    // round through the reactor (and without registering its descriptor there, which the
    // connection thread never uses). Only an empty queue waits for readiness.
    boost::system::error_code ec;
    // On a blocking listener an empty queue would hold the I/O thread inside accept4 instead of
    // giving EAGAIN.
    if (!acceptor.native_non_blocking()) acceptor.native_non_blocking(true, ec);
    if (ec) {
        boost::asio::post(acceptor.get_executor(), [done = std::move(done), ec] { done(ec, kInvalidSocket); });
        return;
    }
    for (;;) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Handed on from the I/O context, never from within this call: the handler starts
            // the next accept, which must not nest.
            boost::asio::post(acceptor.get_executor(), [done = std::move(done), fd] { done({}, fd); });
            return;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue; // a client gone before it was taken
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Running out of descriptors (EMFILE), for example, ends here: the handler gets the error
        // and decides whether to accept again.
        ec = LastError();
        boost::asio::post(acceptor.get_executor(), [done = std::move(done), ec] { done(ec, kInvalidSocket); });
        return;
    }
    // The acceptor is captured by reference, so it must outlive the wait.
    acceptor.async_wait(boost::asio::socket_base::wait_read,
                        [&acceptor, done = std::move(done)](const boost::system::error_code& waited) mutable {
                            if (waited) {
                                done(waited, kInvalidSocket);
                                return;
                            }
                            // Readiness is only a hint: TakeWaiting on another thread may have
                            // taken the connection meanwhile. The new round then meets EAGAIN and
                            // waits again.
                            AsyncAccept(acceptor, std::move(done));
                        });
}

TSocket TakeWaiting(TSocket listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EINTR && errno != ECONNABORTED) return kInvalidSocket;
    }
}

// Accepted descriptors stay in blocking mode; MSG_DONTWAIT on each transfer keeps that single call
// from waiting.
void PrepareConnection(TSocket) {}

void SendAtOnce(TSocket socket) {
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ec is written only on failure, so the caller clears it beforehand to tell the end of the stream
// from an error.
std::size_t ReceiveSome(TSocket socket, void* data, std::size_t size, boost::system::error_code& ec) {
    const ssize_t n = ::recv(socket, data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    ec = LastError();
    return 0;
}

std::size_t SendSome(TSocket socket, const TPiece* pieces, std::size_t count, boost::system::error_code& ec) {
    constexpr std::size_t kMaxPieces = 16;
    std::array<iovec, kMaxPieces> vectors{};
    // Pieces past the sixteenth are left for a later call, and the result counts only bytes taken:
    // 20 pieces of 100 bytes return at most 1600.
    if (count > kMaxPieces) count = kMaxPieces;
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i].iov_base = const_cast<void*>(pieces[i].data);
        vectors[i].iov_len = pieces[i].size;
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; with it the call fails with EPIPE.
    const ssize_t n = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    ec = LastError();
    return 0;
}

// A negative timeoutMs would make poll wait without limit.
bool WaitReady(TSocket socket, bool forWrite, int timeoutMs, boost::system::error_code& ec) {
    pollfd entry{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int rc = ::poll(&entry, 1, timeoutMs);
    // poll also counts POLLERR and POLLHUP, which need not be asked for, so a broken connection
    // ends the wait too.
    if (rc > 0) return true;
    if (rc < 0) ec = LastError();
    return false;
}

// The descriptor stays open after either shutdown; Close is still needed.
void ShutdownReceive(TSocket socket) { ::shutdown(socket, SHUT_RD); }
void ShutdownSend(TSocket socket) { ::shutdown(socket, SHUT_WR); }
void Close(TSocket socket) { ::close(socket); }

bool PeerAddress(TSocket socket, boost::asio::ip::tcp::endpoint& peer) {
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    if (::getpeername(socket, peer.data(), &length) != 0) return false;
    // The buffer has room for either address family; this records the length the system filled in.
    peer.resize(length);
    return true;
}

void ListenExclusively(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

void AcceptWhenDataArrives(boost::asio::ip::tcp::acceptor& acceptor) {
    const int seconds = 1;
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

std::size_t MinimumThreadStack() { return PTHREAD_STACK_MIN; }

} // namespace Web::Socket
