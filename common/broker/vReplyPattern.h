#pragma once
// What the reply to a request looks like, as far as a broker or a client link can tell without
// the caller's own filter: found by content, as a caller on a direct link finds it. A UEI reply
// comes from the module asked, with the request's command, the reply form of its option (plain
// for a get, with both flags for a set) and its index; a sync frame is answered by a zero-length
// frame; a reply of the other protocols comes from the module asked with the request's command
// byte and, where the protocol repeats it, the request's second byte.

#include <quillmark/vPacket.h>

#include <cstdint>

class ReplyPattern {
  public:
    // The pattern of the replies to a request; one that matches nothing for a packet that gets
    // no reply.
    explicit ReplyPattern(const vPacket &request);

    // True for a packet that answers the request. Stream samples answer nothing.
    bool answeredBy(const vPacket &packet) const;
    bool expectsReply() const { return kind_ != Kind::none; }

  private:
    enum class Kind : uint8_t { none, sync, uei, command };

    Kind kind_ = Kind::none;
    uint8_t module_ = 0;
    uint8_t command_ = 0;
    // UEI: the reply's option byte. Other protocols: the second byte, of which a reply repeats
    // the bits of secondMask_.
    uint8_t second_ = 0;
    uint8_t secondMask_ = 0;
    uint8_t index_ = 0;
};

// The entity a packet comes from: its module and command, and for a UEI its index; every
// zero-length frame belongs to the sync exchange.
uint32_t entityOf(const vPacket &packet);
