/*
 * Wraps the system's socket calls so that callers see one set of results on Winsock and POSIX.
 * Each platform branch defines the same functions over its own rawSocket() and socketWouldBlock(),
 * and peerAddressOf() below them serves both. Descriptors travel as qintptr and are cast back at
 * the call. No state is kept here: the caller owns the descriptor and must not use it after
 * closeRawSocket().
 */
#include "lan/raw_socket.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace mervantole {

#ifdef Q_OS_WIN
namespace {
SOCKET rawSocket(qintptr descriptor) { return static_cast<SOCKET>(descriptor); }
bool socketWouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
} // namespace

void closeRawSocket(qintptr descriptor) { ::closesocket(rawSocket(descriptor)); }
void shutdownSending(qintptr descriptor) { ::shutdown(rawSocket(descriptor), SD_SEND); }
void makeNonBlocking(qintptr descriptor)
{
    u_long on = 1;
    ::ioctlsocket(rawSocket(descriptor), FIONBIO, &on);
}
void setNoDelay(qintptr descriptor)
{
    const BOOL on = TRUE;
    ::setsockopt(rawSocket(descriptor), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}
qint64 receiveSome(qintptr descriptor, char* into, qsizetype size)
{
    // Pass a size above 0: a read of no bytes also returns 0, which the caller takes for the end
    // of the data.
    const int n = ::recv(rawSocket(descriptor), into, static_cast<int>(size), 0);
    if (n >= 0)
        return n;
    return socketWouldBlock() ? -1 : -2;
}
qint64 sendSome(qintptr descriptor, const char* from, qsizetype size)
{
    const int n = ::send(rawSocket(descriptor), from, static_cast<int>(size), 0);
    if (n >= 0)
        return n;
    // The error code has to be read right after the failed call, before another socket call can
    // replace it.
    return socketWouldBlock() ? -1 : -2;
}
#else
namespace {
int rawSocket(qintptr descriptor) { return static_cast<int>(descriptor); }
bool socketWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
} // namespace

void closeRawSocket(qintptr descriptor) { ::close(rawSocket(descriptor)); }
void shutdownSending(qintptr descriptor) { ::shutdown(rawSocket(descriptor), SHUT_WR); }
void makeNonBlocking(qintptr descriptor)
{
    // The current flags are read first so that setting O_NONBLOCK leaves the others as they were.
    const int flags = ::fcntl(rawSocket(descriptor), F_GETFL);
    ::fcntl(rawSocket(descriptor), F_SETFL, flags | O_NONBLOCK);
}
void setNoDelay(qintptr descriptor)
{
    const int on = 1;
    ::setsockopt(rawSocket(descriptor), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
qint64 receiveSome(qintptr descriptor, char* into, qsizetype size)
{
    ssize_t n;
    // A signal can interrupt the call before any byte arrives; that is no failure of the
    // connection, so the call is repeated.
    do
        n = ::recv(rawSocket(descriptor), into, static_cast<size_t>(size), 0);
    while (n < 0 && errno == EINTR);
    if (n >= 0)
        return n;
    return socketWouldBlock() ? -1 : -2;
}
qint64 sendSome(qintptr descriptor, const char* from, qsizetype size)
{
    ssize_t n;
    do
        n = ::send(rawSocket(descriptor), from, static_cast<size_t>(size), MSG_NOSIGNAL); // no SIGPIPE
    while (n < 0 && errno == EINTR);
    // May be less than size: the kernel takes what fits in its buffer, and the caller must send
    // the rest later from where this call stopped.
    if (n >= 0)
        return n;
    return socketWouldBlock() ? -1 : -2;
}
#endif

QHostAddress peerAddressOf(qintptr descriptor)
{
    // Large enough for an IPv4 or an IPv6 address, whichever the socket has.
    sockaddr_storage address{};
#ifdef Q_OS_WIN
    int length = sizeof(address);
#else
    socklen_t length = sizeof(address);
#endif
    // The length goes in as the room available and comes back as the size written, so it must be
    // set before the call.
    if (::getpeername(rawSocket(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr*>(&address));
}

} // namespace mervantole
