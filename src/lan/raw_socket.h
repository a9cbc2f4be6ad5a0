#pragma once

// The socket calls the HTTP server makes itself on accepted sockets, on POSIX and on Winsock:
// it reads only when it wants a request and writes straight from where an answer is held.

#include <QHostAddress>
#include <QtGlobal>

namespace mervantole {

void closeRawSocket(qintptr descriptor);
// No more sending from our side; the client still sends, and we still read.
void shutdownSending(qintptr descriptor);
void makeNonBlocking(qintptr descriptor);
// Every segment leaves at once (no waiting for the client's acknowledgement of the previous one).
void setNoDelay(qintptr descriptor);
// Bytes read, 0 at the end of the client's data, -1 with nothing to read now, -2 on a failure.
qint64 receiveSome(qintptr descriptor, char* into, qsizetype size);
// Bytes taken by the kernel, -1 when it takes none now, -2 on a failure. Never raises SIGPIPE.
qint64 sendSome(qintptr descriptor, const char* from, qsizetype size);
// The client's address, or a null address when the socket has none any more.
QHostAddress peerAddressOf(qintptr descriptor);

} // namespace mervantole
