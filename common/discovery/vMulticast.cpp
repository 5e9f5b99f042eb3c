/*
 * Wraps one UDP multicast socket, fixed at creation to either send to or receive from a group and
 * port. Send and receive return the byte count or one of three negative codes. Destroy closes the
 * socket and nulls the caller's pointer.
 */
#include <quillmark/vMulticast.h>

#include "platform/platform.h"
#include "support/vIPv4Text.h"
#include "support/vLoopbackAddress.h"

#include <new>

namespace {

// Bounds how long each receive waits.
constexpr uint32_t kReceiveTimeoutMs = 1000;
// A time-to-live of 1 keeps datagrams from being forwarded past the first router.
constexpr int kTimeToLive = 1;

// kFailed covers bad arguments and socket errors, kNoRecord a null handle, and kWrongDirection a
// call the socket's direction forbids.
constexpr int kFailed = -1;
constexpr int kNoRecord = -2;
constexpr int kWrongDirection = -3;

} // namespace

struct vMulticast {
    platform::Descriptor socket;
    uint32_t group;
    uint16_t port;
    uint32_t interfaceAddress;
    bool send;
};

vMulticast *vMulticast_Create(uint32_t interfaceAddress, const char *groupAddress, uint16_t port,
                              bool send) {
    // 0 means the loopback interface.
    if (interfaceAddress == 0) {
        interfaceAddress = kLoopbackAddress;
    }
    uint32_t group = 0;
    if (!parseDottedIPv4(groupAddress, &group)) {
        return nullptr;
    }
    platform::UdpSocketSettings settings{};
    // Only a receiving socket binds the port; a sending one needs the group only as destination.
    settings.bind = !send;
    settings.bindPort = port;
    settings.receiveTimeoutMs = kReceiveTimeoutMs;
    settings.multicastInterface = interfaceAddress;
    settings.joinGroup = true;
    settings.group = group;
    settings.multicastTtl = kTimeToLive;
    settings.multicastLoop = true;
    platform::Descriptor socket = platform::udpOpen(settings);
    if (socket == platform::kNoDescriptor) {
        return nullptr;
    }
    auto *multicast = new (std::nothrow) vMulticast{socket, group, port, interfaceAddress, send};
    // With no record to own it, the socket is closed here and null returned.
    if (multicast == nullptr) {
        platform::closeDescriptor(socket);
    }
    return multicast;
}

int vMulticast_Send(vMulticast *multicast, const void *data, size_t length) {
    if (multicast == nullptr) {
        return kNoRecord;
    }
    if (!multicast->send) {
        return kWrongDirection;
    }
    // A zero-length send with null data is allowed.
    if (data == nullptr && length > 0) {
        return kFailed;
    }
    const long sent =
        platform::udpSendTo(multicast->socket, multicast->group, multicast->port, data, length);
    return sent < 0 ? kFailed : static_cast<int>(sent);
}

int vMulticast_Receive(vMulticast *multicast, void *buffer, size_t size) {
    if (multicast == nullptr) {
        return kNoRecord;
    }
    if (multicast->send) {
        return kWrongDirection;
    }
    if (buffer == nullptr) {
        return kFailed;
    }
    const long received = platform::udpReceiveFrom(multicast->socket, buffer, size, nullptr);
    return received < 0 ? kFailed : static_cast<int>(received);
}

int vMulticast_Destroy(vMulticast **multicast) {
    if (multicast == nullptr || *multicast == nullptr) {
        return kNoRecord;
    }
    platform::closeDescriptor((*multicast)->socket);
    delete *multicast;
    *multicast = nullptr;
    return 0;
}
