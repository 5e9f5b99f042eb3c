/*
 * DiscoveryReport turns a search's specs into callback calls, and a switch picks the search for a
 * transport. Single-device lookups run an ordinary search whose callback copies the first matching
 * spec and stops it, so the copy outlives the callback's record.
 */
#include "discovery/vDiscoveryReport.h"

#include <quillmark/vLinkSpec.h>

bool DiscoveryReport::offer(const linkSpec &spec) {
    if (stopped_ || callback_ == nullptr) {
        return false;
    }
    // The callback sees a copy that lives for the call only.
    const linkSpec temporary = spec;
    bool found = false;
    // found says whether the callback took the spec; a false return stops the search, and every
    // later offer is refused.
    const bool goOn = callback_(&temporary, &found, reference_);
    if (found) {
        ++count_;
    }
    stopped_ = !goOn;
    return goOn;
}

bool DiscoveryReport::offerOnce(const linkSpec &spec) {
    // The serial is recorded before offering, so a repeat is skipped and only reports whether the
    // search still runs.
    if (!offeredSerials_.insert(spec.serial_num).second) {
        return !stopped_;
    }
    return offer(spec);
}

uint8_t vDiscovery_EnumerateModules(linkType type, vDiscoveryCallback callback, void *reference,
                                    uint32_t networkInterface) {
    switch (type) {
    case linkTypeUSB:
        return vDiscovery_EnumerateUSBModules(callback, reference);
    case linkTypeTCPIP:
        return vDiscovery_EnumerateTCPIPModules(callback, reference);
    case linkTypeVEther:
        return vDiscovery_Enumerate_vEtherModules(callback, reference, networkInterface);
    default:
        return 0;
    }
}

namespace {

struct SerialSearch {
    bool anySerial; // the first device whose serial number is not 0
    uint32_t serialNumber;
    linkSpec *found;
};

bool takeMatch(const linkSpec *spec, bool *found, void *reference) {
    auto *search = static_cast<SerialSearch *>(reference);
    const bool matches =
        search->anySerial ? spec->serial_num != 0 : spec->serial_num == search->serialNumber;
    if (!matches) {
        return true;
    }
    // A copy, since the record lives only during the call; found is set only when copying
    // succeeded, but the search stops either way.
    search->found = vLinkSpec_Copy(*spec);
    *found = search->found != nullptr;
    return false;
}

// search is a local copy that takeMatch fills through the reference pointer.
linkSpec *findOne(linkType type, SerialSearch search, uint32_t networkInterface) {
    vDiscovery_EnumerateModules(type, takeMatch, &search, networkInterface);
    return search.found;
}

} // namespace

linkSpec *vDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return findOne(type, {false, serialNumber, nullptr}, networkInterface);
}

linkSpec *vDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return findOne(type, {true, 0, nullptr}, networkInterface);
}
