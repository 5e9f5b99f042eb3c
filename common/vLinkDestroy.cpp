/*
 * Releases one use of a link id, and only the last user tears the link down. Teardown clears the
 * user filter, stops the link, destroys its server and paired link, and frees its packet queues.
 */
#include "vLinkRecord.h"
#include "vServer_ZeroMQ.h"

vErr vLink_Destroy(int32_t *id) {
    if (id == nullptr) {
        return vErrParam;
    }
    vLinkEntryRef entry;
    // *id is zeroed before the release, so the caller cannot pass the same id again.
    switch (sReleaseUse(std::exchange(*id, 0), &entry)) {
    case UseRelease::unknownId:
        return vErrParam;
    case UseRelease::stillInUse:
        return vErrNone;
    case UseRelease::lastUser:
        break;
    }
    vLinkRecord *record = entry->link;
    if (record == nullptr) {
        return vErrUnknown;
    }
    if (LinkCoreRef core = record->core()) {
        replaceUserFilter(*core, nullptr, nullptr);
    }
    vLink_Stop(record);
    vServer_Destroy(&entry->server);
    if (int32_t paired = entry->pairedId) {
        vLink_Destroy(&paired);
    }
    vErr result = vErrNone;
    if (LinkCoreRef core = record->core()) {
        vPacketFifo_Destroy(&core->incoming);
        // The result reported is that of destroying the outgoing queue.
        result = vPacketFifo_Destroy(&core->outgoing);
    }
    record->replaceCore(nullptr);
    record->check = 0;
    delete record;
    return result;
}
