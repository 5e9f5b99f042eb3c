// What a sharing broker takes from its clients and its device: packet frames, the byte-sequence
// pools that keep a client's run of packets together, the pairing of replies with requests, and
// stream batches shared out among subscribers.
#include "FuzzInput.h"

#include "broker/vPendingRequests.h"
#include "broker/vServerPools.h"
#include "broker/vServerProtocol.h"
#include "broker/vStreamSubscriptions.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    ByteSequencePools pools;
    PendingRequests pending;
    StreamSubscriptions subscriptions;
    const auto now = PendingRequests::Clock::now();
    // Each frame: a client number byte, a length byte, then that many bytes.
    while (!input.empty()) {
        std::string client = "client" + std::to_string(input.byte() % 4);
        std::string_view frame = input.bytes(input.byte());
        auto *bytes = reinterpret_cast<const uint8_t *>(frame.data());
        // Every frame is also taken for a stream batch.
        fuzzExpect(subscriptions.samplesFor(client, bytes, frame.size()).size() <= frame.size(),
                   "a client's share of a batch is part of it");
        vPacket *packet = packetFromFrame(bytes, frame.size());
        if (packet == nullptr) {
            continue;
        }
        fuzzExpect(frameSize(*packet) == frame.size(), "a packet is exactly its frame");
        (void)expectsReply(*packet);
        (void)continuesSequence(*packet);
        // Each frame is a request of its client and, to the requests before it, a reply.
        if (auto answered = pending.answer(*packet, now)) {
            fuzzExpect(answered->requester.rfind("client", 0) == 0, "a reply goes to a client");
        }
        (void)pending.concerned(*packet);
        subscriptions.take(client, *packet);
        pending.add(client, *packet, now);
        std::vector<PacketFrame> completed;
        if (pools.offer(client, *packet, &completed) == ByteSequencePools::Outcome::complete) {
            fuzzExpect(!completed.empty(), "a completed sequence has its frames");
        }
        vPacket_Destroy(&packet);
    }
    return 0;
}
