#pragma once
// The requests whose replies may still come, oldest first, each with who asked. Every packet
// from the device is paired by content with the oldest such request it answers: a device
// answers in the order it was asked, so of several alike requests the oldest is answered first.
// A request is remembered while its requester waits for the reply and for kLateReplyMs after,
// so that a late reply is still told apart from the reply to a later request alike. A packet
// that answers no request (an application's result after the reply to the set that started it)
// goes to the client that the same entity answered last, for as long after that answer.

#include "broker/vReplyPattern.h"

#include <quillmark/vPacket.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

class PendingRequests {
  public:
    using Clock = std::chrono::steady_clock;

    struct Answered {
        std::string requester;
        vPacket request;
        // False when the requester's wait for it ended before the packet came.
        bool inTime;
    };

    // Remembers a request sent at `sent`; a request that gets no reply is not remembered.
    void add(const std::string &requester, const vPacket &request, Clock::time_point sent);
    // The oldest request the packet answers, which is answered then unless the packet announces
    // more of a byte sequence; none when it answers no request.
    std::optional<Answered> answer(const vPacket &packet, Clock::time_point now);
    // The requester that the entity the packet comes from answered last.
    std::optional<std::string> concerned(const vPacket &packet) const;
    // True while the requester of any request still waits for its reply.
    bool awaited(Clock::time_point now) const;
    // Forgets what no late reply is awaited for any more.
    void forgetExpired(Clock::time_point now);
    void clear();
    // Requests not answered yet.
    size_t size() const { return requests_.size(); }

  private:
    struct Request {
        std::string requester;
        vPacket request;
        ReplyPattern pattern;
        Clock::time_point waitEnds;
        Clock::time_point forgotten;
    };
    struct LastAnswered {
        std::string requester;
        Clock::time_point forgotten;
    };

    std::deque<Request> requests_;
    std::map<uint32_t, LastAnswered> lastAnswered_;
};
