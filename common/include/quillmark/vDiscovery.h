#pragma once
#include <quillmark/vExport.h>
#include <quillmark/vLinkSpec.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Finding devices: over USB (the family's vendor id on the bus), over the local networks (a
// multicast probe answered by the devices) and through link-sharing brokers (UDP beacons). Each
// search hands every linkSpec it finds to a callback; the record lives only during the call.
//
// The callback sets *found when it takes the record (the search counts it) and returns false to
// stop the search.
typedef bool (*vDiscoveryCallback)(const linkSpec *spec, bool *found, void *reference);

// Searches one transport (linkTypeUSB, linkTypeTCPIP or linkTypeVEther); answers the number of
// specs the callback took, 0 for any other transport. networkInterface (IPv4, network byte
// order) only steers the beacon search: 0 or 127.0.0.1 searches this host alone.
V_API uint8_t vDiscovery_EnumerateModules(linkType type, vDiscoveryCallback callback,
                                          void *reference, uint32_t networkInterface);
V_API uint8_t vDiscovery_Enumerate_vEtherModules(vDiscoveryCallback callback, void *reference,
                                                 uint32_t networkInterface);
// A new spec of the device with this serial number, or null; release it with vLinkSpec_Destroy.
V_API linkSpec *vDiscovery_FindModule(linkType type, uint32_t serialNumber,
                                      uint32_t networkInterface);
// A new spec of the first device found whose serial number is not 0, or null.
V_API linkSpec *vDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// The host's IPv4 interface addresses (network byte order), at most `capacity`; answers the
// number written, 0 when `addresses` is null.
V_API size_t vDiscovery_GetIPv4Interfaces(uint32_t *addresses, size_t capacity);
// Writes the dotted text of `address` into `buffer` (zero-filled first); answers its length, 0
// when `size` is 21 or less or the address cannot be converted.
V_API size_t vDiscovery_ConvertIPv4Interface(uint32_t address, char *buffer, size_t size);

// The process-wide network interface that new beacons use, behind one lock: every creation of a
// beacon in the process (searches and brokers) happens while holding it. A valid interface text
// is a dotted IPv4 address, "" or "*"; an invalid one answers false and takes no lock.
V_API bool zBeaconInterface_setAndLock(const char *interfaceText);
V_API void zBeaconInterface_unlock(void);
// As setAndLock, after saving the current interface text as the backup.
V_API bool zBeaconInterface_backupSetAndLock(const char *interfaceText);
// Puts the backup text back as the interface, then releases the lock.
V_API void zBeaconInterface_restoreAndUnlock(void);
V_API const char *zBeaconInterface_get(void);
V_API const char *zBeaconInterface_getAndLock(void);
V_API const char *zBeaconInterface_getBackup(void);
V_API const char *zBeaconInterface_getBackupAndLock(void);
