// Packet assembly from received bytes, and every decoder a received packet meets: UEI replies,
// byte-sequence packets and stream packets.
#include "FuzzInput.h"

#include <quillmark/vByteSequence.h>
#include <quillmark/vPacket.h>
#include <quillmark/vStreamPacket.h>
#include <quillmark/vUei.h>

namespace {

// Runs every decoder on one completed packet and ignores most of their results. The match key is
// taken from the packet's own first three data bytes and address, so vUEI_DecodeReply meets the
// packet as the reply to a request with that same key. The index is masked with UEI_INDEX_MASK, so
// the error flag is not part of the key.
void decode(const vPacket &packet) {
    uint8_t value = 0;
    vPacket_GetCmd(&packet, &value);
    vPacket_GetOption(&packet, &value);
    vPacket_GetIndex(&packet, &value);
    uei match{};
    match.module = packet.address;
    match.command = packet.data[0];
    match.option = packet.data[1];
    match.index = packet.data[2] & UEI_INDEX_MASK;
    if (vUEI_DecodeReply(&packet, &match)) {
        fuzzExpect(match.type == ueiTypeVoid || match.type == ueiTypeByte ||
                       match.type == ueiTypeShort || match.type == ueiTypeInt,
                   "a decoded reply has a plain value type");
    }
    (void)vUEI_getBytesSequence(&packet);
    (void)vUEI_getBytesContinue(&packet);
    (void)vUEI_getBytesFullPacket(&packet);
    // A sample is asked for only once the stream type decodes. A failure is accepted only for
    // stream packets that vStreamPacket_IsSample rejects.
    STREAM_PACKET kind = STREAM_PACKET_INVALID;
    if (vStreamPacket_GetType(&packet, &kind)) {
        uint64_t timestamp = 0;
        uint32_t sample = 0;
        uint8_t subindex = 0;
        vErr result = vStreamPacket_GetSample(&packet, &timestamp, &sample, &subindex);
        fuzzExpect(result == vErrNone || !vStreamPacket_IsSample(&packet),
                   "every sample packet yields its sample");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vPacket *packet = vPacket_Create();
    for (size_t i = 0; i < size; ++i) {
        // A refused byte resets the packet, so the following bytes start a fresh packet instead of
        // ending the run.
        if (vPacket_AddByte(packet, data[i]) != vErrNone) {
            vPacket_Reset(packet);
            continue;
        }
        // Each complete packet is decoded and then reset, so the following bytes begin the next
        // packet. A partial packet left at the end is dropped by the destroy below.
        if (vPacket_IsComplete(packet)) {
            fuzzExpect(packet->dataSize <= V_PACKET_MAX_DATA, "a complete packet fits its data");
            decode(*packet);
            vPacket_Reset(packet);
        }
    }
    vPacket_Destroy(&packet);
    return 0;
}
