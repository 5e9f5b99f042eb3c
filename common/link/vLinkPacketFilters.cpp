#include "link/vLinkRecord.h"

#include <algorithm>

namespace {

// Under filterMutex.
std::vector<PacketSubscriber>::iterator findSubscriber(LinkCore &core, vLinkUserFilter filter,
                                                       void *ref) {
    return std::find_if(core.subscribers.begin(), core.subscribers.end(),
                        [&](const PacketSubscriber &present) {
                            return present.filter == filter && present.ref == ref;
                        });
}

// Under filterMutex.
void noteWhetherAnyFilter(LinkCore &core) {
    core.anyFilter = core.filter != nullptr || !core.subscribers.empty();
}

void replaceUserFilter(LinkCore &core, vLinkUserFilter filter, void *ref) {
    std::lock_guard guard(core.filterMutex);
    core.filter = filter;
    core.filterRef = ref;
    noteWhetherAnyFilter(core);
}

// Subscribers removed while the filters ran are erased once they are done, so that removing one
// from inside a filter does not make another miss the packet.
void eraseRemovedSubscribers(LinkCore &core) {
    std::erase_if(core.subscribers,
                  [](const PacketSubscriber &subscriber) { return subscriber.filter == nullptr; });
    noteWhetherAnyFilter(core);
}

// Every subscriber sees the packet, whether or not another consumed it: each takes its own
// share of the link's packets. One added meanwhile sees the next packet.
bool offerToSubscribers(LinkCore &core, const vPacket &packet) {
    bool consumed = false;
    const size_t count = core.subscribers.size();
    for (size_t at = 0; at < count; ++at) {
        // A copy: a filter that adds a subscriber may move the others.
        const PacketSubscriber subscriber = core.subscribers[at];
        if (subscriber.filter != nullptr && subscriber.filter(&packet, subscriber.ref)) {
            consumed = true;
        }
    }
    return consumed;
}

} // namespace

vErr vLink_InstallUserPacketFilter(int32_t id, vLinkUserFilter filter, void *ref) {
    LinkCoreRef core = linkCore(id);
    if (core == nullptr) {
        return vErrParam;
    }
    replaceUserFilter(*core, filter, ref);
    return vErrNone;
}

vErr vLink_AddPacketSubscriber(int32_t id, vLinkUserFilter filter, void *ref) {
    LinkCoreRef core = linkCore(id);
    if (core == nullptr || filter == nullptr) {
        return vErrParam;
    }
    std::lock_guard guard(core->filterMutex);
    if (findSubscriber(*core, filter, ref) == core->subscribers.end()) {
        core->subscribers.push_back(PacketSubscriber{filter, ref});
    }
    noteWhetherAnyFilter(*core);
    return vErrNone;
}

vErr vLink_RemovePacketSubscriber(int32_t id, vLinkUserFilter filter, void *ref) {
    LinkCoreRef core = linkCore(id);
    if (core == nullptr || filter == nullptr) {
        return vErrParam;
    }
    std::lock_guard guard(core->filterMutex);
    auto found = findSubscriber(*core, filter, ref);
    if (found == core->subscribers.end()) {
        return vErrNotFound;
    }
    found->filter = nullptr;
    if (!core->offering) {
        eraseRemovedSubscribers(*core);
    }
    return vErrNone;
}

bool consumedByFilters(LinkCore &core, const vPacket &packet) {
    if (!core.anyFilter) {
        return false;
    }
    std::lock_guard guard(core.filterMutex);
    core.offering = true;
    bool consumed = core.filter != nullptr && core.filter(&packet, core.filterRef);
    if (offerToSubscribers(core, packet)) {
        consumed = true;
    }
    core.offering = false;
    eraseRemovedSubscribers(core);
    return consumed;
}

void removeAllFilters(LinkCore &core) {
    std::lock_guard guard(core.filterMutex);
    core.filter = nullptr;
    core.filterRef = nullptr;
    for (PacketSubscriber &subscriber : core.subscribers) {
        subscriber.filter = nullptr;
    }
    if (!core.offering) {
        eraseRemovedSubscribers(core);
    }
}
