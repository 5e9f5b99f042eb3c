/*
 * Recognises stream packets and decodes the samples they carry. classify gates everything: the
 * packet must pass vUEI_isStreamPacket, a nonzero last data byte marks a bytes packet, and
 * otherwise data[3] names a sample kind. A sample must also have exactly the data size that
 * sampleSize gives for its kind before vStreamPacket_GetSample reads its big-endian timestamp and
 * value.
 */
#include "support/vBigEndian.h"

#include <quillmark/vStreamPacket.h>
#include <quillmark/vUei.h>

namespace {

// Smallest data size of a stream packet, plus one.
constexpr uint8_t kStreamPacketMinSize = 5;
// data[3] names the kind; a subindex, when the kind has one, follows it.
constexpr uint8_t kKindByte = 3;

// Has no check of its own: classify calls it only after vUEI_isStreamPacket has ensured at least 5
// data bytes.
uint8_t lastDataByte(const vPacket &packet) {
    return packet.data[packet.dataSize - 1];
}

// The data size of a sample of `kind`: kind byte, subindex, 8-byte timestamp, value, zero.
uint8_t sampleSize(STREAM_PACKET kind) {
    // Each size also counts the three header bytes. For example, U32 is 3 + 1 kind + 8 timestamp +
    // 4 value + 1 zero = 17, and a subindex kind adds one byte.
    switch (kind) {
    case STREAM_PACKET_U8:
        return 14;
    case STREAM_PACKET_U16:
        return 15;
    case STREAM_PACKET_U32:
        return 17;
    case STREAM_PACKET_SUBINDEX_U8:
        return 15;
    case STREAM_PACKET_SUBINDEX_U16:
        return 16;
    case STREAM_PACKET_SUBINDEX_U32:
        return 18;
    case STREAM_PACKET_INVALID:
    case STREAM_PACKET_BYTES:
        break;
    }
    return 0;
}

uint32_t loadValue(STREAM_PACKET kind, const uint8_t *bytes) {
    switch (kind) {
    case STREAM_PACKET_U8:
    case STREAM_PACKET_SUBINDEX_U8:
        return bytes[0];
    case STREAM_PACKET_U16:
    case STREAM_PACKET_SUBINDEX_U16:
        return bigEndian::load16(bytes);
    default:
        return bigEndian::load32(bytes);
    }
}

STREAM_PACKET classify(const vPacket *packet) {
    if (!vUEI_isStreamPacket(packet))
        return STREAM_PACKET_INVALID;
    if (lastDataByte(*packet) != 0)
        return STREAM_PACKET_BYTES;
    const uint8_t kind = packet->data[kKindByte];
    // Relies on the sample kinds being contiguous in STREAM_PACKET from U8 to SUBINDEX_U32.
    if (kind < STREAM_PACKET_U8 || kind > STREAM_PACKET_SUBINDEX_U32)
        return STREAM_PACKET_INVALID;
    return static_cast<STREAM_PACKET>(kind);
}

} // namespace

bool vUEI_isStreamPacket(const vPacket *packet) {
    return vVALIDPACKET(packet) && packet->dataSize >= kStreamPacketMinSize &&
           packet->dataSize <= V_PACKET_MAX_DATA && vUEI_isUEIPayload(packet) &&
           packet->data[1] <= UEI_OPTION_MASK && (packet->data[2] & UEI_INDEX_STREAM) != 0;
}

bool vStreamPacket_GetType(const vPacket *packet, STREAM_PACKET *kind) {
    const STREAM_PACKET found = classify(packet);
    if (kind != nullptr)
        *kind = found;
    return found != STREAM_PACKET_INVALID;
}

bool vStreamPacket_IsSubindexType(STREAM_PACKET kind) {
    return kind >= STREAM_PACKET_SUBINDEX_U8 && kind <= STREAM_PACKET_SUBINDEX_U32;
}

bool vStreamPacket_IsSample(const vPacket *packet) {
    const STREAM_PACKET kind = classify(packet);
    // Invalid and bytes kinds have size 0, so they are never samples.
    return sampleSize(kind) != 0 && packet->dataSize == sampleSize(kind);
}

vErr vStreamPacket_GetSample(const vPacket *packet, uint64_t *timestamp, uint32_t *value,
                             uint8_t *subindex) {
    const STREAM_PACKET kind = classify(packet);
    // A bytes packet reports vErrSize, as distinct from vErrPacket for a packet that is no sample
    // at all.
    if (kind == STREAM_PACKET_BYTES)
        return vErrSize;
    if (!vStreamPacket_IsSample(packet))
        return vErrPacket;
    const bool hasSubindex = vStreamPacket_IsSubindexType(kind);
    // The timestamp starts at data[4], or at data[5] after a subindex; the value follows 8 bytes
    // later.
    const uint8_t *timestampBytes = &packet->data[kKindByte + 1 + (hasSubindex ? 1 : 0)];
    if (timestamp != nullptr)
        *timestamp = bigEndian::load64(timestampBytes);
    if (value != nullptr)
        *value = loadValue(kind, timestampBytes + 8);
    if (subindex != nullptr)
        *subindex = hasSubindex ? packet->data[kKindByte + 1] : 0;
    return vErrNone;
}

// For example, 0x0000000100000002 splits into upper 1 and lower 2.
void vStreamPacket_GetTimestampParts(uint64_t timestamp, uint32_t *upper, uint32_t *lower) {
    if (upper != nullptr)
        *upper = static_cast<uint32_t>(timestamp >> 32);
    if (lower != nullptr)
        *lower = static_cast<uint32_t>(timestamp);
}
