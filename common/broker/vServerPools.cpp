/*
 * Groups a client's UEI byte-sequence packets into one pool per client and releases all its frames
 * together once the last packet arrives; pools expire after enough further offers.
 */
#include "broker/vServerPools.h"

#include "broker/vServerProtocol.h"

#include <quillmark/vByteSequence.h>

#include <algorithm>

namespace {

PacketFrame frameOf(const vPacket &packet) {
    const uint8_t *bytes = &packet.address;
    return PacketFrame(bytes, bytes + frameSize(packet));
}

bool startsSequence(const vPacket &packet) {
    // A sequence start is a full packet whose last data byte is the first-of-sequence marker.
    return packet.dataSize == V_PACKET_MAX_DATA &&
           packet.data[packet.dataSize - 1] == kFirstOfSequence;
}

} // namespace

void ByteSequencePools::age() {
    // The post-decrement removes a pool on the offer that finds its counter already at 0, so a
    // kPoolTimeToLive of 2000 survives 2000 further offers and is dropped on the 2001st.
    pools_.remove_if([](Pool &pool) { return pool.timeToLive-- == 0; });
}

ByteSequencePools::Outcome ByteSequencePools::offer(const std::string &client,
                                                    const vPacket &packet,
                                                    std::vector<PacketFrame> *completed) {
    age();
    auto pool = std::find_if(pools_.begin(), pools_.end(),
                             [&](const Pool &candidate) { return candidate.client == client; });
    if (pool == pools_.end()) {
        if (!startsSequence(packet)) {
            return Outcome::notPooled;
        }
        pools_.push_back({client, {frameOf(packet)}, 0, kPoolTimeToLive});
        return Outcome::held;
    }
    // count holds the continuation packets taken so far, so right after the start (count 0) the
    // next packet must carry sequence 1; an out-of-order packet leaves the pool untouched.
    if (vUEI_getBytesSequence(&packet) != pool->count + 1) {
        return Outcome::dropped;
    }
    pool->frames.push_back(frameOf(packet));
    if (continuesSequence(packet)) {
        ++pool->count;
        return Outcome::held;
    }
    *completed = std::move(pool->frames);
    pools_.erase(pool);
    return Outcome::complete;
}
