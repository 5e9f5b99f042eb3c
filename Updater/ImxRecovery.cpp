#include "ImxRecovery.h"

#include "Messages.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "recovery/TransferLoaderSDP.h"

#include <quillmark/Module.h>
#include <quillmark/SystemClass.h>
#include <quillmark/vTime.h>

#include <initializer_list>
#include <optional>
#include <stdexcept>

using Veltrona::Quillmark::Module;
using Veltrona::Quillmark::SystemClass;

namespace {

// A started live loader shows up under this serial number until it knows the device's own.
constexpr uint32_t kLiveLoaderSerial = 0xDEADDEAD;
// The live loader needs a moment to come up on USB after the jump.
constexpr int kConnectAttempts = 15;
constexpr uint32_t kConnectPauseMs = 1000;
// The system entity's option giving one of the chip's identifier words per parameter.
constexpr uint8_t kIdentifierOption = 39;
constexpr uint8_t kIdentifierWords = 4;

// What load gives, or nothing (the reason logged) when it throws.
template <typename Load> std::optional<BirdFile> loadBird(Load load) {
    try {
        return load();
    } catch (const std::runtime_error &error) {
        debugPrint(DEBUG_APP, "%s\n", error.what());
        return std::nullopt;
    }
}

// The live loader's BIRD file: the one named, else the device's latest download, fetched first
// when the store has no entry for the device. Nothing (after logging why) when there is none.
std::optional<BirdFile> chooseLiveLoader(UpdaterDisplayInterface *display, UpdaterApp &app,
                                         uint32_t device, const std::string &birdFileName) {
    std::optional<UpdaterStore> store = OpenStore(display, app.storeRoot(), "_get_fingerprint_imx");
    if (!store) {
        return std::nullopt;
    }
    StoreItem item;
    store->FindDevice(device, &item);
    if (!birdFileName.empty() && device == kLiveLoaderSerial) {
        displayMessage(display, 1,
                       "Add serial number or remove the bird filename to use a default recovery "
                       "image.");
        return std::nullopt;
    }
    if (!birdFileName.empty()) {
        return loadBird([&] { return BirdFile(birdFileName); });
    }
    std::string fileName;
    if (!item.getName().empty() && !item.path().empty()) {
        fileName = item.attributes().GetString("LATEST_DOWNLOAD", "");
    } else {
        display->setSilent(true);
        debugPrint(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        if (uint32_t build = app.Download_Firmware(device, "", false, false); build != 0) {
            fileName = std::to_string(build) + ".bird";
            store->FindDevice(device, &item);
        }
        display->setSilent(false);
    }
    return loadBird([&] { return item.LoadBird(fileName); });
}

// Tries each serial number in turn, a round a second, until one connects.
bool connectToLoader(Module &module, std::initializer_list<uint32_t> serials) {
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        for (uint32_t serial : serials) {
            // Serial 0 would take whichever device comes first, which may not be this chip.
            if (serial != 0 && module.discoverAndConnect(linkTypeUSB, serial) == vErrNone &&
                module.isConnected()) {
                return true;
            }
        }
        vTime_MSSleep(kConnectPauseMs);
    }
    return false;
}

bool readIdentifier(Module &module, ChipFingerprint &fingerprint, bool reset) {
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t j = 0; j < kIdentifierWords; ++j) {
        uint32_t word = 0;
        if (system.getUEI32(kIdentifierOption, j, &word) != vErrNone) {
            debugPrint(DEBUG_APP, "Error getting Identifier %d.\n", j);
            return false;
        }
        fingerprint[kIdentifierWords - 1 - j] = word;
    }
    if (reset) {
        system.reset();
    }
    return true;
}

} // namespace

bool _get_fingerprint_imx(UpdaterDisplayInterface *display, UpdaterApp &app,
                          const std::string &portName, uint32_t serial,
                          const std::string &birdFileName, ChipFingerprint &fingerprint,
                          bool reset) {
    uint32_t device = serial != 0 ? serial : kLiveLoaderSerial;
    std::optional<BirdFile> loader = chooseLiveLoader(display, app, device, birdFileName);
    if (!loader) {
        return false;
    }
    if (transferLoaderSDP(display, *loader, portName) != vErrNone) {
        debugPrint(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    Module module(0, uint8_t{0});
    if (UpdaterApp::applyUpdaterConfig(module, display) != vErrNone) {
        return false;
    }
    if (!connectToLoader(module, {device})) {
        debugPrint(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    return readIdentifier(module, fingerprint, reset);
}

bool recoverOverLink(UpdaterDisplayInterface *display, BirdFile &file, uint32_t serial) {
    Module module(0, uint8_t{0});
    if (UpdaterApp::applyUpdaterConfig(module, display) != vErrNone) {
        displayMessage(display, 1, "Failed to transfer firmware");
        return false;
    }
    if (!connectToLoader(module, {kLiveLoaderSerial, serial})) {
        displayMessage(display, 1, "Could not connect to device");
        return false;
    }
    if (transferFirmwareImages(display, module, file, false, false) != vErrNone) {
        displayMessage(display, 1, "Failed to transfer firmware");
        return false;
    }
    return true;
}
