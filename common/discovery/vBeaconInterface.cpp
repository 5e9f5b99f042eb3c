// The network interface czmq's beacons use is one process-wide setting, read when a beacon is
// made. Every user that makes a beacon (discovery and the sharing broker) sets it and makes its
// beacon while holding this one lock, so that no beacon is made on another user's interface.

#include "discovery/vBeacon.h"
#include "discovery/vDiscoveryReport.h"
#include "support/vIPv4Text.h"

#include <cstring>
#include <mutex>

namespace {

constexpr size_t kBackupCapacity = 100;

struct BeaconInterface {
    std::recursive_mutex lock;
    char backup[kBackupCapacity + 1] = {};
};

// Never destroyed, so that a beacon user still running while the process exits finds it alive.
BeaconInterface &beaconInterface() {
    static auto *instance = new BeaconInterface;
    return *instance;
}

bool isValidInterfaceText(const char *text) {
    uint32_t address = 0;
    return text != nullptr &&
           (text[0] == '\0' || std::strcmp(text, "*") == 0 || parseDottedIPv4(text, &address));
}

void saveBackup() {
    char *backup = beaconInterface().backup;
    std::strncpy(backup, zsys_interface(), kBackupCapacity);
    backup[kBackupCapacity] = '\0';
}

} // namespace

bool zBeaconInterface_setAndLock(const char *interfaceText) {
    if (!isValidInterfaceText(interfaceText)) {
        return false;
    }
    prepareCzmq();
    beaconInterface().lock.lock();
    zsys_set_interface(interfaceText);
    return true;
}

void zBeaconInterface_unlock(void) {
    beaconInterface().lock.unlock();
}

bool zBeaconInterface_backupSetAndLock(const char *interfaceText) {
    if (!isValidInterfaceText(interfaceText)) {
        return false;
    }
    prepareCzmq();
    beaconInterface().lock.lock();
    saveBackup();
    zsys_set_interface(interfaceText);
    return true;
}

void zBeaconInterface_restoreAndUnlock(void) {
    zsys_set_interface(beaconInterface().backup);
    beaconInterface().lock.unlock();
}

const char *zBeaconInterface_get(void) {
    return zsys_interface();
}

const char *zBeaconInterface_getAndLock(void) {
    beaconInterface().lock.lock();
    return zsys_interface();
}

const char *zBeaconInterface_getBackup(void) {
    return beaconInterface().backup;
}

const char *zBeaconInterface_getBackupAndLock(void) {
    beaconInterface().lock.lock();
    return beaconInterface().backup;
}
