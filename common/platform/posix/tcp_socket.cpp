/*
 * Wraps POSIX TCP sockets for the link: connect, configure, send, receive, half-close and poll,
 * with errno turned into SocketResult by classify. tcpConfigureForLink leaves the socket blocking
 * and sets a receive wait, so tcpReceiveWaiting blocks at most that long, while tcpReceive and
 * tcpSend pass MSG_DONTWAIT. connect, recv, send and poll are retried on EINTR. waitFor backs
 * waitReadable and waitWritable with one poll.
 */
#include "platform/ipv4_address.h"
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// A blocking receive whose SO_RCVTIMEO wait runs out also fails with EAGAIN, so it shows as
// wouldBlock, the same as an empty non-waiting receive.
SocketResult classify(int error) {
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
    case EALREADY:
        return SocketResult::wouldBlock;
    case ECONNREFUSED:
        return SocketResult::refused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENETRESET:
        return SocketResult::reset;
    case ENOTCONN:
        return SocketResult::notConnected;
    case ETIMEDOUT:
        return SocketResult::timedOut;
    default:
        return SocketResult::failed;
    }
}

} // namespace

SocketResult tcpConnect(std::uint32_t ipAddress, std::uint16_t port, Descriptor *socket) {
    *socket = kNoDescriptor;
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return SocketResult::failed;
    }
    sockaddr_in address = socketAddress(ipAddress, port);
    int result = 0;
    do {
        result = ::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        SocketResult failure = classify(errno);
        ::close(descriptor);
        return failure;
    }
    *socket = descriptor;
    return SocketResult::ok;
}

// The socket stays in blocking mode, so that a receive can wait under SO_RCVTIMEO; every call
// that must not wait says so with MSG_DONTWAIT.
bool tcpConfigureForLink(Descriptor socket) {
    int descriptor = static_cast<int>(socket);
    int on = 1;
    // l_onoff 1 with l_linger 0 makes close drop unsent data and send a reset instead of a normal
    // shutdown.
    linger resetOnClose{1, 0};
    int flags = ::fcntl(descriptor, F_GETFL);
    // The steps short-circuit: the first that fails stops the rest, leaving whatever options were
    // already set on the socket.
    return ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
           ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose) ==
               0 &&
           flags >= 0 && ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
           tcpSetReceiveWait(socket, 1);
}

bool tcpSetReceiveWait(Descriptor socket, std::uint32_t timeoutMs) {
    // A zero time-out would mean waiting for ever.
    const std::uint32_t waitMs = timeoutMs > 0 ? timeoutMs : 1;
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval wait{static_cast<time_t>(waitMs / 1000),
                 static_cast<suseconds_t>(waitMs % 1000 * 1000)};
    return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

namespace {

SocketResult receive(Descriptor socket, std::uint8_t *buffer, std::size_t capacity,
                     std::size_t *received, int flags) {
    *received = 0;
    ssize_t got = 0;
    do {
        got = ::recv(static_cast<int>(socket), buffer, capacity, flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return classify(errno);
    }
    // With a non-zero capacity, recv returns 0 only when the peer has shut its sending side.
    if (got == 0) {
        return SocketResult::peerClosed;
    }
    *received = static_cast<std::size_t>(got);
    return SocketResult::ok;
}

} // namespace

SocketResult tcpReceive(Descriptor socket, std::uint8_t *buffer, std::size_t capacity,
                        std::size_t *received) {
    return receive(socket, buffer, capacity, received, MSG_DONTWAIT);
}

SocketResult tcpReceiveWaiting(Descriptor socket, std::uint8_t *buffer, std::size_t capacity,
                               std::size_t *received) {
    return receive(socket, buffer, capacity, received, 0);
}

// After SHUT_RD, later receives return 0 and so report peerClosed.
void tcpStopReceiving(Descriptor socket) {
    ::shutdown(static_cast<int>(socket), SHUT_RD);
}

SocketResult tcpSend(Descriptor socket, const std::uint8_t *data, std::size_t length,
                     std::size_t *sent) {
    *sent = 0;
    ssize_t went = 0;
    do {
        // MSG_NOSIGNAL makes a send on a reset connection fail with EPIPE, classified as reset,
        // instead of raising SIGPIPE; *sent may be less than length.
        went = ::send(static_cast<int>(socket), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (went < 0 && errno == EINTR);
    if (went < 0) {
        return classify(errno);
    }
    *sent = static_cast<std::size_t>(went);
    return SocketResult::ok;
}

void tcpStopSending(Descriptor socket) {
    ::shutdown(static_cast<int>(socket), SHUT_WR);
}

// kNoDescriptor is what the connect functions leave on failure, so closing after a failed connect
// does nothing.
void closeDescriptor(Descriptor descriptor) {
    if (descriptor != kNoDescriptor) {
        ::close(static_cast<int>(descriptor));
    }
}

namespace {

vErr waitFor(Descriptor descriptor, short events, std::uint32_t timeoutMs) {
    pollfd watch{static_cast<int>(descriptor), events, 0};
    int ready = 0;
    do {
        ready = ::poll(&watch, 1, static_cast<int>(timeoutMs));
    } while (ready < 0 && errno == EINTR);
    // Only POLLNVAL, a descriptor that is not open, counts as an error; POLLERR or POLLHUP alone
    // count as ready, and the next read or write reports them.
    if (ready < 0 || (watch.revents & POLLNVAL) != 0) {
        return vErrIO;
    }
    return ready == 0 ? vErrTimeout : vErrNone;
}

} // namespace

vErr waitReadable(Descriptor descriptor, std::uint32_t timeoutMs) {
    return waitFor(descriptor, POLLIN, timeoutMs);
}

vErr waitWritable(Descriptor descriptor, std::uint32_t timeoutMs) {
    return waitFor(descriptor, POLLOUT, timeoutMs);
}

} // namespace platform
