#include "broker/vServerDeviceReading.h"

#include "link/vLinkRecord.h"

#include <algorithm>

namespace {

// How long the device may be quiet before the reading goes back to the receive thread. Short,
// because a client's request that comes meanwhile waits for the read to end.
constexpr auto kReadingGrace = std::chrono::milliseconds(3);

} // namespace

void DeviceReading::follow(bool awaited) {
    if (awaited == awaited_) {
        return;
    }
    awaited_ = awaited;
    if (LinkCoreRef core = linkCore(linkId_)) {
        core->filterOwnerReads = awaited;
    }
}

void DeviceReading::resume() {
    reading_ = true;
    graceEnds_ = Clock::now() + kReadingGrace;
}

bool DeviceReading::due() const {
    return reading_ && awaited_ && Clock::now() < graceEnds_;
}

void DeviceReading::readOnce() {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(graceEnds_ - Clock::now()).count();
    const auto waitMs = static_cast<uint32_t>(std::max<long>(left, 1));
    LinkCoreRef core = linkCore(linkId_);
    const vErr read = core != nullptr ? receiveForFilterOwner(*core, waitMs) : vErrBusy;
    // Bytes alone do not prolong the reading: only a packet for the task does (resume), not
    // stream samples, which the task does not wait for. A read that could not be made, the
    // receive thread holding the stream, or that failed leaves the reading to the receive thread.
    if (read != vErrNone && read != vErrNotReady) {
        reading_ = false;
    }
}
