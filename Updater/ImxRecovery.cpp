#include "ImxRecovery.h"

#include "Messages.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "recovery/TransferLoaderSDP.h"

#include <quillmark/Module.h>
#include <quillmark/SystemClass.h>
#include <quillmark/vTime.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <vector>

using Veltrona::Quillmark::Module;
using Veltrona::Quillmark::SystemClass;

namespace {

// A started live loader shows up under this serial number until it knows the device's own.
constexpr uint32_t kLiveLoaderSerial = 0xDEADDEAD;
constexpr int kConnectAttempts = 15;
constexpr uint32_t kConnectPauseMs = 1000;
// Several boards may each run a live loader under the default serial number; no bench holds
// more than this many of them.
constexpr uint16_t kMostLoadersPerSerial = 8;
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

enum class LoaderSearch { found, othersOnly, none };

// The loader's answers to the identifier option, parameters 0 to 3.
bool readLoaderIdentifier(Module &module, ChipIdentifier &identifier) {
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t j = 0; j < kIdentifierWords; ++j) {
        if (system.getUEI32(kIdentifierOption, j, &identifier[j]) != vErrNone) {
            debugPrint(DEBUG_APP, "Error getting Identifier %d.\n", j);
            return false;
        }
    }
    return true;
}

linkSpec usbInstance(uint32_t serial, uint16_t instance) {
    linkSpec spec{};
    spec.type = linkTypeUSB;
    spec.serial_num = serial;
    spec.ip_address = serial;
    spec.usb_instance = instance;
    return spec;
}

// Serial number 0 would take whichever device comes first, so it names none here.
std::vector<uint32_t> distinctSerials(std::initializer_list<uint32_t> serials) {
    std::vector<uint32_t> distinct;
    for (uint32_t serial : serials) {
        if (serial != 0 && std::find(distinct.begin(), distinct.end(), serial) == distinct.end()) {
            distinct.push_back(serial);
        }
    }
    return distinct;
}

// One look at every device under the serial number, left connected to the one that gives the
// chip's identifier. Any other is only asked for its identifier and let go again: it may be
// the loader an earlier run left on another board.
LoaderSearch lookUnder(Module &module, uint32_t serial, const ChipIdentifier &identifier) {
    LoaderSearch seen = LoaderSearch::none;
    for (uint16_t instance = 0; instance < kMostLoadersPerSerial; ++instance) {
        vErr connected = module.connectFromSpec(usbInstance(serial, instance));
        if (connected == vErrNotFound) {
            break;
        }
        ChipIdentifier given{};
        if (connected == vErrNone && module.isConnected() && readLoaderIdentifier(module, given)) {
            if (given == identifier) {
                return LoaderSearch::found;
            }
            debugPrint(DEBUG_APP, "Live loader %08X/%u is another chip's.\n", serial, instance);
            seen = LoaderSearch::othersOnly;
        }
        module.disconnect();
    }
    return seen;
}

// The chip's own loader needs a moment to come up on USB after the jump: a round a second.
LoaderSearch connectToLoaderOf(Module &module, const ChipIdentifier &identifier,
                               std::initializer_list<uint32_t> serials) {
    bool othersSeen = false;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        for (uint32_t serial : distinctSerials(serials)) {
            LoaderSearch seen = lookUnder(module, serial, identifier);
            if (seen == LoaderSearch::found) {
                return seen;
            }
            othersSeen = othersSeen || seen == LoaderSearch::othersOnly;
        }
        vTime_MSSleep(kConnectPauseMs);
    }
    return othersSeen ? LoaderSearch::othersOnly : LoaderSearch::none;
}

// The fingerprint names the identifier words last first.
std::array<uint32_t, 4> reversed(std::array<uint32_t, 4> words) {
    std::reverse(words.begin(), words.end());
    return words;
}

void refuseOtherChipsLoader(UpdaterDisplayInterface *display, const ChipFingerprint &chip) {
    displayMessage(display, 1,
                   "Found only the live loader of another chip, not that of [ %08X %08X %08X "
                   "%08X ]; nothing was sent to it",
                   chip[0], chip[1], chip[2], chip[3]);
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
    ChipIdentifier identifier{};
    if (transferLoaderSDP(display, *loader, portName, identifier) != vErrNone) {
        debugPrint(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    Module module(0, uint8_t{0});
    if (UpdaterApp::applyUpdaterConfig(module, display) != vErrNone) {
        return false;
    }
    switch (connectToLoaderOf(module, identifier, {device})) {
    case LoaderSearch::found:
        break;
    case LoaderSearch::othersOnly:
        refuseOtherChipsLoader(display, reversed(identifier));
        return false;
    case LoaderSearch::none:
        debugPrint(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    fingerprint = reversed(identifier);
    if (reset) {
        SystemClass system;
        system.init(&module, 0);
        system.reset();
    }
    return true;
}

bool recoverOverLink(UpdaterDisplayInterface *display, BirdFile &file, uint32_t serial,
                     const ChipFingerprint &fingerprint) {
    Module module(0, uint8_t{0});
    if (UpdaterApp::applyUpdaterConfig(module, display) != vErrNone) {
        displayMessage(display, 1, "Failed to transfer firmware");
        return false;
    }
    switch (connectToLoaderOf(module, reversed(fingerprint), {kLiveLoaderSerial, serial})) {
    case LoaderSearch::found:
        break;
    case LoaderSearch::othersOnly:
        refuseOtherChipsLoader(display, fingerprint);
        return false;
    case LoaderSearch::none:
        displayMessage(display, 1, "Could not connect to device");
        return false;
    }
    if (transferFirmwareImages(display, module, file, false, false) != vErrNone) {
        displayMessage(display, 1, "Failed to transfer firmware");
        return false;
    }
    return true;
}
