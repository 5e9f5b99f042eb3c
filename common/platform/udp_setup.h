#pragma once
// How every backend sets a new UDP socket up from its UdpSocketSettings: the steps, their order
// and the options they set are the same everywhere; each backend supplies the three calls that
// differ.

#include "platform/ipv4_address.h"
#include "platform/platform.h"

namespace platform::udp {

bool setOption(Descriptor socket, int level, int name, const void *value, std::size_t size);
bool bindAnyAddress(Descriptor socket, std::uint16_t port);
bool setReceiveTimeout(Descriptor socket, std::uint32_t timeoutMs);

template <typename Value>
bool setValue(Descriptor socket, int level, int name, const Value &value) {
    return setOption(socket, level, name, &value, sizeof value);
}

inline bool joinGroup(Descriptor socket, std::uint32_t group, std::uint32_t interfaceAddress) {
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = group;
    membership.imr_interface.s_addr = interfaceAddress;
    return setValue(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, membership);
}

inline bool setMulticastInterface(Descriptor socket, std::uint32_t interfaceAddress) {
    in_addr outgoing{};
    outgoing.s_addr = interfaceAddress;
    return setValue(socket, IPPROTO_IP, IP_MULTICAST_IF, outgoing);
}

// False as soon as one step fails. Flags and counts go as an int, which every system takes.
inline bool configure(Descriptor socket, const UdpSocketSettings &settings) {
    const int on = 1;
    const int loop = settings.multicastLoop ? 1 : 0;
    return (!settings.broadcast || setValue(socket, SOL_SOCKET, SO_BROADCAST, on)) &&
           (!settings.bind || bindAnyAddress(socket, settings.bindPort)) &&
           (settings.receiveTimeoutMs == 0 ||
            setReceiveTimeout(socket, settings.receiveTimeoutMs)) &&
           (!settings.joinGroup ||
            joinGroup(socket, settings.group, settings.multicastInterface)) &&
           (settings.multicastInterface == 0 ||
            setMulticastInterface(socket, settings.multicastInterface)) &&
           (settings.multicastTtl == 0 ||
            setValue(socket, IPPROTO_IP, IP_MULTICAST_TTL, settings.multicastTtl)) &&
           setValue(socket, IPPROTO_IP, IP_MULTICAST_LOOP, loop);
}

} // namespace platform::udp
