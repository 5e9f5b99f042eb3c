// What a sharing broker takes from its clients and its sync task: packet frames, server
// commands, and the byte-sequence pools that keep a client's run of packets together.
#include "FuzzInput.h"

#include "broker/vServerPools.h"
#include "broker/vServerProtocol.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    ByteSequencePools pools;
    // Each frame: a client number byte, a length byte, then that many bytes.
    while (!input.empty()) {
        std::string client = "client" + std::to_string(input.byte() % 4);
        std::string_view frame = input.bytes(input.byte());
        auto *bytes = reinterpret_cast<const uint8_t *>(frame.data());
        (void)isServerCommand(bytes, frame.size());
        vPacket *packet = packetFromFrame(bytes, frame.size());
        if (packet == nullptr) {
            continue;
        }
        fuzzExpect(frameSize(*packet) == frame.size(), "a packet is exactly its frame");
        (void)expectsReply(*packet);
        (void)continuesSequence(*packet);
        std::vector<PacketFrame> completed;
        if (pools.offer(client, *packet, &completed) == ByteSequencePools::Outcome::complete) {
            fuzzExpect(!completed.empty(), "a completed sequence has its frames");
        }
        vPacket_Destroy(&packet);
    }
    return 0;
}
