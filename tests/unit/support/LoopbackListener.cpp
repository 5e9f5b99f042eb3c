#include "support/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

LoopbackListener::LoopbackListener(uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor out of processes started through exec.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = address();
    bound.sin_port = htons(port);
    socklen_t length = sizeof bound;
    // getsockname reads back the port the system chose when 0 was asked for.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&bound), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        close();
        return;
    }
    port_ = ntohs(bound.sin_port);
}

LoopbackListener::~LoopbackListener() {
    close();
}

uint32_t LoopbackListener::address() {
    return htonl(INADDR_LOOPBACK);
}

int LoopbackListener::accept(int timeoutMs) {
    pollfd watch{listener_, POLLIN, 0};
    // Polling first keeps accept from blocking longer than timeoutMs.
    if (listener_ < 0 || ::poll(&watch, 1, timeoutMs) != 1) {
        return -1;
    }
    return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
}

void LoopbackListener::close() {
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
}

void LoopbackListener::reset(int connection) {
    // Linger on with zero time makes close send a reset and drop any unsent data.
    linger resetOnClose{1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
    ::close(connection);
}

std::string LoopbackListener::read(int connection, size_t count, int timeoutMs) {
    std::string got;
    while (got.size() < count) {
        pollfd watch{connection, POLLIN, 0};
        // The timeout applies to each wait, not to the whole read, so a steady trickle can take
        // longer than timeoutMs. A timeout, a close or an error returns what came so far.
        if (::poll(&watch, 1, timeoutMs) != 1) {
            break;
        }
        char buffer[256];
        // Each recv asks for at most 256 bytes, and never more than are still wanted.
        size_t wanted = count - got.size() < sizeof buffer ? count - got.size() : sizeof buffer;
        ssize_t n = ::recv(connection, buffer, wanted, 0);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

bool LoopbackListener::write(int connection, const std::string &bytes) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE. A partial send
    // also counts as failure.
    return ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}
