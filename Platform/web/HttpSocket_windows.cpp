#include "HttpSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>

namespace Web::Socket {

namespace {

// Sockets whose receiving side was shut down here (ShutdownReceive: a connection cut off
// while it waits for its request). Unlike Linux, Windows (and Wine) neither wake a WSAPoll
// waiting to read for that nor make recv return the end of the stream, so a connection a
// client left open without sending anything (a browser's spare connection) would hold its
// thread, and the service's stop, until the request deadline. WaitReady therefore waits in
// slices and looks here between them, and ReceiveSome reads such a socket as ended.
std::mutex gShutMutex;
std::unordered_set<SOCKET> gShut;
constexpr int kSliceMs = 100;

bool IsShut(TSocket socket) {
    std::lock_guard<std::mutex> guard(gShutMutex);
    return gShut.count(socket) != 0;
}

boost::system::error_code LastError() {
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return boost::asio::error::would_block;
    if (error == WSAEINTR) return boost::asio::error::interrupted;
    return {error, boost::system::system_category()};
}

} // namespace

void AsyncAccept(boost::asio::ip::tcp::acceptor& acceptor, TAcceptHandler done) {
    acceptor.async_accept(
        [done = std::move(done)](const boost::system::error_code& ec, boost::asio::ip::tcp::socket peer) {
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
    if (IsShut(socket)) return 0; // the end of the stream, as recv gives it on Linux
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
    for (;;) {
        if (!forWrite && IsShut(socket)) return true; // ReceiveSome reports the end
        const int slice = std::min(timeoutMs, kSliceMs);
        WSAPOLLFD entry{};
        entry.fd = socket;
        entry.events = forWrite ? POLLWRNORM : POLLRDNORM;
        const int rc = ::WSAPoll(&entry, 1, slice);
        if (rc > 0) return true;
        if (rc < 0) {
            ec = LastError();
            return false;
        }
        timeoutMs -= slice;
        if (timeoutMs <= 0) return false;
    }
}

void ShutdownReceive(TSocket socket) {
    {
        std::lock_guard<std::mutex> guard(gShutMutex);
        gShut.insert(socket);
    }
    ::shutdown(socket, SD_RECEIVE);
}

void ShutdownSend(TSocket socket) { ::shutdown(socket, SD_SEND); }

void Close(TSocket socket) {
    {
        // Before the handle is given back: Windows may hand the same value to the next socket.
        std::lock_guard<std::mutex> guard(gShutMutex);
        gShut.erase(socket);
    }
    ::closesocket(socket);
}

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

TSocket TakeWaiting(TSocket) { return kInvalidSocket; }

void AcceptWhenDataArrives(boost::asio::ip::tcp::acceptor&) {}

std::size_t MinimumThreadStack() { return 64 * 1024; }

} // namespace Web::Socket
