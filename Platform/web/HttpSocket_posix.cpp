#include "HttpSocket.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace Web::Socket {

namespace {

boost::system::error_code LastError() {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return boost::asio::error::would_block;
    if (errno == EINTR) return boost::asio::error::interrupted;
    return {errno, boost::system::system_category()};
}

} // namespace

void AsyncAccept(boost::asio::ip::tcp::acceptor& acceptor, TAcceptHandler done) {
    acceptor.async_accept([done = std::move(done)](const boost::system::error_code& ec,
                                                   boost::asio::ip::tcp::socket peer) {
        if (ec) {
            done(ec, kInvalidSocket);
            return;
        }
        // The connection thread serves the descriptor itself, outside any I/O context.
        boost::system::error_code released;
        const TSocket fd = peer.release(released);
        done({}, released ? kInvalidSocket : fd);
    });
}

void PrepareConnection(TSocket) {}

std::size_t ReceiveSome(TSocket socket, void* data, std::size_t size, boost::system::error_code& ec) {
    const ssize_t n = ::recv(socket, data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    ec = LastError();
    return 0;
}

std::size_t SendSome(TSocket socket, const TPiece* pieces, std::size_t count, boost::system::error_code& ec) {
    constexpr std::size_t kMaxPieces = 16;
    std::array<iovec, kMaxPieces> vectors{};
    if (count > kMaxPieces) count = kMaxPieces;
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i].iov_base = const_cast<void*>(pieces[i].data);
        vectors[i].iov_len = pieces[i].size;
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    ec = LastError();
    return 0;
}

bool WaitReady(TSocket socket, bool forWrite, int timeoutMs, boost::system::error_code& ec) {
    pollfd entry{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int rc = ::poll(&entry, 1, timeoutMs);
    if (rc > 0) return true;
    if (rc < 0) ec = LastError();
    return false;
}

void ShutdownReceive(TSocket socket) { ::shutdown(socket, SHUT_RD); }
void ShutdownSend(TSocket socket) { ::shutdown(socket, SHUT_WR); }
void Close(TSocket socket) { ::close(socket); }

bool PeerAddress(TSocket socket, boost::asio::ip::tcp::endpoint& peer) {
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    if (::getpeername(socket, peer.data(), &length) != 0) return false;
    peer.resize(length);
    return true;
}

void ListenExclusively(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

std::size_t MinimumThreadStack() { return PTHREAD_STACK_MIN; }

} // namespace Web::Socket
