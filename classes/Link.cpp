#include "LinkState.h"

#include <quillmark/vLink.h>

namespace Veltrona::Quillmark {

namespace {

constexpr const char *kDefaultName = "Link";

bool runs(int32_t linkId) {
    return linkId != 0 && vLink_GetStatus(linkId) == linkStatusRunning;
}

} // namespace

Link::State::State(const char *name)
    : name(std::string(name != nullptr ? name : "").substr(0, kLinkNameMax)) {}

Link::State::~State() {
    stopStreaming(*this);
    int32_t id = linkId.exchange(0);
    if (id != 0) {
        vLink_Destroy(&id);
    }
    vLogger_Destroy(&packetLogger);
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
    if (!state->specifier) {
        return vErrNotFound;
    }
    *spec = *state->specifier;
    return vErrNone;
}

vErr Link::setLinkSpecifier(const linkSpec &spec) {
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
    *config = state->config;
    return vErrNone;
}

vErr Link::setConfig(vEtherConfig config) {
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
    return id == 0 ? linkStatusError : vLink_GetStatus(id);
}

int32_t Link::getLinkId() const {
    return state->linkId;
}

vErr Link::disconnect() {
    // The stream filter refers to this object's state, which may outlive a shared link's use.
    stopStreaming(*state);
    // The packet-log writer reads the link by its id; without the link it has nothing to write.
    vLogger_Disable(state->packetLogger);
    int32_t id = state->linkId.exchange(0);
    if (id != 0) {
        vLink_Destroy(&id);
    }
    return vErrNone;
}

vErr Link::reset() {
    const int32_t id = state->linkId;
    if (id != 0) {
        vLink_Reset(id);
    }
    return vErrNone;
}

} // namespace Veltrona::Quillmark
