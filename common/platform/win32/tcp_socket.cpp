/*
 * TCP client sockets over Winsock. tcpConnect starts the library, connects while the socket still
 * blocks, then makes it non-blocking; tcpConfigureForLink sets no-delay, an abortive close and a
 * receive wait. Receives go through receiveNow, and tcpReceiveWaiting blocks on the events of the
 * ReceiveWait that receiveWaitOf returns. tcpStopReceiving wakes such a wait, and closeDescriptor
 * forgets the wait before closing. classify maps Winsock error codes to SocketResult, and
 * waitReadable and waitWritable use select.
 */
#include "platform/ipv4_address.h"
#include "platform/platform.h"
#include "platform/win32/receive_waits.h"
#include "platform/win32/socket_library.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

namespace platform {

namespace {

struct SocketErrorMapping {
    int error;
    SocketResult result;
};

// Lists the Winsock errors that callers tell apart. WSAEINPROGRESS and WSAEALREADY count as "try
// later" like WSAEWOULDBLOCK, and classify turns any code not listed into SocketResult::failed.
constexpr SocketErrorMapping kSocketErrors[] = {
    {WSAEWOULDBLOCK, SocketResult::wouldBlock}, {WSAEINPROGRESS, SocketResult::wouldBlock},
    {WSAEALREADY, SocketResult::wouldBlock},    {WSAECONNREFUSED, SocketResult::refused},
    {WSAECONNRESET, SocketResult::reset},       {WSAECONNABORTED, SocketResult::reset},
    {WSAENETRESET, SocketResult::reset},        {WSAESHUTDOWN, SocketResult::reset},
    {WSAENOTCONN, SocketResult::notConnected},  {WSAETIMEDOUT, SocketResult::timedOut},
};

SocketResult classify(int error) {
    for (const SocketErrorMapping &mapping : kSocketErrors) {
        if (mapping.error == error) {
            return mapping.result;
        }
    }
    return SocketResult::failed;
}

SOCKET socketOf(Descriptor descriptor) {
    return static_cast<SOCKET>(descriptor);
}

template <typename Value> bool setOption(SOCKET socket, int level, int name, const Value &value) {
    return ::setsockopt(socket, level, name, reinterpret_cast<const char *>(&value),
                        sizeof value) == 0;
}

// recv and send take an int length, so a larger request is capped at INT_MAX; the call then moves
// at most that many bytes and reports the count.
int sendableLength(std::size_t length) {
    return static_cast<int>(std::min<std::size_t>(length, INT_MAX));
}

// Windows has no per-call "do not wait" flag: every connected socket is non-blocking from the
// start, and only tcpReceiveWaiting waits, on events (see receive_waits.h).
bool stopBlocking(SOCKET socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

SocketResult receiveNow(Descriptor socket, std::uint8_t *buffer, std::size_t capacity,
                        std::size_t *received) {
    *received = 0;
    int got =
        ::recv(socketOf(socket), reinterpret_cast<char *>(buffer), sendableLength(capacity), 0);
    if (got == SOCKET_ERROR) {
        return classify(WSAGetLastError());
    }
    // A return of 0 from recv is reported as peerClosed rather than as ok with nothing received.
    if (got == 0) {
        return SocketResult::peerClosed;
    }
    *received = static_cast<std::size_t>(got);
    return SocketResult::ok;
}

} // namespace

SocketResult tcpConnect(std::uint32_t ipAddress, std::uint16_t port, Descriptor *socket) {
    *socket = kNoDescriptor;
    if (!socketLibraryStarted()) {
        return SocketResult::failed;
    }
    // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
    SOCKET made = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == INVALID_SOCKET) {
        return SocketResult::failed;
    }
    sockaddr_in address = socketAddress(ipAddress, port);
    // connect runs while the socket still blocks, so success means the connection is up, and only
    // then is the socket made non-blocking. On either failure the error is read before closesocket
    // can overwrite it.
    if (::connect(made, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        !stopBlocking(made)) {
        SocketResult failure = classify(WSAGetLastError());
        ::closesocket(made);
        return failure;
    }
    *socket = static_cast<Descriptor>(made);
    return SocketResult::ok;
}

bool tcpConfigureForLink(Descriptor socket) {
    DWORD on = 1;
    // l_onoff 1 with l_linger 0 makes closing the socket reset the connection at once instead of
    // lingering to drain unsent data.
    linger resetOnClose{1, 0};
    return setOption(socketOf(socket), IPPROTO_TCP, TCP_NODELAY, on) &&
           setOption(socketOf(socket), SOL_SOCKET, SO_LINGER, resetOnClose) &&
           tcpSetReceiveWait(socket, 1);
}

SocketResult tcpReceive(Descriptor socket, std::uint8_t *buffer, std::size_t capacity,
                        std::size_t *received) {
    return receiveNow(socket, buffer, capacity, received);
}

bool tcpSetReceiveWait(Descriptor socket, std::uint32_t timeoutMs) {
    std::shared_ptr<ReceiveWait> wait = receiveWaitOf(socket);
    if (wait == nullptr) {
        return false;
    }
    // A zero time-out would mean not waiting at all.
    wait->waitMs = std::max<std::uint32_t>(timeoutMs, 1);
    return true;
}

// The socket's event is cleared before the receive that may find nothing, so that data arriving
// after that receive sets it again and ends the wait.
SocketResult tcpReceiveWaiting(Descriptor socket, std::uint8_t *buffer, std::size_t capacity,
                               std::size_t *received) {
    *received = 0;
    std::shared_ptr<ReceiveWait> wait = receiveWaitOf(socket);
    if (wait == nullptr) {
        return SocketResult::failed;
    }
    // A stop requested earlier ends the receive as if the peer had closed, without touching the
    // socket.
    if (wait->stopRequested) {
        return SocketResult::peerClosed;
    }
    WSAResetEvent(wait->readable);
    SocketResult result = receiveNow(socket, buffer, capacity, received);
    if (result != SocketResult::wouldBlock) {
        return result;
    }
    // stopped is listed first, so when both events are set the wait reports index 0 and the call
    // ends as peerClosed.
    const WSAEVENT events[] = {wait->stopped, wait->readable};
    DWORD woken = WSAWaitForMultipleEvents(2, events, FALSE, wait->waitMs, FALSE);
    // stopRequested is checked as well, so a stop that arrives while the readable event wins the
    // wait is still honoured.
    if (woken == WSA_WAIT_EVENT_0 || wait->stopRequested) {
        return SocketResult::peerClosed;
    }
    if (woken != WSA_WAIT_EVENT_0 + 1) {
        // A time-out reads as wouldBlock, the same as an empty non-blocking receive; any other
        // result from the wait is a failure.
        return woken == WSA_WAIT_TIMEOUT ? SocketResult::wouldBlock : SocketResult::failed;
    }
    // The readable event fired, so this second attempt is expected to find data; a wouldBlock or
    // an error from it passes through unchanged.
    return receiveNow(socket, buffer, capacity, received);
}

void tcpStopReceiving(Descriptor socket) {
    if (std::shared_ptr<ReceiveWait> wait = receiveWaitOf(socket)) {
        // The flag is set before the event, so a waiter woken by the event, or one entering
        // tcpReceiveWaiting later, sees stopRequested.
        wait->stopRequested = true;
        WSASetEvent(wait->stopped);
    }
    ::shutdown(socketOf(socket), SD_RECEIVE);
}

// Windows raises no signal when the peer has gone.
SocketResult tcpSend(Descriptor socket, const std::uint8_t *data, std::size_t length,
                     std::size_t *sent) {
    *sent = 0;
    // On a non-blocking socket send may accept fewer bytes than asked; *sent carries the count,
    // and sending the rest is left to the caller.
    int went =
        ::send(socketOf(socket), reinterpret_cast<const char *>(data), sendableLength(length), 0);
    if (went == SOCKET_ERROR) {
        return classify(WSAGetLastError());
    }
    *sent = static_cast<std::size_t>(went);
    return SocketResult::ok;
}

void tcpStopSending(Descriptor socket) {
    ::shutdown(socketOf(socket), SD_SEND);
}

void closeDescriptor(Descriptor descriptor) {
    if (descriptor != kNoDescriptor) {
        // The wait state is dropped before closesocket, so it is forgotten before a later socket
        // could be given the same value.
        forgetReceiveWait(descriptor);
        ::closesocket(socketOf(descriptor));
    }
}

namespace {

// A socket that ended or failed counts as readable, as it does where poll() reports it.
vErr waitFor(Descriptor descriptor, bool forReading, std::uint32_t timeoutMs) {
    // select watches this one socket; Winsock ignores select's first argument, which is why it is
    // 0.
    fd_set watched;
    FD_ZERO(&watched);
    FD_SET(socketOf(descriptor), &watched);
    // Splits the milliseconds into seconds and microseconds, for example 2500 ms gives {2,
    // 500000}.
    timeval wait{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000 * 1000)};
    int ready = ::select(0, forReading ? &watched : nullptr, forReading ? nullptr : &watched,
                         nullptr, &wait);
    if (ready == SOCKET_ERROR) {
        return vErrIO;
    }
    // No ready sockets means the time ran out; otherwise the only socket watched is ready.
    return ready == 0 ? vErrTimeout : vErrNone;
}

} // namespace

vErr waitReadable(Descriptor descriptor, std::uint32_t timeoutMs) {
    return waitFor(descriptor, true, timeoutMs);
}

vErr waitWritable(Descriptor descriptor, std::uint32_t timeoutMs) {
    return waitFor(descriptor, false, timeoutMs);
}

} // namespace platform
