/*
 * Link is a handle onto a shared State, so copies of a Link share one name, settings and engine
 * link, and the state is torn down when the last copy goes. The engine link is known only by its
 * integer id, where 0 means none. Settings may change only while that link is not running, and
 * they are read and written under settingsMutex. releaseEngineLink is the one teardown path, used
 * by disconnect and by the State destructor.
 */
#include "LinkState.h"

#include <quillmark/vLink.h>

#include <mutex>

namespace Veltrona::Quillmark {

namespace {

constexpr const char *kDefaultName = "Link";

// Id 0 means there is no engine link, so vLink_GetStatus is only asked about a real id.
bool runs(int32_t linkId) {
    return linkId != 0 && vLink_GetStatus(linkId) == linkStatusRunning;
}

} // namespace

// A null name becomes empty; longer names are cut to kLinkNameMax characters.
Link::State::State(const char *name)
    : name(std::string(name != nullptr ? name : "").substr(0, kLinkNameMax)) {}

Link::State::~State() {
    releaseEngineLink(*this);
    vLogger_Destroy(&packetLogger);
}

void releaseEngineLink(Link::State &state) {
    // Swapping in 0 gives the live id to only one caller, so concurrent releases destroy the link
    // once.
    int32_t id = state.linkId.exchange(0);
    // Without a link id the streams end, and the filter leaves the link it was subscribed to.
    stopStreaming(state);
    {
        // The packet-log writer reads the link by its id; without the link it has nothing to
        // write.
        std::lock_guard guard(state.packetLogMutex);
        vLogger_Disable(state.packetLogger);
    }
    if (id != 0) {
        vLink_Destroy(&id);
    }
}

std::optional<linkSpec> specifierOf(Link::State &state) {
    std::lock_guard guard(state.settingsMutex);
    return state.specifier;
}

vEtherConfig configOf(Link::State &state) {
    std::lock_guard guard(state.settingsMutex);
    return state.config;
}

Link::Link() : Link(kDefaultName) {}

Link::Link(const char *name) : state(std::make_shared<State>(name)) {}

Link::Link(const linkSpec &specifier, const char *name) : Link(name) {
    setLinkSpecifier(specifier);
}

Link::Link(const Link &other) = default;

Link &Link::operator=(const Link &other) = default;

Link::~Link() = default;

const char *Link::getName() const {
    return state->name.c_str();
}

vErr Link::getLinkSpecifier(linkSpec *spec) const {
    if (spec == nullptr) {
        return vErrParam;
    }
    const std::optional<linkSpec> stored = specifierOf(*state);
    if (!stored) {
        return vErrNotFound;
    }
    *spec = *stored;
    return vErrNone;
}

vErr Link::setLinkSpecifier(const linkSpec &spec) {
    std::lock_guard guard(state->settingsMutex);
    // A running link keeps its specifier and reports vErrBusy, while setConfig answers the same
    // case with vErrMode.
    if (runs(state->linkId)) {
        return vErrBusy;
    }
    state->specifier = spec;
    return vErrNone;
}

vErr Link::getConfig(vEtherConfig *config) const {
    if (config == nullptr) {
        return vErrParam;
    }
    *config = configOf(*state);
    return vErrNone;
}

vErr Link::setConfig(vEtherConfig config) {
    std::lock_guard guard(state->settingsMutex);
    if (runs(state->linkId)) {
        return vErrMode;
    }
    state->config = config;
    return vErrNone;
}

bool Link::isConnected() const {
    return runs(state->linkId);
}

linkStatus Link::getStatus() const {
    const int32_t id = state->linkId;
    // Without an id the status reads as linkStatusError and the engine is not asked.
    return id == 0 ? linkStatusError : vLink_GetStatus(id);
}

int32_t Link::getLinkId() const {
    return state->linkId;
}

vErr Link::disconnect() {
    releaseEngineLink(*state);
    return vErrNone;
}

vErr Link::reset() {
    const int32_t id = state->linkId;
    // Reset does nothing when there is no link and reports vErrNone either way.
    if (id != 0) {
        vLink_Reset(id);
    }
    return vErrNone;
}

} // namespace Veltrona::Quillmark
