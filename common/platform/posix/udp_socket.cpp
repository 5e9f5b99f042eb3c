#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

template <typename Value> bool setOption(int socket, int level, int name, const Value &value) {
    return ::setsockopt(socket, level, name, &value, sizeof value) == 0;
}

sockaddr_in socketAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = address;
    out.sin_port = htons(port);
    return out;
}

bool bindAnyAddress(int socket, std::uint16_t port) {
    const sockaddr_in any = socketAddress(htonl(INADDR_ANY), port);
    return ::bind(socket, reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0;
}

bool setReceiveTimeout(int socket, std::uint32_t timeoutMs) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
    return setOption(socket, SOL_SOCKET, SO_RCVTIMEO, timeout);
}

bool joinGroup(int socket, std::uint32_t group, std::uint32_t interfaceAddress) {
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = group;
    membership.imr_interface.s_addr = interfaceAddress;
    return setOption(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, membership);
}

bool configure(int socket, const UdpSocketSettings &settings) {
    const int on = 1;
    if (settings.broadcast && !setOption(socket, SOL_SOCKET, SO_BROADCAST, on)) {
        return false;
    }
    if (settings.bind && !bindAnyAddress(socket, settings.bindPort)) {
        return false;
    }
    if (settings.receiveTimeoutMs != 0 && !setReceiveTimeout(socket, settings.receiveTimeoutMs)) {
        return false;
    }
    if (settings.joinGroup && !joinGroup(socket, settings.group, settings.multicastInterface)) {
        return false;
    }
    if (settings.multicastInterface != 0) {
        in_addr outgoing{};
        outgoing.s_addr = settings.multicastInterface;
        if (!setOption(socket, IPPROTO_IP, IP_MULTICAST_IF, outgoing)) {
            return false;
        }
    }
    if (settings.multicastTtl != 0 &&
        !setOption(socket, IPPROTO_IP, IP_MULTICAST_TTL, settings.multicastTtl)) {
        return false;
    }
    const int loop = settings.multicastLoop ? 1 : 0;
    return setOption(socket, IPPROTO_IP, IP_MULTICAST_LOOP, loop);
}

} // namespace

bool hostIPv4Addresses(std::uint32_t *addresses, std::size_t capacity, std::size_t *count) {
    *count = 0;
    ifaddrs *interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        return false;
    }
    for (ifaddrs *entry = interfaces; entry != nullptr && *count < capacity;
         entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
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
    if (!configure(socket, settings)) {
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
    if (received >= 0 && sender != nullptr) {
        *sender = from.sin_addr.s_addr;
    }
    return received;
}

} // namespace platform
