#include "LinkState.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>
#include <quillmark/vTime.h>

namespace Veltrona::Quillmark {

namespace {

// How long and how often connecting looks at a new link's status.
constexpr int kStatusPolls = 200;
constexpr uint32_t kStatusPollMs = 10;

// The engine link the specifier describes, or a further use of `heldId`; 0 on failure.
// *result is set when the specifier cannot be used at all.
int32_t openEngineLink(const linkSpec &spec, vEtherConfig &config, int32_t heldId, vErr *result) {
    switch (spec.type) {
    case linkTypeUSB:
        if (config.enabled && spec.usb_instance != 0) {
            // A broker shares a device by its serial number alone.
            *result = vErrConfiguration;
            return 0;
        }
        if (config.enabled) {
            return vLink_CreateServer(spec.serial_num, &config.port, &config.networkInterface,
                                      config.localOnly);
        }
        return vLink_CreateUSBInstance(spec.serial_num, spec.usb_instance);
    case linkTypeTCPIP:
        return vLink_CreateTCPIP(spec.ip_address, spec.port);
    case linkTypeSerial:
        return vLink_CreateSerial(spec.serial_num, spec.serial_port, spec.baud_rate);
    case linkTypeVEther:
        if (!config.enabled) {
            *result = vErrConfiguration;
            return 0;
        }
        return vLink_CreateClient(spec.ip_address, spec.port, heldId);
    default:
        *result = vErrMode;
        return 0;
    }
}

// What a link's status means to a caller that waits for it to run; vErrNotReady while it may
// still get there.
vErr statusResult(linkStatus status) {
    switch (status) {
    case linkStatusRunning:
        return vErrNone;
    case linkStatusStopping:
        return vErrBusy;
    case linkStatusInvalid:
    case linkStatusIOError:
    case linkStatusError:
        return vErrConnection;
    case linkStatusDuplicate:
        return vErrDuplicate;
    default:
        return status > linkStatusError ? vErrDuplicate : vErrNotReady;
    }
}

vErr awaitRunning(int32_t id) {
    vErr result = statusResult(vLink_GetStatus(id));
    for (int poll = 0; result == vErrNotReady && poll < kStatusPolls; ++poll) {
        vTime_MSSleep(kStatusPollMs);
        result = vLink_GetStatus(id) == linkStatusRunning ? vErrNone : vErrNotReady;
    }
    return result == vErrNotReady ? vErrConnection : result;
}

// A device this user may not open, or a way of opening not available yet, must not look like a
// device that is absent; every other failure to open is a failed connection.
vErr whyNotOpened() {
    const vErr why = vLink_GetCreateError();
    return why == vErrPermission || why == vErrUnimplemented ? why : vErrConnection;
}

uint8_t isAddressAnswer(const vPacket *packet, const void *) {
    return packet->dataSize == 0;
}

// Opening a shared USB link told the configuration the broker's port and interface.
void keepBrokerEndpoint(Link::State &state, const linkSpec &spec, const vEtherConfig &used) {
    if (spec.type != linkTypeUSB || !used.enabled) {
        return;
    }
    std::lock_guard guard(state.settingsMutex);
    state.config.port = used.port;
    state.config.networkInterface = used.networkInterface;
}

// Opens the link for the stored specifier, adding a use of heldId where the transport allows.
vErr connectFromSpecifier(Link::State &state, int32_t heldId) {
    const std::optional<linkSpec> spec = specifierOf(state);
    if (!spec) {
        return vErrConfiguration;
    }
    vEtherConfig config = configOf(state);
    vErr result = vErrConnection;
    const int32_t id = openEngineLink(*spec, config, heldId, &result);
    keepBrokerEndpoint(state, *spec, config);
    if (id == 0) {
        return result != vErrConnection ? result : whyNotOpened();
    }
    int32_t expected = 0;
    if (!state.linkId.compare_exchange_strong(expected, id)) {
        // Another thread connected this object meanwhile; keep its link.
        int32_t surplus = id;
        vLink_Destroy(&surplus);
        return vErrConnection;
    }
    const vErr running = awaitRunning(id);
    if (running != vErrNone) {
        // A link that never ran is of no use to anyone; a later attempt starts afresh.
        releaseEngineLink(state);
    }
    return running;
}

} // namespace

vErr Link::connect() {
    if (state->linkId != 0) {
        return vErrConnection;
    }
    return connectFromSpecifier(*state, 0);
}

vErr Link::connectThroughLinkModule(const Link &other) {
    const int32_t otherId = other.state->linkId;
    if (otherId == 0) {
        return vErrInitialization;
    }
    if (state->linkId != 0) {
        return vErrConnection;
    }
    return connectFromSpecifier(*state, otherId);
}

vErr Link::getModuleAddress(uint8_t *address) {
    if (address == nullptr) {
        return vErrParam;
    }
    *address = 0;
    const int32_t id = state->linkId;
    if (!isConnected()) {
        return vErrNotReady;
    }
    vPacket *query = vPacket_CreateWithData(cmdSYNC, 0, reinterpret_cast<const uint8_t *>(""));
    if (query == nullptr) {
        return vErrResource;
    }
    vErr queued = vLink_PutPacket(id, query);
    vPacket_Destroy(&query);
    if (queued != vErrNone) {
        return vErrNotReady;
    }
    vPacket *answer = vLink_AwaitFirst(id, isAddressAnswer, nullptr, kReplyWaitMs);
    if (answer == nullptr) {
        return vErrNotReady;
    }
    *address = answer->address;
    vPacket_Destroy(&answer);
    return vErrNone;
}

} // namespace Veltrona::Quillmark
