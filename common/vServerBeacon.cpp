#include "vServerBeacon.h"

#include "vServerRecord.h"

// Beacons come with discovery's interface lock; until then a broker serves this host alone.
std::string vServer_ConfigureInterface(vServer_ZeroMQ &broker) {
    broker.localOnly = 1;
    broker.beaconHostAddress = loopbackInterface();
    return dottedAddress(loopbackInterface());
}

bool vServer_CreateBeacon(vServer_ZeroMQ &, const std::string &) {
    return true;
}
