/*
 * Helpers a broker applies to raw frames: checking that a frame is a packet, recognising server
 * commands, and telling which packets await a reply. It also holds a one-time czmq setup and IPv4
 * address text, for addresses kept with their first octet in the lowest byte of memory.
 */
#include "vServerProtocol.h"

#include <quillmark/vByteSequence.h>
#include <quillmark/vCommands.h>
#include <quillmark/vUei.h>

#include <czmq.h>

#include <cstdio>
#include <cstring>
#include <mutex>

vPacket *packetFromFrame(const uint8_t *frame, size_t size) {
    // A frame is an address byte, a length byte and exactly that many data bytes. A 5-byte frame
    // needs frame[1] == 3.
    if (frame == nullptr || size < 2 || size - 2 > V_PACKET_MAX_DATA || frame[1] != size - 2) {
        return nullptr;
    }
    return vPacket_CreateWithData(frame[0], frame[1], frame + 2);
}

bool isServerCommand(const uint8_t *frame, size_t size) {
    return size == kServerCommandSize &&
           (frame[0] == SERVER_CMD_DROPPED_PACKET || frame[0] == SERVER_CMD_INCOMING_PACKETS);
}

bool continuesSequence(const vPacket &packet) {
    return vUEI_isUEIPayload(&packet) && vUEI_getBytesFullPacket(&packet) &&
           vUEI_getBytesContinue(&packet);
}

// A forced route and a UEI packet that continues a byte sequence get no reply of their own.
bool expectsReply(const vPacket &packet) {
    return packet.address != cmdFORCEROUTE && !continuesSequence(packet);
}

void prepareMessaging() {
    static std::once_flag prepared;
    // czmq would otherwise install its own SIGINT and SIGTERM handlers on first use.
    std::call_once(prepared, [] { zsys_handler_set(nullptr); });
}

std::string dottedAddress(uint32_t address) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&address);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

uint32_t loopbackInterface() {
    const uint8_t bytes[4] = {127, 0, 0, 1};
    uint32_t address = 0;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}
