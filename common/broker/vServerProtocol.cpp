#include "broker/vServerProtocol.h"

#include <quillmark/vByteSequence.h>
#include <quillmark/vCommands.h>
#include <quillmark/vUei.h>

#include <quillmark/vDiscovery.h>

#include <cstring>

vPacket *packetFromFrame(const uint8_t *frame, size_t size) {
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

bool expectsReply(const vPacket &packet) {
    return packet.address != cmdFORCEROUTE && !continuesSequence(packet);
}

std::string dottedAddress(uint32_t address) {
    char text[32];
    return vDiscovery_ConvertIPv4Interface(address, text, sizeof text) > 0 ? text : "";
}

uint32_t loopbackInterface() {
    const uint8_t bytes[4] = {127, 0, 0, 1};
    uint32_t address = 0;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}
