/*
 * Supplies the POSIX halves of the shared UDP setup, setOption, bindAnyAddress and
 * setReceiveTimeout, which udp::configure strings together, plus opening, sending, receiving and
 * listing the host's IPv4 addresses. udpOpen closes the socket when any configure step fails.
 * udpSendTo and udpReceiveFrom retry on EINTR and return the system call's own result: a byte
 * count, or -1 with errno set.
 */
#include "platform/ipv4_address.h"
#include "platform/platform.h"
#include "platform/udp_setup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace udp {

bool setOption(Descriptor socket, int level, int name, const void *value, std::size_t size) {
    return ::setsockopt(static_cast<int>(socket), level, name, value,
                        static_cast<socklen_t>(size)) == 0;
}

bool bindAnyAddress(Descriptor socket, std::uint16_t port) {
    const sockaddr_in any = socketAddress(htonl(INADDR_ANY), port);
    return ::bind(static_cast<int>(socket), reinterpret_cast<const sockaddr *>(&any), sizeof any) ==
           0;
}

bool setReceiveTimeout(Descriptor socket, std::uint32_t timeoutMs) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    // 1500 ms gives tv_sec 1 and tv_usec 500000; a zero here would mean no time-out, and configure
    // calls this only for a non-zero value.
    timeout.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
    return setValue(socket, SOL_SOCKET, SO_RCVTIMEO, timeout);
}

} // namespace udp

bool hostIPv4Addresses(std::uint32_t *addresses, std::size_t capacity, std::size_t *count) {
    *count = 0;
    ifaddrs *interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        return false;
    }
    // Stops once capacity entries are stored; further addresses are dropped without error, and
    // *count says how many were written.
    for (ifaddrs *entry = interfaces; entry != nullptr && *count < capacity;
         entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            // s_addr is stored as it comes, in network byte order.
            addresses[(*count)++] =
                reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr;
        }
    }
    ::freeifaddrs(interfaces);
    return true;
}

Descriptor udpOpen(const UdpSocketSettings &settings) {
    int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return kNoDescriptor;
    }
    if (!udp::configure(socket, settings)) {
        ::close(socket);
        return kNoDescriptor;
    }
    return socket;
}

long udpSendTo(Descriptor socket, std::uint32_t address, std::uint16_t port, const void *data,
               std::size_t length) {
    const sockaddr_in to = socketAddress(address, port);
    ssize_t sent = 0;
    do {
        sent = ::sendto(static_cast<int>(socket), data, length, MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr *>(&to), sizeof to);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

long udpReceiveFrom(Descriptor socket, void *buffer, std::size_t size, std::uint32_t *sender) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t received = 0;
    do {
        received = ::recvfrom(static_cast<int>(socket), buffer, size, 0,
                              reinterpret_cast<sockaddr *>(&from), &fromLength);
    } while (received < 0 && errno == EINTR);
    // sender may be null when the source is not wanted; it is left unchanged when the receive
    // fails.
    if (received >= 0 && sender != nullptr) {
        *sender = from.sin_addr.s_addr;
    }
    return received;
}

} // namespace platform
