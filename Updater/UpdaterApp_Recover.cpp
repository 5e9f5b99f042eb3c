// -N and -U -t RECOVER: find out which boot loader answers on a port, ask the server which
// device and build belong to the chip, and write that build the way the chip takes it.
#include "ImxRecovery.h"
#include "Messages.h"
#include "UpdaterApp.h"
#include "recovery/NXPSerialISP.h"

#include <quillmark/vTime.h>

#include <stdexcept>

namespace {

enum DeviceKind : uint8_t {
    DeviceKindImx = 1, // started over SDP, then written over the link
    DeviceKindLpc = 2, // written through the serial ISP boot loader
};

} // namespace

bool UpdaterApp::getDeviceIdentifier(ChipFingerprint &fingerprint, const std::string &portName,
                                     uint32_t serial, const std::string &birdFilePath,
                                     uint32_t baudRate, bool resetAfterwards) {
    if (syncAndReadSerial(portName, baudRate, fingerprint)) {
        chipKind_ = DeviceKindLpc;
        return true;
    }
    chipKind_ = DeviceKindImx;
    return _get_fingerprint_imx(display_, *this, portName, serial, birdFilePath, fingerprint,
                                resetAfterwards);
}

bool UpdaterApp::recoverDevice(const std::string &portName, uint32_t build, uint32_t baudRate,
                               uint32_t serial, const std::string &birdFilePath, bool) {
    BirdFile file;
    uint32_t start = vTime_GetMSTicks();
    ChipFingerprint fingerprint{};
    // An LPC boot ROM measures the rate from the first "?" and keeps it until it is reset: the
    // identification synchronises at the rate the flash then uses.
    if (!getDeviceIdentifier(fingerprint, portName, serial, birdFilePath, baudRate, false)) {
        displayMessage(display_, 1, "Could not get Device Identifier");
        return false;
    }
    if (birdFilePath.empty()) {
        uint32_t serverBuild = 0;
        ServerCommClass server = serverClient();
        if (!server.GetRecoveryInfo(fingerprint, serial, serverBuild, serverUrl_.c_str())) {
            reportUntrustedServer(server);
            displayMessage(display_, 1,
                           "Failed to retrieve recovery information from Veltrona server");
            return false;
        }
        build = build != 0 ? build : serverBuild;
    }
    try {
        file = load_bird("Recovering", birdFilePath, serial, build, true);
    } catch (const std::runtime_error &) {
        file = BirdFile();
    }
    if (file.objects().empty()) {
        // Without a store there is no file either; an empty one would only erase the chip.
        displayMessage(display_, 1, "Failed to load bird file");
        return false;
    }
    if (file.hasOffsets()) {
        // A generic image waits for a serial number that only a running device can supply.
        displayMessage(display_, 1, "Updater does not support offline recovery");
        return false;
    }
    bool result = false;
    if (chipKind_ == DeviceKindLpc) {
        file.scrambleImages(fingerprint);
        result = ispFlashFirmware(display_, file, portName, baudRate);
    } else {
        result = recoverOverLink(display_, file, serial, fingerprint);
    }
    if (result) {
        // A failed recovery has said why; a time would read as if it had worked.
        displayMessage(display_, 0, "Update time: %.4f sec", (vTime_GetMSTicks() - start) / 1000.0);
    }
    return result;
}
