/*
 * Converts between packet frames and packets, and classifies requests for reply waits and
 * byte-sequence handling.
 */
#include "broker/vServerProtocol.h"

#include <quillmark/vByteSequence.h>
#include <quillmark/vCommands.h>
#include <quillmark/vDiscovery.h>
#include <quillmark/vLink.h>
#include <quillmark/vUei.h>

namespace {

// The slot protocol's sub-commands that open a slot, for reading and for writing.
constexpr uint8_t kSlotOpenForReading = 3;
constexpr uint8_t kSlotOpenForWriting = 4;

bool opensSlot(const vPacket &request) {
    // The length check comes first, so data[1] is read only when it exists.
    return request.dataSize >= 2 && request.data[0] == cmdSLOT &&
           (request.data[1] == kSlotOpenForReading || request.data[1] == kSlotOpenForWriting);
}

} // namespace

vPacket *packetFromFrame(const uint8_t *frame, size_t size) {
    // A 5-byte frame with frame[1] == 3 is accepted; a size byte that disagrees with the length,
    // or data longer than V_PACKET_MAX_DATA, yields null, and the size < 2 test keeps size - 2
    // from wrapping.
    if (frame == nullptr || size < 2 || size - 2 > V_PACKET_MAX_DATA || frame[1] != size - 2) {
        return nullptr;
    }
    return vPacket_CreateWithData(frame[0], frame[1], frame + 2);
}

bool continuesSequence(const vPacket &packet) {
    return vUEI_isUEIPayload(&packet) && vUEI_getBytesFullPacket(&packet) &&
           vUEI_getBytesContinue(&packet);
}

bool expectsReply(const vPacket &packet) {
    return packet.address != cmdFORCEROUTE && !continuesSequence(packet);
}

uint32_t replyWaitMs(const vPacket &request) {
    return opensSlot(request) ? V_LINK_SLOT_OPEN_WAIT_MS : V_LINK_REPLY_WAIT_MS;
}

std::string dottedAddress(uint32_t address) {
    char text[32];
    // The result is empty unless the conversion returns a positive length.
    return vDiscovery_ConvertIPv4Interface(address, text, sizeof text) > 0 ? text : "";
}
