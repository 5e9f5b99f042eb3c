#pragma once
// What travels between a sharing broker, its task and its client links, in one place.
//
// Client <-> broker: one ZeroMQ frame per packet, holding the packet's frame [address, data
// size, data...]; a stream batch to a subscriber is one frame of several packet frames back to
// back. Inside the broker, the shared link's packet filter hands the broker task every packet
// from the device but stream samples and heartbeats, one packet frame per message, and the stream
// samples in batches.

#include <quillmark/vPacket.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The broker task's pipe signal that makes it forget every request it remembers.
inline constexpr uint8_t vServer_FlushFIFO_Signal = 5;

// The requests that switch a stream on and off: [cmdSTREAM, option, index, key], the key's bytes
// being module, command, option and index, where STREAM_WILDCARD stands for every value.
inline constexpr uint8_t kStreamSwitchSize = 7;
inline constexpr uint8_t kStreamEnableOption = 0x81;
inline constexpr uint8_t kStreamDisableOption = 0x82;
inline constexpr uint8_t kStreamSwitchKeyAt = 3;

// Stream samples wait in the batch until a heartbeat comes or it holds more than this.
inline constexpr size_t kStreamBatchCapacity = 4096;
inline constexpr size_t kStreamBatchFlushLevel = 4065;

// A reply stays paired with its request for as long as the requester waits for it (the library's
// reply waits, vLink.h) and this long after, so that a late reply still reaches the client that
// asked, which drops it, rather than a client that asked the same later.
inline constexpr uint32_t kLateReplyMs = 2000;
// The broker task's poll bound.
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
// True for a packet whose requester waits for an answer: every packet but a force-route frame
// and a packet in the middle of a byte sequence.
bool expectsReply(const vPacket &packet);
// True for a UEI packet that is full and announces more: the middle of a byte sequence.
bool continuesSequence(const vPacket &packet);
// How long the library waits for the reply to this request: longest for a store-slot open.
uint32_t replyWaitMs(const vPacket &request);

// The dotted text of an IPv4 address in network byte order ("127.0.0.1").
std::string dottedAddress(uint32_t address);
