#pragma once
// A packet held by value, for tests of code that takes packets by reference.
#include <quillmark/vPacket.h>

#include <algorithm>
#include <cstdint>
#include <vector>

// The packet from or to `address` with these data bytes (at most V_PACKET_MAX_DATA).
inline vPacket packetValue(uint8_t address, const std::vector<uint8_t> &data) {
    vPacket made{};
    made.check = V_PACKET_CHECK;
    made.address = address;
    made.dataSize = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), made.data);
    made.byteCount = static_cast<uint8_t>(data.size() + 2);
    return made;
}
