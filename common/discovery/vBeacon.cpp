/*
 * Creates and closes czmq beacon actors, readying czmq first. openBeacon configures a beacon on
 * the current process-wide interface. When that setting is loopback and czmq cannot list it,
 * czmq's default interface is used just while the beacon is configured.
 */
#include "discovery/vBeacon.h"

#include <cstring>
#include <mutex>

namespace {

constexpr const char *kLoopbackInterface = "127.0.0.1";
// czmq's own choice: the first interface that can broadcast.
constexpr const char *kDefaultInterface = "";

// True when czmq's interface list, which its beacons choose from, holds this address.
bool listedInterface(const char *address) {
    ziflist_t *interfaces = ziflist_new();
    bool listed = false;
    for (const char *name = ziflist_first(interfaces); name != nullptr && !listed;
         name = ziflist_next(interfaces)) {
        // Stops at the first interface whose address text equals the one asked for.
        listed = std::strcmp(ziflist_address(interfaces), address) == 0;
    }
    ziflist_destroy(&interfaces);
    return listed;
}

zactor_t *configuredBeacon(uint16_t port, std::string *hostAddress) {
    zactor_t *beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) {
        return nullptr;
    }
    zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(port));
    char *host = zstr_recv(beacon);
    // czmq answers CONFIGURE with the host address, or an empty text when it found no interface to
    // use.
    const bool usable = host != nullptr && host[0] != '\0';
    if (usable) {
        *hostAddress = host;
    }
    zstr_free(&host);
    if (!usable) {
        // zactor_destroy nulls beacon, so a failed configuration returns null.
        zactor_destroy(&beacon);
    }
    return beacon;
}

} // namespace

void prepareCzmq() {
    static std::once_flag once;
    std::call_once(once, [] {
        zsys_handler_set(nullptr);
        // czmq would log to standard output, which belongs to the program's results.
        zsys_set_logstream(nullptr);
    });
}

zactor_t *openBeacon(uint16_t port, std::string *hostAddress) {
    prepareCzmq();
    if (std::strcmp(zsys_interface(), kLoopbackInterface) != 0 ||
        listedInterface(kLoopbackInterface)) {
        return configuredBeacon(port, hostAddress);
    }
    zsys_set_interface(kDefaultInterface);
    zactor_t *beacon = configuredBeacon(port, hostAddress);
    // Puts the loopback setting back, so the caller's interface stays as it set it.
    zsys_set_interface(kLoopbackInterface);
    return beacon;
}

void closeBeacon(zactor_t **beacon) {
    if (*beacon == nullptr) {
        return;
    }
    // Stops publishing and listening before the actor is destroyed.
    zstr_sendx(*beacon, "SILENCE", nullptr);
    zstr_sendx(*beacon, "UNSUBSCRIBE", nullptr);
    zactor_destroy(beacon);
}
