#include "recovery/TransferLoaderSDP.h"

#include "Messages.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SdpProtocol.h"
#include "recovery/Serial_SDPLoader.h"

#include <memory>
#include <vector>

namespace {

constexpr const char *kHidPortName = "USB";
constexpr uint32_t kAddressBytes = 4;

uint32_t bigEndianWord(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

std::unique_ptr<SDPLoader_Interface> transportFor(const std::string &portName) {
    if (portName == kHidPortName) {
        return std::make_unique<HID_SDPLoader>(sdp::kVendorId, sdp::kProductId);
    }
    return std::make_unique<Serial_SDPLoader>(portName);
}

uint32_t entryAddress(const BirdFile &bird) {
    std::vector<BirdObject> entries = bird.getObjects(BIRD_OBJ_ENTRY);
    if (entries.empty() || entries.front().length < kAddressBytes) {
        return sdp::kDefaultEntryAddress;
    }
    return bigEndianWord(entries.front().data);
}

} // namespace

vErr transferLoaderSDP(UpdaterDisplayInterface *, BirdFile &bird, const std::string &portName) {
    debugPrint(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SdpProtocol protocol;
    if (!protocol.setLoader(transportFor(portName)) || !protocol.loader()->open()) {
        return vErrNotReady;
    }
    int block = 0;
    for (const BirdObject &object : bird.getObjects(BIRD_OBJ_LOADER)) {
        bool addressed = object.length >= kAddressBytes;
        uint32_t address = addressed ? bigEndianWord(object.data) : 0;
        const uint8_t *image = addressed ? object.data + kAddressBytes : object.data;
        std::vector<uint8_t> bytes(image, image + (addressed ? object.length - kAddressBytes : 0));
        debugPrint(DEBUG_Updater, "Writting Block: %d, size %zu, address: %u\b", block,
                   bytes.size(), address);
        if (protocol.writeFile(bytes, address) != sdp::kWriteOk) {
            return vErrConnection;
        }
        ++block;
    }
    protocol.jumpAddress(entryAddress(bird));
    return vErrNone;
}
