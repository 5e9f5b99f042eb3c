/*
 * Sends client requests over the shared link, recording them as pending only when the send
 * succeeds, and maps each device packet back to a client through those pending records.
 */
#include "broker/vServerDeviceExchange.h"

#include "link/vLinkRecord.h"

void DeviceExchange::carryOut(const std::string &client, const vPacket &request) {
    LinkCoreRef core = linkCore(linkId_);
    if (core != nullptr && sendPacket(*core, &request) == vErrNone) {
        pending_.add(client, request, Clock::now());
    }
}

std::optional<DeviceExchange::Destination> DeviceExchange::route(const vPacket &packet) {
    if (auto answered = pending_.answer(packet, Clock::now())) {
        if (!answered->inTime) {
            return std::nullopt;
        }
        return Destination{std::move(answered->requester), answered->request};
    }
    // A packet that answers no request may still concern one client, which then gets it with no
    // request attached.
    if (auto concerned = pending_.concerned(packet)) {
        return Destination{std::move(*concerned), std::nullopt};
    }
    return std::nullopt;
}
