// Broker discovery: a searcher publishes a request beacon, and every link-sharing broker that
// hears it publishes the linkSpec of the device it shares.

#include "discovery/vBeacon.h"
#include "discovery/vDiscoveryReport.h"
#include "platform/platform.h"
#include "support/vIPv4Text.h"
#include "support/vLoopbackAddress.h"

#include <cstring>

namespace {

// How long a search listens for answers, however many messages it hears meanwhile.
constexpr uint64_t kSearchMs = 2200;
constexpr size_t kMostInterfaces = 50;
constexpr const char *kLoopbackText = "127.0.0.1";

// The next beacon's payload; false when none came in time.
bool receiveBeacon(zactor_t *beacon, zframe_t **payload) {
    char *sender = zstr_recv(beacon);
    if (sender == nullptr) {
        return false;
    }
    zstr_free(&sender);
    *payload = zframe_recv(beacon);
    return *payload != nullptr;
}

// A beacon is a device description only when it is exactly one spec long.
bool specOf(zframe_t *payload, linkSpec *spec) {
    if (zframe_size(payload) != sizeof(linkSpec)) {
        return false;
    }
    std::memcpy(spec, zframe_data(payload), sizeof(linkSpec));
    return true;
}

// Sets the beacon interface and takes its lock; false when networkInterface has no text.
bool lockInterface(bool local, size_t interfaceCount, uint32_t networkInterface) {
    if (local || interfaceCount == 0) {
        return zBeaconInterface_backupSetAndLock(kLoopbackText);
    }
    char text[32];
    return vDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) > 0 &&
           zBeaconInterface_backupSetAndLock(text);
}

// The search's beacon on the interface the search asks for, and the address it uses. The
// interface setting is read only while the beacon is made, so the lock is given back then: the
// search itself, and the callback it runs, hold up no other beacon user.
zactor_t *openSearchBeacon(bool local, uint32_t networkInterface, uint32_t *beaconAddress) {
    uint32_t interfaces[kMostInterfaces];
    const size_t interfaceCount = vDiscovery_GetIPv4Interfaces(interfaces, kMostInterfaces);
    if (!lockInterface(local, interfaceCount, networkInterface)) {
        return nullptr;
    }
    std::string hostAddress;
    zactor_t *beacon = openBeacon(kBeaconPort, &hostAddress);
    zBeaconInterface_restoreAndUnlock();
    if (beacon != nullptr) {
        parseDottedIPv4(hostAddress.c_str(), beaconAddress);
    }
    return beacon;
}

void search(zactor_t *beacon, bool local, uint32_t beaconAddress, DiscoveryReport &report) {
    zsock_send(beacon, "sbi", "PUBLISH", kDiscoveryRequest, kDiscoveryRequestSize,
               kBeaconIntervalMs);
    zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
    zsock_set_rcvtimeo(beacon, kBeaconReceiveWaitMs);
    const uint64_t deadline = platform::monotonicMilliseconds() + kSearchMs;
    while (platform::monotonicMilliseconds() < deadline && !report.stopped()) {
        zframe_t *payload = nullptr;
        if (!receiveBeacon(beacon, &payload)) {
            continue;
        }
        linkSpec spec{};
        const bool isSpec = specOf(payload, &spec);
        zframe_destroy(&payload);
        // In local mode only brokers of this host count.
        if (isSpec &&
            (!local || spec.ip_address == kLoopbackAddress || spec.ip_address == beaconAddress)) {
            report.offerOnce(spec);
        }
    }
}

} // namespace

uint8_t vDiscovery_Enumerate_vEtherModules(vDiscoveryCallback callback, void *reference,
                                           uint32_t networkInterface) {
    const bool local = networkInterface == 0 || networkInterface == kLoopbackAddress;
    uint32_t beaconAddress = 0;
    zactor_t *beacon = openSearchBeacon(local, networkInterface, &beaconAddress);
    if (beacon == nullptr) {
        return 0;
    }
    DiscoveryReport report(callback, reference);
    search(beacon, local, beaconAddress, report);
    closeBeacon(&beacon);
    return report.count();
}
