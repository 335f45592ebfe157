#include "HttpSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>

namespace Web::Socket {

namespace {

boost::system::error_code LastError() {
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return boost::asio::error::would_block;
    if (error == WSAEINTR) return boost::asio::error::interrupted;
    return {error, boost::system::system_category()};
}

} // namespace

void AsyncAccept(boost::asio::ip::tcp::acceptor& acceptor, TAcceptHandler done) {
    acceptor.async_accept([done = std::move(done)](const boost::system::error_code& ec,
                                                   boost::asio::ip::tcp::socket peer) {
        if (ec) {
            done(ec, kInvalidSocket);
            return;
        }
        // A second descriptor of the same connection, outside Asio; Asio closes its own when
        // `peer` goes, and the connection lives on in the copy.
        WSAPROTOCOL_INFOW info{};
        if (::WSADuplicateSocketW(peer.native_handle(), ::GetCurrentProcessId(), &info) != 0) {
            done(LastError(), kInvalidSocket);
            return;
        }
        const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
        if (copy == INVALID_SOCKET) {
            done(LastError(), kInvalidSocket);
            return;
        }
        done({}, copy);
    });
}

void PrepareConnection(TSocket socket) {
    u_long nonBlocking = 1;
    ::ioctlsocket(socket, FIONBIO, &nonBlocking);
}

void SendAtOnce(TSocket socket) {
    const BOOL one = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

std::size_t ReceiveSome(TSocket socket, void* data, std::size_t size, boost::system::error_code& ec) {
    const int chunk = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
    const int n = ::recv(socket, static_cast<char*>(data), chunk, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    ec = LastError();
    return 0;
}

std::size_t SendSome(TSocket socket, const TPiece* pieces, std::size_t count, boost::system::error_code& ec) {
    constexpr std::size_t kMaxPieces = 16;
    std::array<WSABUF, kMaxPieces> buffers{};
    if (count > kMaxPieces) count = kMaxPieces;
    for (std::size_t i = 0; i < count; ++i) {
        buffers[i].buf = static_cast<char*>(const_cast<void*>(pieces[i].data));
        buffers[i].len = pieces[i].size > 0x7fffffff ? 0x7fffffff : static_cast<ULONG>(pieces[i].size);
    }
    DWORD sent = 0;
    if (::WSASend(socket, buffers.data(), static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == 0) return sent;
    ec = LastError();
    return 0;
}

bool WaitReady(TSocket socket, bool forWrite, int timeoutMs, boost::system::error_code& ec) {
    WSAPOLLFD entry{};
    entry.fd = socket;
    entry.events = forWrite ? POLLWRNORM : POLLRDNORM;
    const int rc = ::WSAPoll(&entry, 1, timeoutMs);
    if (rc > 0) return true;
    if (rc < 0) ec = LastError();
    return false;
}

void ShutdownReceive(TSocket socket) { ::shutdown(socket, SD_RECEIVE); }
void ShutdownSend(TSocket socket) { ::shutdown(socket, SD_SEND); }
void Close(TSocket socket) { ::closesocket(socket); }

bool PeerAddress(TSocket socket, boost::asio::ip::tcp::endpoint& peer) {
    int length = static_cast<int>(peer.capacity());
    if (::getpeername(socket, peer.data(), &length) != 0) return false;
    peer.resize(static_cast<std::size_t>(length));
    return true;
}

void ListenExclusively(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    using exclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(exclusive(true), ec);
}

std::size_t MinimumThreadStack() { return 64 * 1024; }

} // namespace Web::Socket
