#include "broker/vServerBeacon.h"

#include "broker/vServerRecord.h"
#include "discovery/vBeacon.h"
#include "support/vIPv4Text.h"
#include "support/vLoopbackAddress.h"

#include <quillmark/vDiscovery.h>

namespace {

// How many of the host's interfaces are looked at.
constexpr size_t kMostInterfaces = 50;

} // namespace

std::string vServer_ConfigureInterface(vServer_ZeroMQ &broker) {
    uint32_t interfaces[kMostInterfaces];
    const size_t count = vDiscovery_GetIPv4Interfaces(interfaces, kMostInterfaces);
    if (broker.localOnly) {
        // Such a broker listens on the loopback address, whatever it was asked to serve.
        broker.interfaceAddress = kLoopbackAddress;
    }
    if (broker.localOnly || count == 0) {
        broker.beaconHostAddress = kLoopbackAddress;
        return dottedAddress(kLoopbackAddress);
    }
    if (broker.interfaceAddress == 0 || broker.interfaceAddress == kLoopbackAddress) {
        broker.interfaceAddress = interfaces[0];
    }
    return dottedAddress(broker.interfaceAddress);
}

bool vServer_CreateBeacon(vServer_ZeroMQ &broker, const std::string &interfaceText) {
    if (!zBeaconInterface_setAndLock(interfaceText.c_str())) {
        return false;
    }
    // The beacon reads the interface setting when it is configured, which openBeacon does, so
    // the lock is held until then.
    std::string host;
    broker.beacon = openBeacon(kBeaconPort, &host);
    zBeaconInterface_unlock();
    if (broker.beacon == nullptr || !parseDottedIPv4(host.c_str(), &broker.beaconHostAddress)) {
        return false;
    }
    zsock_send(broker.beacon, "sb", "SUBSCRIBE", kDiscoveryRequest, kDiscoveryRequestSize);
    zsock_set_rcvtimeo(broker.beacon, kBeaconReceiveWaitMs);
    return true;
}
