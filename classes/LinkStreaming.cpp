#include "LinkState.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>
#include <quillmark/vTime.h>

#include <algorithm>
#include <array>

namespace Veltrona::Quillmark {

namespace {

// Options of the stream entity: the link's streaming state (get), and enabling and disabling
// one stream (set).
constexpr uint8_t kStreamOptionState = 1;
constexpr uint8_t kStreamOptionEnable = 1;
constexpr uint8_t kStreamOptionDisable = 2;
// The worker's pause when the ring is empty.
constexpr uint32_t kIdleWorkerPauseMs = 1;

// The key elements a wildcard pattern replaces, one bit each. Patterns are tried counting up
// from 1 to 15 (index alone first; subindex, command, option and index together last), which
// fixes the order in which several matching callbacks are given one packet.
enum : uint8_t {
    kPatternIndex = 1,
    kPatternOption = 2,
    kPatternCommand = 4,
    kPatternSubindex = 8,
    kPatternCount = 16,
};

uint64_t withWildcards(uint64_t key, uint8_t pattern) {
    const std::array<std::pair<uint8_t, STREAM_KEY>, 4> elements = {{
        {kPatternIndex, STREAM_KEY_INDEX},
        {kPatternOption, STREAM_KEY_OPTION},
        {kPatternCommand, STREAM_KEY_COMMAND},
        {kPatternSubindex, STREAM_KEY_SUBINDEX},
    }};
    uint8_t bytes[5];
    for (int element = STREAM_KEY_MODULE; element <= STREAM_KEY_SUBINDEX; ++element) {
        bytes[element] = vStreamKey_GetElement(key, element);
    }
    for (const auto &[bit, element] : elements) {
        if (pattern & bit) {
            bytes[element] = STREAM_WILDCARD;
        }
    }
    return vStreamKey_Create(bytes[STREAM_KEY_MODULE], bytes[STREAM_KEY_COMMAND],
                             bytes[STREAM_KEY_OPTION], bytes[STREAM_KEY_INDEX],
                             bytes[STREAM_KEY_SUBINDEX]);
}

bool elementMatches(uint8_t wanted, uint8_t present) {
    return wanted == STREAM_WILDCARD || wanted == present;
}

bool keyMatches(uint64_t key, const std::array<uint8_t, 5> &wanted) {
    for (int element = STREAM_KEY_MODULE; element <= STREAM_KEY_SUBINDEX; ++element) {
        if (!elementMatches(wanted[element], vStreamKey_GetElement(key, element))) {
            return false;
        }
    }
    return true;
}

bool isConcrete(uint64_t key) {
    for (int element = STREAM_KEY_MODULE; element <= STREAM_KEY_SUBINDEX; ++element) {
        if (vStreamKey_GetElement(key, element) == STREAM_WILDCARD) {
            return false;
        }
    }
    return true;
}

std::vector<uint64_t> matchingKeys(const std::map<uint64_t, StreamEntry> &streams,
                                   const std::array<uint8_t, 5> &wanted) {
    std::vector<uint64_t> keys;
    for (const auto &[key, entry] : streams) {
        if (keyMatches(key, wanted)) {
            keys.push_back(key);
        }
    }
    return keys;
}

constexpr std::array<uint8_t, 5> kEveryStream = {STREAM_WILDCARD, STREAM_WILDCARD, STREAM_WILDCARD,
                                                 STREAM_WILDCARD, STREAM_WILDCARD};

// The registrations whose callbacks a call took out of the table.
using Retired = std::vector<uint64_t>;

// Under streamMutex.
void eraseMatching(Link::State &state, const std::array<uint8_t, 5> &wanted, Retired *retired) {
    for (uint64_t key : matchingKeys(state.streams, wanted)) {
        auto found = state.streams.find(key);
        if (found->second.callback) {
            retired->push_back(found->second.registration);
        }
        state.streams.erase(found);
    }
}

// Under streamMutex.
void replaceCallback(Link::State &state, uint64_t key, StreamCallback callback, void *ref,
                     Retired *retired) {
    StreamEntry &entry = state.streams[key];
    if (entry.callback) {
        retired->push_back(entry.registration);
    }
    entry.callback = std::move(callback);
    entry.ref = ref;
    entry.registration = ++state.lastRegistration;
}

// Hands the packet to the entry's callback through the ring; under the stream mutex.
void deliver(Link::State &state, uint64_t key, const StreamEntry &entry, const vPacket &packet) {
    if (!entry.callback) {
        return;
    }
    if (!state.asyncQueue.push(StreamDelivery{asyncPacket{entry.callback, entry.ref, packet}, key,
                                              entry.registration})) {
        ++state.droppedDeliveries;
    }
}

// True while the callback the delivery carries is still the one registered for its entry.
bool stillRegistered(Link::State &state, const StreamDelivery &delivery) {
    std::lock_guard table(state.streamMutex);
    auto found = state.streams.find(delivery.key);
    return found != state.streams.end() && found->second.registration == delivery.registration;
}

// What the stream worker on this thread reports its callbacks in; null on other threads.
thread_local const RunningCallback *workerHere = nullptr;

// Marks the delivery's callback as running, unless it was retired; false then.
bool beginCallback(Link::State &state, RunningCallback &running, const StreamDelivery &delivery) {
    std::lock_guard guard(running.mutex);
    if (!stillRegistered(state, delivery)) {
        return false;
    }
    running.registration = delivery.registration;
    return true;
}

void endCallback(RunningCallback &running) {
    {
        std::lock_guard guard(running.mutex);
        running.registration = 0;
    }
    running.ended.notify_all();
}

void runStreamWorker(Link::State *state, std::shared_ptr<RunningCallback> running,
                     std::shared_future<void> stop) {
    workerHere = running.get();
    StreamDelivery delivery;
    while (stop.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (!state->asyncQueue.pop(&delivery)) {
            vTime_MSSleep(kIdleWorkerPauseMs);
            continue;
        }
        if (beginCallback(*state, *running, delivery)) {
            delivery.packet.callback(&delivery.packet.packet, delivery.packet.ref);
            // The state may be gone now, if the callback released its Link; the stop signal,
            // given then, ends the loop before the state is touched again.
            endCallback(*running);
        }
        delivery = StreamDelivery{};
    }
}

// Returns once no retired callback can run any more: one still waiting in the ring is dropped by
// the worker, and one running now has returned. A callback that retires others, or itself, does
// not wait: none of them can be running beside it.
void awaitRetiredCallbacks(Link::State &state, const Retired &retired) {
    RunningCallback &running = *state.runningCallback;
    if (retired.empty() || workerHere == &running) {
        return;
    }
    std::unique_lock guard(running.mutex);
    running.ended.wait(guard, [&] {
        return std::find(retired.begin(), retired.end(), running.registration) == retired.end();
    });
}

// Deliveries left in the ring when the worker stops belong to streams no longer wanted.
void discardWaitingDeliveries(Link::State &state) {
    StreamDelivery delivery;
    while (state.asyncQueue.pop(&delivery)) {
    }
}

// Ends a worker taken out of the state. A worker that stops itself (a callback unregistering
// the last stream) cannot wait for its own end; it ends after the callback returns.
void endWorker(Link::State &state, std::thread worker) {
    if (!worker.joinable()) {
        return;
    }
    if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
        return;
    }
    worker.join();
    std::lock_guard guard(state.machineryMutex);
    if (!state.streamWorker.joinable()) {
        discardWaitingDeliveries(state);
    }
}

// Under machineryMutex. Subscribes the stream filter to the engine link, again after a reset of
// the link removed it; a Link that moved to another engine link leaves the previous one.
void subscribeStreamFilter(Link::State &state, int32_t linkId) {
    if (state.subscribedLinkId != linkId && state.subscribedLinkId != 0) {
        vLink_RemovePacketSubscriber(state.subscribedLinkId, Link::linkStreamFilter, &state);
    }
    vLink_AddPacketSubscriber(linkId, Link::linkStreamFilter, &state);
    state.subscribedLinkId = linkId;
}

// Under machineryMutex. Once this returns, the filter no longer runs with this state: other
// users of the engine link keep theirs.
void unsubscribeStreamFilter(Link::State &state) {
    if (state.subscribedLinkId != 0) {
        vLink_RemovePacketSubscriber(state.subscribedLinkId, Link::linkStreamFilter, &state);
        state.subscribedLinkId = 0;
    }
}

// Subscribes the filter and starts the worker while the table has entries, and removes both
// once it is empty; a Link without an engine link keeps no entries. Answers the worker to end,
// which the caller ends without any lock held; *linked tells whether the Link had an engine link.
std::thread updateMachinery(Link::State &state, bool *linked) {
    std::lock_guard guard(state.machineryMutex);
    const int32_t linkId = state.linkId;
    *linked = linkId != 0;
    bool empty = false;
    {
        std::lock_guard table(state.streamMutex);
        if (linkId == 0) {
            state.streams.clear();
        }
        empty = state.streams.empty();
    }
    if (!empty) {
        subscribeStreamFilter(state, linkId);
        if (!state.streamWorker.joinable()) {
            state.streamWorker = std::thread(runStreamWorker, &state, state.runningCallback,
                                             state.stopSignal.get_future().share());
        }
        return {};
    }
    unsubscribeStreamFilter(state);
    if (!state.streamWorker.joinable()) {
        return {};
    }
    state.stopSignal.set_value();
    state.stopSignal = std::promise<void>();
    return std::move(state.streamWorker);
}

// Brings the filter and the worker in line with the table, then waits until no retired callback
// can run. vErrConnection when the Link has no engine link.
vErr settleStreaming(Link::State &state, const Retired &retired) {
    bool linked = false;
    endWorker(state, updateMachinery(state, &linked));
    awaitRetiredCallbacks(state, retired);
    return linked ? vErrNone : vErrConnection;
}

// One request to the device's stream entity (index 0) and its reply; a traffic error, or
// vErrNone with the reply in *reply.
vErr exchangeWithStreamEntity(Link &link, uint8_t module, uint8_t requestOption, ueiType type,
                              uint32_t value, uint8_t replyOption, uei *reply) {
    uei request{};
    request.module = module;
    request.command = cmdSTREAM;
    request.option = requestOption;
    request.index = UEI_INDEX_REQUEST;
    request.type = type;
    request.value.intVal = value;
    if (vErr sent = link.sendUEI(request)) {
        return sent;
    }
    *reply = uei{};
    reply->module = module;
    reply->command = cmdSTREAM;
    reply->option = replyOption;
    return link.receiveUEI(module, cmdSTREAM, replyOption, 0, reply);
}

vErr replyError(const uei &reply) {
    return (reply.index & UEI_INDEX_ERROR) ? static_cast<vErr>(reply.value.byteVal) : vErrNone;
}

// Asks the device to start or stop one stream; the device's refusal code, or a traffic error.
vErr askDevice(Link &link, uint8_t module, uint64_t key, bool enable) {
    const uint8_t option = enable ? kStreamOptionEnable : kStreamOptionDisable;
    uei reply{};
    if (vErr failed = exchangeWithStreamEntity(link, module, UEI_OPTION_SET | option, ueiTypeInt,
                                               static_cast<uint32_t>(key),
                                               UEI_OPTION_SET_REPLY | option, &reply)) {
        return failed;
    }
    return replyError(reply);
}

} // namespace

void stopStreaming(Link::State &state) {
    Retired retired;
    {
        std::lock_guard table(state.streamMutex);
        eraseMatching(state, kEveryStream, &retired);
    }
    settleStreaming(state, retired);
}

vErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void *ref) {
    if (module % 2 != 0) {
        return vErrParam;
    }
    // Without a link nothing could feed the entry, which would then pose as a stale value.
    if (state->linkId == 0) {
        return vErrConnection;
    }
    const uint64_t key = createStreamKey(module, command, option, index, STREAM_WILDCARD);
    const std::array<uint8_t, 5> registered = {module, command, option, index, STREAM_WILDCARD};
    Retired retired;
    {
        std::lock_guard table(state->streamMutex);
        if (enable) {
            replaceCallback(*state, key, std::move(callback), ref, &retired);
        } else {
            eraseMatching(*state, registered, &retired);
        }
    }
    if (vErr machinery = settleStreaming(*state, retired)) {
        return machinery;
    }
    const vErr answer = askDevice(*this, module, key, enable);
    if (answer != vErrNone) {
        Retired rolledBack;
        {
            std::lock_guard table(state->streamMutex);
            eraseMatching(*state, registered, &rolledBack);
        }
        settleStreaming(*state, rolledBack);
    }
    return answer;
}

vErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
    return registerStreamCallback(module, command, option, index, enable, {}, nullptr);
}

vErr Link::isLinkStreaming(uint8_t module, uint8_t *enabled) {
    if (enabled == nullptr) {
        return vErrParam;
    }
    uei reply{};
    if (vErr failed = exchangeWithStreamEntity(*this, module, UEI_OPTION_GET | kStreamOptionState,
                                               ueiTypeVoid, 0, kStreamOptionState, &reply)) {
        return failed;
    }
    if (vErr refused = replyError(reply)) {
        return refused;
    }
    *enabled = reply.value.byteVal;
    return vErrNone;
}

vErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t *value) {
    if (value == nullptr) {
        return vErrParam;
    }
    std::lock_guard table(state->streamMutex);
    auto found = state->streams.find(createStreamKey(module, command, option, index, subindex));
    if (found == state->streams.end()) {
        return vErrNotFound;
    }
    *value = found->second.value;
    const bool fresh = found->second.fresh;
    found->second.fresh = false;
    return fresh ? vErrNone : vErrStreamStale;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex) {
    std::lock_guard table(state->streamMutex);
    return matchingKeys(state->streams, {module, command, option, index, subindex});
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool) {
    return filterActiveStreamKeys(module, command, option, index, subindex);
}

vErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry *entries, uint32_t capacity,
                           uint32_t *count) {
    if (!isConnected()) {
        return vErrConnection;
    }
    if (entries == nullptr || count == nullptr || capacity == 0) {
        return vErrParam;
    }
    *count = 0;
    const std::vector<uint64_t> keys =
        filterActiveStreamKeys(module, command, option, index, subindex);
    std::lock_guard table(state->streamMutex);
    for (uint64_t key : keys) {
        auto found = state->streams.find(key);
        if (found == state->streams.end() || !isConcrete(key)) {
            continue;
        }
        if (*count == capacity) {
            return vErrSize;
        }
        entries[(*count)++] = StreamStatusEntry{key, found->second.value};
    }
    return vErrNone;
}

uint8_t Link::linkStreamFilter(const vPacket *packet, void *ref) {
    uint64_t key = 0;
    if (ref == nullptr || vStreamKey_FromPacket(packet, &key) != vErrNone) {
        return false;
    }
    auto &state = *static_cast<State *>(ref);
    uint32_t value = 0;
    const bool sample = vStreamPacket_GetSample(packet, nullptr, &value, nullptr) == vErrNone;
    std::lock_guard table(state.streamMutex);
    auto exact = state.streams.find(key);
    if (exact != state.streams.end()) {
        deliver(state, key, exact->second, *packet);
        if (sample) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    bool matchedPattern = false;
    for (uint8_t pattern = 1; pattern < kPatternCount; ++pattern) {
        auto found = state.streams.find(withWildcards(key, pattern));
        if (found != state.streams.end()) {
            matchedPattern = true;
            deliver(state, found->first, found->second, *packet);
        }
    }
    if (exact == state.streams.end() && matchedPattern && sample) {
        state.streams.emplace(key, StreamEntry{true, {}, nullptr, value});
    }
    return true;
}

uint64_t Link::getDroppedStreamDeliveries() const {
    return state->droppedDeliveries;
}

} // namespace Veltrona::Quillmark
