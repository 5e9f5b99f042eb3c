#pragma once
// Keeps the packets of one client's byte sequence together, so that the device receives them
// back to back even while other clients send requests.

#include <quillmark/vPacket.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

using PacketFrame = std::vector<uint8_t>;

class ByteSequencePools {
  public:
    enum class Outcome {
        // Not part of a byte sequence: the packet goes on by itself.
        notPooled,
        // Taken into a pool that waits for more.
        held,
        // Out of order: dropped.
        dropped,
        // The sequence is complete: `completed` holds its frames in order.
        complete,
    };

    // Offers one UEI packet from a client; ages every pool first.
    Outcome offer(const std::string &client, const vPacket &packet,
                  std::vector<PacketFrame> *completed);
    size_t size() const { return pools_.size(); }

  private:
    struct Pool {
        std::string client;
        std::vector<PacketFrame> frames;
        uint8_t count = 0;
        uint16_t timeToLive;
    };

    void age();

    std::list<Pool> pools_;
};
