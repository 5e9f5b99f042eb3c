#include "link/vLinkRecord.h"

LinkCore::~LinkCore() {
    vPacketFifo_Destroy(&incoming);
    vPacketFifo_Destroy(&outgoing);
    vPacket_Destroy(&receivePacket);
    vPacketLog_Destroy(&log);
    vStream_Destroy(&stream);
}

void LinkCore::announceProgress() {
    // Taking the lock orders the change before a waiter's check, so no wake is lost.
    { std::lock_guard lock(progressMutex); }
    progress.notify_all();
}

bool LinkThread::gone() const {
    return !finished.valid() ||
           finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

namespace {

// Counts the replacements of any link's state, so that a thread knows its last lookup of a link
// still holds: a caller in lockstep with its device looks its link up twice per exchange, and
// spares the locks of the registry and of the record.
std::atomic<uint64_t> sCoreReplacements{0};

// Set once the thread's last lookup is gone with the thread (or with the process, whose exit
// handlers may still look links up): later lookups are made afresh.
thread_local bool tLastLookupGone = false;

// A thread's last lookup: the link's state then, and the replacements counted before it.
struct LastLookup {
    int32_t id = 0;
    uint64_t replacements = 0;
    std::weak_ptr<LinkCore> core;

    LastLookup() = default;
    LastLookup(const LastLookup &) = delete;
    LastLookup &operator=(const LastLookup &) = delete;
    ~LastLookup() { tLastLookupGone = true; }
};
thread_local LastLookup tLastLookup;

LinkCoreRef lookUpCore(int32_t id) {
    vLinkRecord *record = linkRecord(id);
    return record != nullptr ? record->core() : nullptr;
}

} // namespace

LinkCoreRef vLinkRecord::core() const {
    std::lock_guard guard(coreMutex_);
    return core_;
}

void vLinkRecord::replaceCore(LinkCoreRef core) {
    LinkCoreRef previous;
    {
        std::lock_guard guard(coreMutex_);
        previous = std::exchange(core_, std::move(core));
    }
    forgetLinkLookups();
    // The previous state, and with it its stream, is freed here, outside the lock, unless a
    // thread that outlived its stop still holds it.
}

void forgetLinkLookups() {
    ++sCoreReplacements;
}

vLinkRecord *linkRecord(int32_t id, vLinkEntryRef *entry) {
    vLinkEntryRef found = sLookupEntryByID(id);
    if (found == nullptr || found->link == nullptr || found->link->check != kLinkCheck) {
        return nullptr;
    }
    vLinkRecord *record = found->link;
    if (entry != nullptr) {
        *entry = std::move(found);
    }
    return record;
}

LinkCoreRef linkCore(int32_t id) {
    if (tLastLookupGone) {
        return lookUpCore(id);
    }
    LastLookup &last = tLastLookup;
    // Read before the lookup, so that a replacement made during it makes the next one look again.
    const uint64_t replacements = sCoreReplacements;
    if (last.id == id && last.replacements == replacements) {
        if (LinkCoreRef core = last.core.lock()) {
            return core;
        }
    }
    LinkCoreRef core = lookUpCore(id);
    last.id = id;
    last.replacements = replacements;
    last.core = core;
    return core;
}

vErr vLink_Init(int32_t id, vStream *stream) {
    vLinkRecord *record = linkRecord(id);
    if (record == nullptr) {
        vStream_Destroy(&stream);
        return vErrParam;
    }
    auto core = std::make_shared<LinkCore>();
    core->stream = stream;
    core->status = stream != nullptr ? linkStatusStopped : linkStatusInvalid;
    core->incoming = vPacketFifo_Create();
    core->heldIncoming = vPacketFifo_Hold(core->incoming);
    core->outgoing = vPacketFifo_Create();
    core->receivePacket = vPacket_Create();
    record->replaceCore(core);
    if (core->incoming == 0 || core->outgoing == 0 || core->receivePacket == nullptr) {
        return vErrResource;
    }
    return vErrNone;
}
