#pragma once
// What travels between a sharing broker, its tasks and its client links, in one place.
//
// Client <-> broker: one ZeroMQ frame per packet, holding the packet's frame [address, data
// size, data...]; a stream batch to a subscriber is one frame of several packet frames back to
// back. Broker task <-> sync task: packet frames towards the device; server commands and reply
// packet frames back.

#include <quillmark/vPacket.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Server commands, sync task -> broker task: [kind, count high byte, count low byte].
inline constexpr size_t kServerCommandSize = 3;
enum ServerCommand : uint8_t {
    // The request could not be carried out or got no reply: its requester is dropped.
    SERVER_CMD_DROPPED_PACKET = 0,
    // The next `count` frames are the replies to the request at the front of the queue.
    SERVER_CMD_INCOMING_PACKETS = 1,
};

// The broker task's pipe signal that empties the request queue.
inline constexpr uint8_t vServer_FlushFIFO_Signal = 5;

// The packet that subscribes a client to stream batches: the stream-enable request.
inline constexpr uint8_t kStreamEnableSize = 7;
inline constexpr uint8_t kStreamEnableOption = 0x81;

// Stream samples wait in the batch until a heartbeat comes or it holds more than this.
inline constexpr size_t kStreamBatchCapacity = 4096;
inline constexpr size_t kStreamBatchFlushLevel = 4065;

// How long the sync task waits for each reply packet.
inline constexpr uint32_t kReplyWaitMs = 2000;
// The broker and sync tasks' poll bound; the client task's too.
inline constexpr int kTaskPollMs = 1000;

// A pool of a byte sequence is discarded after this many further UEI packets.
inline constexpr uint16_t kPoolTimeToLive = 2000;
// The sequence byte of the first packet of a byte sequence that goes on.
inline constexpr uint8_t kFirstOfSequence = 0x80;

// How long a broker publishes its answer to a discovery search.
inline constexpr uint32_t kBeaconAnswerPeriodMs = 2000;

// A new packet made of a packet frame, or null when the bytes are no packet frame.
vPacket *packetFromFrame(const uint8_t *frame, size_t size);
// The number of frame bytes of a packet: address, data size and data.
inline size_t frameSize(const vPacket &packet) {
    return packet.dataSize + 2u;
}
// True for a frame on the sync task's path that is a server command rather than a reply. A reply
// always comes from a module address, which is even and nonzero, so a one-data-byte reply is
// never mistaken for a command.
bool isServerCommand(const uint8_t *frame, size_t size);
// True for a packet whose requester waits for an answer: every packet but a force-route frame
// and a packet in the middle of a byte sequence.
bool expectsReply(const vPacket &packet);
// True for a UEI packet that is full and announces more: the middle of a byte sequence.
bool continuesSequence(const vPacket &packet);

// The dotted text of an IPv4 address in network byte order ("127.0.0.1").
std::string dottedAddress(uint32_t address);
// 127.0.0.1 in network byte order.
uint32_t loopbackInterface();
