#pragma once
// The broker's exchange with the shared device: carries the clients' requests to the shared link
// in the order they come, and finds for every packet from the device the client it goes to.
// Requests are not held up by one another: a device that is slow, or silent, on one request
// keeps answering the others, and each reply finds its requester by its content, however late
// it comes.

#include "broker/vPendingRequests.h"

#include <quillmark/vPacket.h>

#include <cstdint>
#include <optional>
#include <string>

class DeviceExchange {
  public:
    using Clock = PendingRequests::Clock;

    // Where a packet from the device goes: to `client`, with the request it answers when it
    // answers one.
    struct Destination {
        std::string client;
        std::optional<vPacket> request;
    };

    explicit DeviceExchange(int32_t linkId) : linkId_(linkId) {}

    // Sends a client's request to the device; one that cannot be sent gets no reply, and its
    // requester's own wait tells.
    void carryOut(const std::string &client, const vPacket &request);
    // The client a packet from the device goes to; none for a reply whose requester stopped
    // waiting for it, which answers nobody else, or for a packet nobody asked for.
    std::optional<Destination> route(const vPacket &packet);
    // True while a client waits for a reply.
    bool awaitsReplies() const { return pending_.awaited(Clock::now()); }
    // Forgets what no late reply is awaited for any more.
    void forgetExpired() { pending_.forgetExpired(Clock::now()); }
    // Forgets every request whose reply is still awaited.
    void flush() { pending_.clear(); }

  private:
    int32_t linkId_;
    PendingRequests pending_;
};
