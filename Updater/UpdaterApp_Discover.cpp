// -D: the devices this workstation reaches, or the modules on the bus behind one router.
#include "DeviceQueries.h"
#include "Messages.h"
#include "UpdaterApp.h"

#include <quillmark/I2CClass.h>
#include <quillmark/Link.h>
#include <quillmark/Module.h>
#include <quillmark/SystemClass.h>
#include <quillmark/vDefs.h>
#include <quillmark/vDiscovery.h>
#include <quillmark/vVersion.h>

#include <cstring>
#include <memory>
#include <vector>

using Veltrona::Quillmark::I2CClass;
using Veltrona::Quillmark::kLoopbackInterface;
using Veltrona::Quillmark::Module;
using Veltrona::Quillmark::SystemClass;
using Veltrona::Quillmark::vEtherConfig;

namespace {

// Devices answer at this address until they tell their own.
constexpr uint8_t kFirstModuleAddress = 2;
constexpr uint8_t kAnyModel = 0;
// The bus scan probes even addresses from kFirstModuleAddress up to this one: 2, 4, ..., 252,
// which is 126 addresses.
constexpr uint16_t kLastBusAddress = 252;
constexpr uint8_t kBusSpeed = 3;

// Filled by matchRouter. The type stays linkTypeInvalid when no link carries the serial, and that
// is what the lookup returns.
struct RouterSearch {
    uint32_t serial;
    linkType type = linkTypeInvalid;
};

// Enumeration callback: returns true for a link with another serial, and false once the router's
// link is recorded and *found is set.
bool matchRouter(const linkSpec *spec, bool *found, void *reference) {
    auto *search = static_cast<RouterSearch *>(reference);
    if (spec->serial_num != search->serial) {
        return true;
    }
    debugPrint(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serial_num,
               static_cast<int>(spec->type));
    search->type = spec->type;
    *found = true;
    return false;
}

// The transport over which the router is known: USB first, then TCP/IP.
linkType findRouterTransport(uint32_t routerSerial) {
    RouterSearch search{routerSerial};
    for (linkType type : {linkTypeUSB, linkTypeTCPIP}) {
        // TCP/IP is searched only when the USB enumeration does not return a positive count.
        if (vDiscovery_EnumerateModules(type, matchRouter, &search, kLoopbackInterface) > 0) {
            break;
        }
    }
    return search.type;
}

const char *transportName(int32_t transport) {
    switch (transport) {
    case linkTypeUSB:
        return "USB";
    case linkTypeTCPIP:
        return "TCPIP";
    default:
        return "Unknown";
    }
}

// Queries one module found on the router's bus; false when it does not answer.
bool queryBusModule(Module &module, const linkSpec &routerSpec, uint8_t routerAddress,
                    uint16_t busAddress, DeviceRecord &record) {
    // The serial is read first; without it the module is left out of the list entirely.
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    if (system.getSerialNumber(&serial) != vErrNone) {
        return false;
    }
    debugPrint(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
    // Starting from the router's spec keeps its transport fields, such as the TCP/IP address. The
    // identity fields are then replaced with this module's.
    record.spec = routerSpec; // the transport part
    record.spec.serial_num = serial;
    record.spec.router = routerAddress;
    record.spec.router_serial = routerSpec.serial_num;
    // Module and model are cleared so that, if the queries below fail, the record shows 0 rather
    // than the router's values.
    record.spec.module = 0;
    record.spec.model = 0;
    record.busAddress = busAddress;
    record.build = UpdaterApp::getBuildNumber(module);
    // A failed version query is kept as the record's error unless getModel then fails too, in
    // which case its error replaces it. The module is listed either way.
    record.error = UpdaterApp::getVersionInfo(module, record);
    uint8_t model = 0;
    if (vErr result = system.getModel(&model); result == vErrNone) {
        record.spec.model = model;
        record.modelName = vDefs_GetModelName(model);
    } else {
        record.error = result;
    }
    return true;
}

// Connects to a device the search found and asks for its build and version.
void queryDevice(Module &module, DeviceRecord &record) {
    record.error = module.connectFromSpec(record.spec);
    if (record.error == vErrNone) {
        record.build = UpdaterApp::getBuildNumber(module);
        record.error = UpdaterApp::getVersionInfo(module, record);
    }
    // Disconnect runs even when the connect failed.
    module.disconnect();
}

struct FoundDevices {
    DeviceQueries &queries;
    UpdaterDisplayInterface *display;
};

// Starts the query of each device as the search finds it, with a module configured here, on
// the searching thread, where the display may be used.
bool queryFoundDevice(const linkSpec *spec, bool *found, void *reference) {
    auto &devices = *static_cast<FoundDevices *>(reference);
    DeviceRecord record;
    record.spec = *spec;
    record.modelName = vDefs_GetModelName(spec->model);
    auto module = std::make_unique<Module>(kFirstModuleAddress, kAnyModel);
    if (UpdaterApp::applyUpdaterConfig(*module, devices.display) != vErrNone) {
        // A module whose configuration failed is handed to the queries as null.
        module.reset();
    }
    devices.queries.add(record, std::move(module));
    *found = true;
    // Returns true for every link so the enumeration goes on to each device.
    return true;
}

struct SpecRelease {
    // Deleter for the spec that vDiscovery_FindModule returns, so the spec is destroyed on every
    // return path of DiscoverNetworkDevices.
    void operator()(linkSpec *spec) const { vLinkSpec_Destroy(&spec); }
};

} // namespace

vErr UpdaterApp::applyUpdaterConfig(Module &module, UpdaterDisplayInterface *display) {
    vEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 1;
    config.port = 0;
    config.networkInterface = kLoopbackInterface;
    // The failure is shown here but also returned, so each caller decides whether to go on.
    vErr result = module.setConfig(config);
    if (result != vErrNone) {
        displayMessage(display, 1, "Failed to SET network configuration");
    }
    return result;
}

// The module's own build query, which takes its reply from that module alone: on a router's bus
// another module's late answer to the same query may still be on its way.
uint32_t UpdaterApp::getBuildNumber(Module &module) {
    uint32_t build = 0;
    // A failed query gives 0, the same as a module that reports build 0.
    return module.getBuild(&build) == vErrNone ? build : 0;
}

vErr UpdaterApp::getVersionInfo(Module &module, DeviceRecord &record) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    // Queried in the order version, module address, router address, and the first failure returns
    // at once. Fields already set stay set, and later ones keep their earlier values. For example,
    // a failed getModule leaves the version filled in but the spec's module and router untouched.
    if (vErr result = system.getVersion(&version); result != vErrNone) {
        return result;
    }
    record.major = vVersion_ParseMajor(version);
    record.minor = vVersion_ParseMinor(version);
    record.patch = vVersion_ParsePatch(version);
    uint8_t address = 0;
    if (vErr result = system.getModule(&address); result != vErrNone) {
        return result;
    }
    record.spec.module = address;
    if (vErr result = system.getRouter(&address); result != vErrNone) {
        return result;
    }
    record.spec.router = address;
    return vErrNone;
}

DeviceList UpdaterApp::DiscoverDevices(int32_t transport) {
    // Transport 0 searches USB and then TCP/IP; any other value searches only that one.
    std::vector<linkType> transports{linkTypeUSB, linkTypeTCPIP};
    if (transport != 0) {
        transports = {static_cast<linkType>(transport)};
    }
    // queryDevice is the work done for each device that queryFoundDevice adds; finish returns the
    // gathered records.
    DeviceQueries queries(queryDevice);
    FoundDevices found{queries, display_};
    for (linkType type : transports) {
        vDiscovery_EnumerateModules(type, queryFoundDevice, &found, kLoopbackInterface);
    }
    return queries.finish();
}

DeviceList UpdaterApp::DiscoverNetworkDevices(uint32_t routerSerial, int32_t transport) {
    DeviceList list;
    linkType type = static_cast<linkType>(transport);
    // When the transport converts to linkTypeInvalid, the transport the router is known over is
    // looked up first.
    if (type == linkTypeInvalid) {
        type = findRouterTransport(routerSerial);
    }
    std::unique_ptr<linkSpec, SpecRelease> routerSpec(
        vDiscovery_FindModule(type, routerSerial, kLoopbackInterface));
    if (!routerSpec) {
        return list;
    }
    debugPrint(DEBUG_Updater, "Found Link Module");
    Module router(kFirstModuleAddress, kAnyModel);
    if (applyUpdaterConfig(router, display_) != vErrNone) {
        return list;
    }
    if (vErr result = router.connectFromSpec(*routerSpec); result != vErrNone) {
        displayMessage(display_, 1, "Error %d on connectFromSpec", static_cast<int>(result));
        return list;
    }
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    // The router is asked to route to this program before the bus is scanned, and routeToMe(0)
    // after the scan undoes it. On failure there is nothing to undo, so only the disconnect runs.
    if (vErr result = routerSystem.routeToMe(1); result != vErrNone) {
        displayMessage(display_, 1, "Error %d on route to me", static_cast<int>(result));
        router.disconnect();
        return list;
    }
    I2CClass bus;
    bus.init(&router, 0);
    bus.setSpeed(kBusSpeed);
    // A two-byte write of zeros is the probe. An address where it fails is skipped without a
    // connect attempt.
    const uint8_t probe[2] = {0, 0};
    // Each probed address that takes the write gets one connect attempt through the router; the
    // router's own address is never probed.
    for (uint16_t address = kFirstModuleAddress; address <= kLastBusAddress; address += 2) {
        if (address == router.getModuleAddress()) {
            continue;
        }
        debugPrint(DEBUG_Updater, "Searching Address 0x%02x\n", address);
        if (bus.write(static_cast<uint8_t>(address), sizeof probe, probe) != vErrNone) {
            continue;
        }
        debugPrint(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
        Module module(static_cast<uint8_t>(address), false, kAnyModel);
        applyUpdaterConfig(module, display_);
        if (module.connectThroughLinkModule(router) != vErrNone) {
            continue;
        }
        DeviceRecord record;
        if (queryBusModule(module, *routerSpec, router.getModuleAddress(), address, record)) {
            list.push_back(record);
        }
        // Each module is disconnected before the next address is probed.
        module.disconnect();
    }
    routerSystem.routeToMe(0);
    router.disconnect();
    return list;
}

void UpdaterApp::printDevices(UpdaterDisplayInterface *display, const DeviceList &list,
                              int32_t transport) {
    displayMessage(display, 0, "Discovered Devices: (%s)", transportName(transport));
    if (list.empty()) {
        displayMessage(display, 0, "    No devices found.");
        return;
    }
    // The header follows the transport argument, but each row follows its record's own link type,
    // so a TCP/IP record prints its IP address whatever the header.
    if (transport == linkTypeUSB) {
        displayMessage(display, 0,
                       "    Device    Module   Router  Model          Firmware Version (Build)");
    } else {
        displayMessage(display, 0,
                       "    Device    Module   Router  Model          Firmware Version (Build)   "
                       "[IP address]");
    }
    for (const DeviceRecord &record : list) {
        const linkSpec &spec = record.spec;
        const char *model = vDefs_GetModelName(spec.model);
        if (spec.type == linkTypeTCPIP) {
            uint8_t octets[4];
            // The address is printed byte by byte in the order it is stored in memory.
            std::memcpy(octets, &spec.ip_address, sizeof octets);
            displayMessage(display, 0,
                           "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u) [%d.%d.%d.%d]",
                           spec.serial_num, spec.module, spec.router, model, record.major,
                           record.minor, static_cast<int>(record.patch), record.build, octets[0],
                           octets[1], octets[2], octets[3]);
        } else if (record.error != vErrNone) {
            // Only records that are not TCP/IP reach this error row; a TCP/IP record prints its
            // fields even when its query failed.
            displayMessage(display, 0,
                           "    %08X  [Error (%d): Is someone else connected to this device?]",
                           spec.serial_num, static_cast<int>(record.error));
        } else {
            displayMessage(display, 0, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u)",
                           spec.serial_num, spec.module, spec.router, model, record.major,
                           record.minor, static_cast<int>(record.patch), record.build);
        }
    }
}

bool UpdaterApp::discover(uint32_t routerSerial, int32_t transport) {
    // With a router serial, the transport is passed on unchanged, so the router lookup decides
    // what transport 0 means.
    if (routerSerial != 0) {
        displayMessage(display_, 0, "Searching for Quillmark Network devices connected to %08X",
                       routerSerial);
        printDevices(display_, DiscoverNetworkDevices(routerSerial, transport), transport);
        // Always true: a router that cannot be reached prints as no devices found.
        return true;
    }
    displayMessage(display_, 0, "Searching for Quillmark devices");
    // Here transport 0 searches USB only, and the list is headed USB.
    int32_t searched = transport == 0 ? linkTypeUSB : transport;
    printDevices(display_, DiscoverDevices(searched), searched);
    return true;
}
