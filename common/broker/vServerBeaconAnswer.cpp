#include "broker/vServerBeaconAnswer.h"

#include "broker/vServerRecord.h"
#include "discovery/vBeacon.h"
#include "support/vLoopbackAddress.h"

#include <quillmark/vLinkSpec.h>
#include <quillmark/vTime.h>

#include <cstring>
#include <string>

namespace {

linkSpec discoveryAnswer(const vServer_ZeroMQ &broker) {
    linkSpec spec{};
    spec.type = linkTypeVEther;
    spec.serial_num = broker.serialNumber;
    spec.model = broker.model;
    spec.ip_address = broker.localOnly ? kLoopbackAddress : broker.beaconHostAddress;
    spec.port = broker.clientPort;
    return spec;
}

bool isSearch(zframe_t *payload) {
    return payload != nullptr && zframe_size(payload) >= kDiscoveryRequestSize &&
           std::memcmp(zframe_data(payload), kDiscoveryRequest, kDiscoveryRequestSize) == 0;
}

} // namespace

void BeaconAnswer::takeMessage() {
    char *sender = zstr_recv(broker_.beacon);
    zframe_t *payload = sender != nullptr ? zframe_recv(broker_.beacon) : nullptr;
    // Until the owner has learnt the device's model there is nothing worth announcing. A broker
    // for this host alone passes over other hosts' searches, which leave its answers to this
    // host's searches as they were.
    if (broker_.model != 0 && isSearch(payload) && !answering_ &&
        (!broker_.localOnly || dottedAddress(broker_.beaconHostAddress) == sender)) {
        const linkSpec answer = discoveryAnswer(broker_);
        zsock_send(broker_.beacon, "sbi", "PUBLISH", &answer, sizeof answer, kBeaconIntervalMs);
        answeredAt_ = vTime_GetMSTicks();
        answering_ = true;
    }
    zframe_destroy(&payload);
    zstr_free(&sender);
}

void BeaconAnswer::quietenWhenDue() {
    if (answering_ && vTime_GetMSTicks() - answeredAt_ > kBeaconAnswerPeriodMs) {
        zstr_sendx(broker_.beacon, "SILENCE", nullptr);
        answering_ = false;
    }
}
