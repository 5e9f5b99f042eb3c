/*
 * UDP sockets and the host's IPv4 addresses over Winsock and the IP Helper API. udpOpen starts
 * Winsock, makes a datagram socket, turns off ICMP unreachable reports and passes the rest of the
 * setup to udp::configure. The udp:: functions here give option setting, binding and the receive
 * time-out in Windows terms. hostIPv4Addresses walks the adapter table that readAdapters fetches,
 * and udpSendTo and udpReceiveFrom move datagrams, returning byte counts or -1.
 */
#include "platform/ipv4_address.h"
#include "platform/platform.h"
#include "platform/udp_setup.h"
#include "platform/win32/socket_library.h"

#include <iphlpapi.h>
#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace platform {

namespace {

// Windows reports an ICMP "port unreachable" for an earlier send as a failure of the next
// receive; elsewhere an unconnected socket never sees it, and a search must not end on it.
bool ignoreUnreachableReports(SOCKET socket) {
    // FALSE turns the SIO_UDP_CONNRESET reports off.
    BOOL report = FALSE;
    DWORD returned = 0;
    return ::WSAIoctl(socket, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
                      nullptr, nullptr) == 0;
}

// The adapter table, asked again while it grows between the size query and the read.
bool readAdapters(std::vector<unsigned char> *table) {
    constexpr int kAttempts = 5;
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                             GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
    // This is only the starting size: on overflow GetAdaptersAddresses writes the size it needs
    // back into size, and the next attempt resizes to that.
    ULONG size = 16 * 1024;
    // Five attempts allow for a table that keeps growing between calls; a fifth overflow ends in
    // false.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        table->resize(size);
        ULONG result =
            GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                 reinterpret_cast<IP_ADAPTER_ADDRESSES *>(table->data()), &size);
        if (result == NO_ERROR) {
            return true;
        }
        // No IPv4 adapters at all is not a failure: the table is emptied, and hostIPv4Addresses
        // then reports zero addresses.
        if (result == ERROR_NO_DATA) {
            table->clear();
            return true;
        }
        if (result != ERROR_BUFFER_OVERFLOW) {
            return false;
        }
    }
    return false;
}

// sendto and recvfrom take int lengths, so larger buffers are capped at INT_MAX.
int transferLength(std::size_t length) {
    return static_cast<int>(std::min<std::size_t>(length, INT_MAX));
}

} // namespace

namespace udp {

bool setOption(Descriptor socket, int level, int name, const void *value, std::size_t size) {
    return ::setsockopt(static_cast<SOCKET>(socket), level, name, static_cast<const char *>(value),
                        static_cast<int>(size)) == 0;
}

bool bindAnyAddress(Descriptor socket, std::uint16_t port) {
    // Binds the socket on every local interface at the given port; port 0 lets the system pick
    // one.
    const sockaddr_in any = socketAddress(htonl(INADDR_ANY), port);
    return ::bind(static_cast<SOCKET>(socket), reinterpret_cast<const sockaddr *>(&any),
                  sizeof any) == 0;
}

// Windows takes the time-out as milliseconds in a DWORD.
bool setReceiveTimeout(Descriptor socket, std::uint32_t timeoutMs) {
    const DWORD timeout = timeoutMs;
    return setValue(socket, SOL_SOCKET, SO_RCVTIMEO, timeout);
}

} // namespace udp

bool hostIPv4Addresses(std::uint32_t *addresses, std::size_t capacity, std::size_t *count) {
    *count = 0;
    std::vector<unsigned char> table;
    if (!readAdapters(&table)) {
        return false;
    }
    // An empty table means readAdapters found no adapters, which counts as success with *count
    // left at 0.
    if (table.empty()) {
        return true;
    }
    // The buffer starts with the first adapter record, and each record's Next points into the same
    // buffer, so table must stay alive through the walk.
    for (auto *adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES *>(table.data());
         adapter != nullptr; adapter = adapter->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS *unicast = adapter->FirstUnicastAddress;
             unicast != nullptr && *count < capacity; unicast = unicast->Next) {
            const sockaddr *address = unicast->Address.lpSockaddr;
            if (address != nullptr && address->sa_family == AF_INET) {
                // Copies s_addr as stored, in network byte order.
                addresses[(*count)++] =
                    reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr;
            }
        }
    }
    return true;
}

Descriptor udpOpen(const UdpSocketSettings &settings) {
    if (!socketLibraryStarted()) {
        return kNoDescriptor;
    }
    SOCKET socket = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return kNoDescriptor;
    }
    // If either setup step fails, the socket is closed before kNoDescriptor is returned, so the
    // caller never gets a half-configured socket.
    if (!ignoreUnreachableReports(socket) ||
        !udp::configure(static_cast<Descriptor>(socket), settings)) {
        ::closesocket(socket);
        return kNoDescriptor;
    }
    return static_cast<Descriptor>(socket);
}

long udpSendTo(Descriptor socket, std::uint32_t address, std::uint16_t port, const void *data,
               std::size_t length) {
    const sockaddr_in to = socketAddress(address, port);
    int sent =
        ::sendto(static_cast<SOCKET>(socket), static_cast<const char *>(data),
                 transferLength(length), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    // -1 means failure, and the cause stays readable through WSAGetLastError; otherwise the result
    // is the byte count sendto reported.
    return sent == SOCKET_ERROR ? -1 : sent;
}

// A datagram larger than the buffer is cut to size, as elsewhere, rather than refused.
long udpReceiveFrom(Descriptor socket, void *buffer, std::size_t size, std::uint32_t *sender) {
    sockaddr_in from{};
    int fromLength = sizeof from;
    int received =
        ::recvfrom(static_cast<SOCKET>(socket), static_cast<char *>(buffer), transferLength(size),
                   0, reinterpret_cast<sockaddr *>(&from), &fromLength);
    // WSAEMSGSIZE means the buffer was filled with the datagram's first bytes and the rest
    // discarded. That counts as a receive of the whole buffer, for example a 2000-byte datagram
    // into a 1500-byte buffer returns 1500.
    if (received == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) {
        received = transferLength(size);
    }
    if (received == SOCKET_ERROR) {
        return -1;
    }
    // sender is optional; when given, it receives the source address in network byte order, and
    // the source port is not reported.
    if (sender != nullptr) {
        *sender = from.sin_addr.s_addr;
    }
    return received;
}

} // namespace platform
