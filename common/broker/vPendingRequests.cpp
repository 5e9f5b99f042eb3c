/*
 * Tracks each request that expects a reply, with its requester and two deadlines. Requests are
 * kept in a deque in the order they were sent, and answer pairs each device packet with the first
 * match. It also records, per entity, which requester was answered last, so concerned can route
 * unsolicited packets. forgetExpired must be called periodically, since nothing else drops stale
 * entries.
 */
#include "broker/vPendingRequests.h"

#include "broker/vServerProtocol.h"

#include <quillmark/vLink.h>

#include <algorithm>

void PendingRequests::add(const std::string &requester, const vPacket &request,
                          Clock::time_point sent) {
    ReplyPattern pattern(request);
    // A request whose pattern expects no reply is never stored, so answer and awaited never see
    // it.
    if (!pattern.expectsReply()) {
        return;
    }
    // For example, a request sent at t with a reply wait of 500 ms ends its wait at t+500 and is
    // forgotten kLateReplyMs later.
    const auto waitEnds = sent + std::chrono::milliseconds(replyWaitMs(request));
    const auto forgotten = waitEnds + std::chrono::milliseconds(kLateReplyMs);
    requests_.push_back({requester, request, pattern, waitEnds, forgotten});
}

std::optional<PendingRequests::Answered> PendingRequests::answer(const vPacket &packet,
                                                                 Clock::time_point now) {
    // Requests are only appended, so the first match found from the front is the oldest one.
    auto found = std::find_if(requests_.begin(), requests_.end(), [&](const Request &request) {
        return request.pattern.answeredBy(packet);
    });
    if (found == requests_.end()) {
        return std::nullopt;
    }
    // A reply that arrives exactly at waitEnds still counts as in time.
    Answered answered{found->requester, found->request, now <= found->waitEnds};
    // Each answer replaces the entity's previous entry, and its window starts at the answer rather
    // than at the request.
    lastAnswered_[entityOf(packet)] = {
        found->requester, now + std::chrono::milliseconds(V_LINK_REPLY_WAIT_MS + kLateReplyMs)};
    // A packet that continues a sequence leaves the request in place, so the later parts of that
    // sequence still match it.
    if (!continuesSequence(packet)) {
        requests_.erase(found);
    }
    return answered;
}

std::optional<std::string> PendingRequests::concerned(const vPacket &packet) const {
    auto found = lastAnswered_.find(entityOf(packet));
    return found != lastAnswered_.end() ? std::optional(found->second.requester) : std::nullopt;
}

bool PendingRequests::awaited(Clock::time_point now) const {
    return std::any_of(requests_.begin(), requests_.end(),
                       [now](const Request &request) { return now <= request.waitEnds; });
}

void PendingRequests::forgetExpired(Clock::time_point now) {
    // An entry is dropped only once now is strictly past its forgotten time.
    std::erase_if(requests_, [now](const Request &request) { return request.forgotten < now; });
    std::erase_if(lastAnswered_,
                  [now](const auto &entity) { return entity.second.forgotten < now; });
}

void PendingRequests::clear() {
    requests_.clear();
    lastAnswered_.clear();
}
