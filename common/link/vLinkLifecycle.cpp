#include "broker/vLinkBroker.h" // a shared device's broker ends with its link
#include "link/vLinkRecord.h"
#include "packet/vPacketFifoWait.h"

#include <system_error>

namespace {

// How long a start waits for both threads to run.
constexpr auto kStartBound = std::chrono::milliseconds(2000);
// How long a stop waits for each thread before leaving it to end on its own.
constexpr auto kThreadEndBound = std::chrono::milliseconds(5000);

// Runs one of the loops on a new thread that holds its own reference to the link's state.
bool launch(LinkThread &slot, const LinkCoreRef &core, void (*loop)(LinkCore &)) {
    std::promise<void> ended;
    std::future<void> finished = ended.get_future();
    try {
        slot.thread = std::thread([core, loop, ended = std::move(ended)]() mutable {
            loop(*core);
            ended.set_value();
        });
    } catch (const std::system_error &) {
        return false;
    }
    slot.finished = std::move(finished);
    return true;
}

// Waits a bounded time for the thread to end. One that does not is detached rather than killed:
// killing it could leave a lock held or a transfer half done, while a detached thread ends by
// itself once its blocking call returns, and its reference keeps what it uses alive until then.
void awaitEnd(LinkThread &slot) {
    if (!slot.exists()) {
        return;
    }
    if (slot.finished.wait_for(kThreadEndBound) == std::future_status::ready) {
        slot.thread.join();
        slot.finished = {};
    } else {
        slot.thread.detach();
    }
}

// Running, or aligning as its start asked.
bool startedAndRunning(const LinkCore &core) {
    const linkStatus status = core.status;
    return core.receiveStarted && core.sendStarted &&
           (status == linkStatusRunning || (core.alignOnStart && status == linkStatusSyncing));
}

constexpr int kRemakeAttempts = 20;
constexpr auto kPauseAfterFailedRemake = std::chrono::milliseconds(100);

vStream *remakeStream(const vLinkEntry &entry) {
    for (int attempt = 0; attempt < kRemakeAttempts; ++attempt) {
        vStream *stream = nullptr;
        if (vLink_RemakeStream(entry, &stream) == vErrNone) {
            return stream;
        }
        std::this_thread::sleep_for(kPauseAfterFailedRemake);
    }
    return nullptr;
}

} // namespace

vErr vLink_Start(int32_t id, bool align) {
    vLinkRecord *record = linkRecord(id);
    LinkCoreRef core = record != nullptr ? record->core() : nullptr;
    if (core == nullptr) {
        return vErrParam;
    }
    if (core->running) {
        return vErrNone;
    }
    if (core->stream == nullptr) {
        return vErrInitialization;
    }
    if (!record->receiveThread.gone() || !record->sendThread.gone()) {
        // A thread of the previous run has not ended yet and still reads or writes the stream.
        return vErrBusy;
    }
    core->running = true;
    core->alignOnStart = align;
    core->status = linkStatusInitializing;
    core->receiveStarted = false;
    core->sendStarted = false;
    if (!launch(record->receiveThread, core, receiveLoop) ||
        !launch(record->sendThread, core, sendLoop)) {
        return vErrResource;
    }
    if (!core->awaitProgress(kStartBound, [&core] { return startedAndRunning(*core); })) {
        return vErrIndexRange;
    }
    routeEveryNewConnection(*core);
    return queueForceRoute(*core, 1);
}

void vLink_Stop(vLinkRecord *link) {
    LinkCoreRef core = link->core();
    if (core == nullptr || core->status == linkStatusStopping ||
        core->status == linkStatusStopped) {
        return;
    }
    core->status = linkStatusStopping;
    if (!link->receiveThread.exists() && !link->sendThread.exists()) {
        return;
    }
    // Queued while the send thread still runs, so that it is written whichever way the thread
    // leaves its loop; the interrupt then cuts short a wait that began before running was
    // cleared.
    queueForceRoute(*core, 0);
    core->running = false;
    core->announceProgress();
    vPacketFifo_Interrupt(core->outgoing);
    awaitEnd(link->receiveThread);
    awaitEnd(link->sendThread);
    core->receiveStarted = false;
    core->sendStarted = false;
    core->status = linkStatusStopped;
}

vErr vLink_Destroy(int32_t *id) {
    if (id == nullptr) {
        return vErrParam;
    }
    vLinkEntryRef entry;
    switch (sReleaseUse(std::exchange(*id, 0), &entry)) {
    case UseRelease::unknownId:
        return vErrParam;
    case UseRelease::stillInUse:
        return vErrNone;
    case UseRelease::lastUser:
        break;
    }
    // Its callers find it gone from here on, not only once its state is replaced.
    forgetLinkLookups();
    vLinkRecord *record = entry->link;
    if (record == nullptr) {
        return vErrUnknown;
    }
    if (LinkCoreRef core = record->core()) {
        removeAllFilters(*core);
    }
    vLink_Stop(record);
    vLinkBroker_StopSharing(&entry->server);
    if (int32_t paired = entry->pairedId) {
        vLink_Destroy(&paired);
    }
    vErr result = vErrNone;
    if (LinkCoreRef core = record->core()) {
        vPacketFifo_Destroy(&core->incoming);
        result = vPacketFifo_Destroy(&core->outgoing);
    }
    record->replaceCore(nullptr);
    record->check = 0;
    delete record;
    return result;
}

vErr vLink_Reset(int32_t id) {
    vLinkEntryRef entry;
    vLinkRecord *record = linkRecord(id, &entry);
    if (record == nullptr) {
        return vErrParam;
    }
    // Checked before anything is stopped, so that a link whose stream cannot be made again keeps
    // running instead of being left without one.
    if (!vLink_CanRemakeStream(entry->transport)) {
        return vErrParam;
    }
    vLink_Stop(record);
    // The old queues and stream go before the new stream is made: a device allows one open.
    record->replaceCore(nullptr);
    vErr initialised = vLink_Init(id, remakeStream(*entry));
    if (initialised != vErrNone) {
        return initialised;
    }
    return vLink_Start(id);
}
