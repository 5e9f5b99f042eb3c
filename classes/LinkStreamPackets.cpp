/*
 * Static helpers that pass straight through to the engine's stream-key and stream-packet
 * functions. With them, Link users can build and split stream keys, sort packets into stream
 * packets and samples, and read a sample's timestamp, value and subindex. No Link state is
 * involved, so they can be called without a connected object.
 */
#include <quillmark/Link.h>

namespace Veltrona::Quillmark {

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    return vStreamKey_Create(module, command, option, index, subindex);
}

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
    return vStreamKey_GetElement(key, element);
}

bool Link::isStreamPacket(const vPacket *packet) {
    return vUEI_isStreamPacket(packet);
}

bool Link::isStreamSample(const vPacket *packet) {
    return vStreamPacket_IsSample(packet);
}

bool Link::getStreamPacketType(const vPacket *packet, STREAM_PACKET *kind) {
    return vStreamPacket_GetType(packet, kind);
}

bool Link::isSubindexType(STREAM_PACKET kind) {
    return vStreamPacket_IsSubindexType(kind);
}

// The engine's error code is returned unchanged.
vErr Link::getStreamSample(const vPacket *packet, uint64_t *timestamp, uint32_t *value,
                           uint8_t *subindex) {
    return vStreamPacket_GetSample(packet, timestamp, value, subindex);
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t *upper, uint32_t *lower) {
    vStreamPacket_GetTimestampParts(timestamp, upper, lower);
}

} // namespace Veltrona::Quillmark
