// The host's IPv4 interfaces as czmq's interface list gives them (the list its beacons choose
// from), and dotted IPv4 text.

#include "discovery/vBeacon.h"
#include "discovery/vDiscoveryReport.h"
#include "support/vIPv4Text.h"

#include <cstdio>
#include <cstring>

size_t vDiscovery_GetIPv4Interfaces(uint32_t *addresses, size_t capacity) {
    if (addresses == nullptr) {
        return 0;
    }
    prepareCzmq();
    ziflist_t *interfaces = ziflist_new();
    if (interfaces == nullptr) {
        return 0;
    }
    size_t count = 0;
    for (const char *name = ziflist_first(interfaces); name != nullptr && count < capacity;
         name = ziflist_next(interfaces)) {
        if (parseDottedIPv4(ziflist_address(interfaces), &addresses[count])) {
            ++count;
        }
    }
    ziflist_destroy(&interfaces);
    return count;
}

size_t vDiscovery_ConvertIPv4Interface(uint32_t address, char *buffer, size_t size) {
    // Room for any dotted address with a good margin, as callers have always been asked for.
    constexpr size_t kLeastBufferSize = 22;
    if (buffer == nullptr || size < kLeastBufferSize) {
        return 0;
    }
    std::memset(buffer, 0, size);
    uint8_t parts[4];
    std::memcpy(parts, &address, sizeof parts);
    const int length =
        std::snprintf(buffer, size, "%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
    return length > 0 ? static_cast<size_t>(length) : 0;
}
