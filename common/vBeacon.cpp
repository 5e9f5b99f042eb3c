/*
 * Opens and closes czmq UDP beacon actors on a port. czmq's own signal handling and log stream are
 * switched off once per process before the first beacon. A beacon is kept only if it reports a
 * host address, and a process pinned to loopback gets one retry on czmq's default interface.
 */
#include "vBeacon.h"

#include <cstring>
#include <mutex>

namespace {

constexpr const char *kLoopbackInterface = "127.0.0.1";
// czmq's own choice: the first interface that can broadcast.
constexpr const char *kDefaultInterface = "";

// Returns a configured beacon and fills *hostAddress, or returns null and leaves *hostAddress
// untouched.
zactor_t *configuredBeacon(uint16_t port, std::string *hostAddress) {
    zactor_t *beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) {
        return nullptr;
    }
    zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(port));
    char *host = zstr_recv(beacon);
    // An empty reply to CONFIGURE means no interface was usable.
    const bool usable = host != nullptr && host[0] != '\0';
    if (usable) {
        *hostAddress = host;
    }
    zstr_free(&host);
    if (!usable) {
        zactor_destroy(&beacon);
    }
    return beacon;
}

} // namespace

void prepareCzmq() {
    static std::once_flag once;
    std::call_once(once, [] {
        zsys_handler_set(nullptr);
        // czmq logs its own troubles on standard output, where the program's results go.
        zsys_set_logstream(nullptr);
    });
}

zactor_t *openBeacon(uint16_t port, std::string *hostAddress) {
    prepareCzmq();
    zactor_t *beacon = configuredBeacon(port, hostAddress);
    // The loopback setting is restored after the retry, whatever its result, so later sockets
    // still use loopback.
    if (beacon == nullptr && std::strcmp(zsys_interface(), kLoopbackInterface) == 0) {
        zsys_set_interface(kDefaultInterface);
        beacon = configuredBeacon(port, hostAddress);
        zsys_set_interface(kLoopbackInterface);
    }
    return beacon;
}

void closeBeacon(zactor_t **beacon) {
    if (*beacon == nullptr) {
        return;
    }
    // zactor_destroy nulls *beacon, so a second close returns at once.
    zstr_sendx(*beacon, "SILENCE", nullptr);
    zstr_sendx(*beacon, "UNSUBSCRIBE", nullptr);
    zactor_destroy(beacon);
}
