#include "AttributeFile.h"
#include "DeviceLock.h"
#include "Messages.h"
#include "UpdaterApp.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"

#include <quillmark/Link.h>
#include <quillmark/Module.h>
#include <quillmark/SystemClass.h>
#include <quillmark/vErr.h>
#include <quillmark/vTime.h>
#include <quillmark/vVersion.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

using Veltrona::Quillmark::Module;
using Veltrona::Quillmark::SystemClass;

namespace {

// After the loader starts, the device may come back on a new link; it is looked for this long.
constexpr uint32_t kLoaderReturnMs = 15000;
// After its reboot a device copies its new firmware into place, boots it and brings its USB or
// network interface up again: more than the loader's own link restart above, so twice that
// before the device counts as lost.
constexpr uint32_t kRebootReturnMs = 30000;
// A device that is away is looked for this often: a look at an absent device costs one bus
// enumeration, and a link opens at once, so the device is found the moment it is back.
constexpr uint32_t kReturnPollMs = 10;
// The activity spinner turns at this pace however often the device is looked for.
constexpr uint32_t kSpinnerStepMs = 250;

bool failure(vErr error) {
    debugPrint(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", error);
    return false;
}

// The protocol tells what went wrong only on the debug stream; the user still learns that the
// device did not get its firmware.
bool transferFailure(UpdaterDisplayInterface *display, uint32_t serial, vErr error) {
    displayMessage(display, 1, "Firmware transfer to device %08X failed [%d, %s]", serial, error,
                   vError_GetErrorText(error));
    return failure(error);
}

// The whole text as an unsigned decimal number, or 0.
uint32_t decimalOrZero(const std::string &text) {
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty() ? value : 0;
}

// The device's own store directory, made when it has none yet, so its history is kept beside
// its builds (never in a ".settings" of the working directory).
std::optional<StoreItem> deviceDirectory(UpdaterDisplayInterface *display,
                                         const UpdaterStore &store, uint32_t serial) {
    try {
        return store.AddDevice(serial);
    } catch (const std::runtime_error &error) {
        displayMessage(display, 1, "Could not create the store directory of device %08X: %s",
                       serial, error.what());
        return std::nullopt;
    }
}

// The stored build's file; throws std::runtime_error when the device has no directory yet or
// the file is no loadable BIRD file.
BirdFile storedBird(const UpdaterStore &store, uint32_t serial, const std::string &name) {
    std::optional<StoreItem> device = store.FindDeviceDirectory(serial);
    if (!device) {
        throw std::runtime_error("No stored builds");
    }
    return device->LoadBird(name);
}

// Whether the device's directory holds the build as a loadable BIRD file.
bool holdsBuild(const StoreItem &device, uint32_t build) {
    try {
        device.LoadBird(std::to_string(build) + ".bird");
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}

// Connects over USB, and over TCP/IP when USB does not know the device.
vErr connectEitherWay(Module &module, uint32_t serial) {
    vErr result = module.connect(linkTypeUSB, serial);
    if (result == vErrNotFound) {
        result = module.connect(linkTypeTCPIP, serial);
    }
    return result;
}

// Bus address of the last module behind the router with this serial number, 0 when none.
uint8_t busAddressOf(const DeviceList &devices, uint32_t serial) {
    uint8_t address = 0;
    for (const DeviceRecord &record : devices) {
        if (record.spec.serial_num == serial) {
            address = static_cast<uint8_t>(record.busAddress);
        }
    }
    return address;
}

// A loader may restart the link just after it answered, before the link is seen to drop: a
// module that no longer answers the address query is taken as gone.
bool stillAnswers(Module &module) {
    uint8_t address = 0;
    return module.getLink()->getModuleAddress(&address) == vErrNone;
}

// A device reached directly over USB may come back under a new bus location, so it is searched
// for again; TCP/IP and routed links (whose specifier names the router) are opened again from
// their specifier.
bool reachedOverUsb(Module &module, uint32_t serial) {
    linkSpec spec{};
    return module.getLinkSpecifier(&spec) != vErrNone ||
           (spec.type == linkTypeUSB && spec.serial_num == serial);
}

vErr connectAgain(Module &module, uint32_t serial, bool overUsb) {
    module.disconnect();
    vErr result = overUsb ? module.discoverAndConnect(linkTypeUSB, serial) : module.reconnect();
    return result == vErrNone || module.isConnected() ? vErrNone : result;
}

// A loader that restarts the device's link leaves the module disconnected; find it again the
// way it was reached.
void reconnectAfterLoaderStart(Module &module, uint32_t serial) {
    if (module.isConnected() && stillAnswers(module)) {
        return;
    }
    debugPrint(DEBUG_Network, "NETWORK: Device left after the loader started; reconnecting\n");
    bool overUsb = reachedOverUsb(module, serial);
    const uint32_t start = vTime_GetMSTicks();
    while (connectAgain(module, serial, overUsb) != vErrNone &&
           vTime_GetMSTicks() - start < kLoaderReturnMs) {
        vTime_MSSleep(kReturnPollMs);
    }
}

// What a device runs, as far as it tells: its build number and its version ("1.10.0"); what
// was sent, as far as the update knows: a file given by its path names no build number (0), and
// a descriptor whose version is not three numbers names no version (empty).
struct Firmware {
    uint32_t build = 0;
    std::string version;
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The first three numbers of a descriptor's version text, as a device would tell them.
std::string versionOf(const BirdFile &bird) {
    std::string text = bird.getVersion();
    const char *at = text.data();
    const char *end = at + text.size();
    uint32_t numbers[3] = {};
    for (uint32_t &number : numbers) {
        auto [next, error] = std::from_chars(std::find_if(at, end, isDigit), end, number);
        if (error != std::errc()) {
            return {};
        }
        at = next;
    }
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
           std::to_string(numbers[2]);
}

// The build number when it is known, else the version when that is.
bool runsSent(const Firmware &running, const Firmware &sent) {
    if (sent.build != 0) {
        return running.build == sent.build;
    }
    return sent.version.empty() || running.version == sent.version;
}

// Asked as discovery asks: the build through the module-information query, which firmware of
// every age answers (older builds know no build option of the system entity).
vErr queryFirmware(Module &module, Firmware &running) {
    SystemClass system;
    uint32_t version = 0;
    char text[32] = {};
    vErr result = system.init(&module, 0);
    if (result == vErrNone && (result = module.getBuild(&running.build)) == vErrNone &&
        (result = system.getVersion(&version)) == vErrNone &&
        vVersion_ParseString(version, text, sizeof text) >= 0) {
        running.version = text;
    }
    return result;
}

// What the device runs once it is back from its reboot; nothing when it does not answer within
// the bound. It is back when it runs what it was sent, or runs anything once it has been away
// (its link gone or a query unanswered): a link that does not drop (through a router) may
// still carry the old firmware's answers for a moment.
std::optional<Firmware> firmwareAfterReboot(UpdaterDisplayInterface *display, Module &module,
                                            uint32_t serial, const Firmware &sent) {
    bool overUsb = reachedOverUsb(module, serial);
    bool away = !module.isConnected();
    std::optional<Firmware> reported;
    uint32_t start = vTime_GetMSTicks();
    uint32_t spinnerTurned = start;
    for (;;) {
        Firmware running;
        if ((module.isConnected() || connectAgain(module, serial, overUsb) == vErrNone) &&
            queryFirmware(module, running) == vErrNone) {
            reported = running;
            if (away || runsSent(running, sent)) {
                break;
            }
        } else {
            away = true;
        }
        if (vTime_GetMSTicks() - start >= kRebootReturnMs) {
            break;
        }
        if (vTime_GetMSTicks() - spinnerTurned >= kSpinnerStepMs) {
            spinnerTurned = vTime_GetMSTicks();
            display->showActivity(true, UpgradeProtocol::kVerifyingLabel);
        }
        vTime_MSSleep(kReturnPollMs);
    }
    display->showActivity(false, UpgradeProtocol::kVerifyingLabel);
    return reported;
}

} // namespace

BirdFile UpdaterApp::load_bird(const char *label, const std::string &path, uint32_t serial,
                               uint32_t build, bool download) {
    std::optional<UpdaterStore> store = OpenStore(display_, storeRoot_, "load_bird");
    if (!store) {
        return BirdFile();
    }
    if (!path.empty()) {
        displayMessage(display_, 0, "%s from Birdfile: %s", label, path.c_str());
        return BirdFile(path);
    }
    displayMessage(display_, 0, "%s firmware with build: %u", label, build);
    std::string name = std::to_string(build) + ".bird";
    try {
        return storedBird(*store, serial, name);
    } catch (const std::runtime_error &) {
        if (!download) {
            throw std::runtime_error("Error reading birdfile");
        }
    }
    displayMessage(display_, 0, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    return storedBird(*store, serial, name);
}

uint32_t UpdaterApp::chooseBuild(StoreItem *device, uint32_t serial) {
    std::string current;
    std::string fw;
    ServerCommClass server = serverClient();
    if (!server.QueryBuild(serial, current, fw, serverUrl_.c_str())) {
        reportUntrustedServer(server);
    }
    uint32_t build = decimalOrZero(current);
    if (build == 0) {
        debugPrint(DEBUG_Updater, "Error: Could not convert %s to int.\n", current.c_str());
    } else if (device == nullptr || !holdsBuild(*device, build)) {
        displayMessage(display_, 0,
                       "New firmware is available.  Updater will proceed if "
                       "valid firmware is found locally.");
        build = 0;
    }
    if (build != 0) {
        return build;
    }
    if (device != nullptr) {
        AttributeFile &attributes = device->attributes();
        if ((build = static_cast<uint32_t>(attributes.GetInt("LATEST_DOWNLOAD", 0))) != 0) {
            displayMessage(display_, 0, "Updating with the Latest Download");
            return build;
        }
        if ((build = static_cast<uint32_t>(attributes.GetInt("LATEST_TRANSFER", 0))) != 0) {
            displayMessage(display_, 0, "Updating with the Latest Transfer");
            return build;
        }
    }
    displayMessage(display_, 1, "Could not find valid build for this device.");
    return 0;
}

// Connects the module to the device behind the router; false after telling the user why.
bool UpdaterApp::connectThroughRouter(Module &module, uint32_t serial, uint32_t routerSerial,
                                      vErr &error) {
    DeviceList devices = DiscoverNetworkDevices(routerSerial, 0);
    if (devices.empty()) {
        displayMessage(display_, 1, "Unable to find modules on Network");
        return false;
    }
    uint8_t address = busAddressOf(devices, serial);
    if (address == 0) {
        displayMessage(display_, 1,
                       "Module address required for indirect firmware update, could not find "
                       "serial number [0x%08X] on network",
                       serial);
        return false;
    }
    module.setModuleAddress(address);
    Module router(0, uint8_t{0});
    if ((error = applyUpdaterConfig(router, display_)) != vErrNone) {
        return failure(error);
    }
    vErr connected = connectEitherWay(router, routerSerial);
    if (connected != vErrNone) {
        displayMessage(display_, 1, "Failed to connect to link module [%08X]", routerSerial);
        return false;
    }
    if ((error = module.connectThroughLinkModule(router)) != vErrNone) {
        displayMessage(display_, 1, "Failed to connect to module [%08X]", serial);
        return failure(error);
    }
    return true;
}

bool UpdaterApp::Update_Firmware(uint32_t serial, uint32_t build, const std::string &birdFilePath,
                                 uint32_t routerSerial, bool override) {
    if (serial == 0) {
        displayMessage(display_, 1, "Update command must specify the specific device");
        return false;
    }
    std::optional<UpdaterStore> store = OpenStore(display_, storeRoot_, "Update_Firmware");
    if (!store) {
        return false;
    }
    uint32_t start = vTime_GetMSTicks();
    std::optional<StoreItem> stored = store->FindDeviceDirectory(serial);
    if (birdFilePath.empty() && build == 0 &&
        (build = chooseBuild(stored ? &*stored : nullptr, serial)) == 0) {
        return false;
    }
    BirdFile bird;
    try {
        bird = load_bird("Updating", birdFilePath, serial, build, false);
    } catch (const std::runtime_error &) {
        displayMessage(display_, 1, "Failed to load bird file");
        return false;
    }
    if (bird.getObjects(BIRD_OBJ_FIRMWARE).empty()) {
        displayMessage(display_, 1, "%s holds no firmware image to install",
                       bird.getFilename().c_str());
        return false;
    }
    if (bird.hasOffsets()) {
        debugPrint(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!bird.setSerialNumber(serial)) {
            debugPrint(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            displayMessage(display_, 1, "Unable to write serial number %08X into the firmware",
                           serial);
            return false;
        }
        debugPrint(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }
    // Only a run that goes on to the device makes its directory: the device's lock lives there,
    // held until this run has transferred and recorded, whichever way it ends.
    std::optional<StoreItem> item = deviceDirectory(display_, *store, serial);
    if (!item) {
        return false;
    }
    std::unique_ptr<DeviceLock> lock = DeviceLock::acquire(display_, item->path(), serial);
    if (!lock) {
        return false;
    }
    Module module(0, uint8_t{0});
    vErr error = applyUpdaterConfig(module, display_);
    if (error != vErrNone) {
        return failure(error);
    }
    if (routerSerial != 0) {
        if (!connectThroughRouter(module, serial, routerSerial, error)) {
            return false;
        }
    } else if ((error = connectEitherWay(module, serial)) != vErrNone) {
        displayMessage(display_, 1, "Failed to connect to module [%08X]", serial);
        return failure(error);
    }
    if (!override && !UpdateFirmware(display_, bird, module, serial)) {
        displayMessage(display_, 1, "Birdfile failed validation");
        return false;
    }
    if ((error = transferLoaderImages(display_, module, bird)) != vErrNone) {
        return transferFailure(display_, serial, error);
    }
    reconnectAfterLoaderStart(module, serial);
    if ((error = transferFirmwareImages(display_, module, bird, routerSerial != 0, true)) !=
        vErrNone) {
        return transferFailure(display_, serial, error);
    }
    Firmware sent{birdFilePath.empty() ? build : 0, versionOf(bird)};
    std::optional<Firmware> running = firmwareAfterReboot(display_, module, serial, sent);
    if (!running) {
        displayMessage(display_, 1, "Device %08X did not come back after its reboot", serial);
        return failure(vErrTimeout);
    }
    if (!runsSent(*running, sent)) {
        if (sent.build != 0) {
            displayMessage(display_, 1,
                           "Device %08X came back running build %u, not the build %u it was sent",
                           serial, running->build, sent.build);
        } else {
            displayMessage(display_, 1,
                           "Device %08X came back running version %s, not the version %s it "
                           "was sent",
                           serial, running->version.c_str(), sent.version.c_str());
        }
        return failure(vErrVersion);
    }
    AttributeFile &attributes = item->attributes();
    // Recorded onto the history as it is now: a download for the device may have recorded
    // itself while this transfer ran.
    std::string transferred = birdFilePath.empty() ? std::to_string(build) + ".bird" : birdFilePath;
    if ((error = attributes.Amend({{"LATEST_TRANSFER", transferred},
                                   {"LAST_TRANSFER_DATE", currentTimeText()}})) != vErrNone) {
        // The device has its firmware, but the store's history would not say so.
        displayMessage(display_, 1,
                       "Firmware transferred to device %08X, but the transfer could not be "
                       "recorded in %s [%d, %s]",
                       serial, attributes.getPath().c_str(), error, vError_GetErrorText(error));
        return false;
    }
    debugPrint(DEBUG_Updater, "Updating device firmware: \n");
    displayMessage(display_, 0, "Update time: %.4f sec",
                   static_cast<uint32_t>(vTime_GetMSTicks() - start) / 1000.0);
    return true;
}
