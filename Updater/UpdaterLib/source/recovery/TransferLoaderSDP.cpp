#include "recovery/TransferLoaderSDP.h"

#include "Messages.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SdpProtocol.h"
#include "recovery/Serial_SDPLoader.h"

#include <memory>
#include <vector>

namespace {

constexpr const char *kHidPortName = "USB";
// A loader object's data start with its load address.
constexpr uint32_t kAddressBytes = 4;

// The identifier words sit in the fuse controller's shadow registers, one register every 16
// bytes from the first; one READ_REGISTER of a full reply covers the four.
constexpr uint32_t kIdentifierAddress = 0x401F4410;
constexpr size_t kIdentifierStrideWords = 4;
constexpr uint32_t kIdentifierSpan = (sdp::kMaxStatusIndex + 1) * sdp::kWordSize;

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
    // Parsing keeps no object too short for its fields: an entry holds its address.
    std::vector<BirdObject> entries = bird.getObjects(BIRD_OBJ_ENTRY);
    return entries.empty() ? sdp::kDefaultEntryAddress : bigEndianWord(entries.front().data);
}

bool readChipIdentifier(SdpProtocol &protocol, ChipIdentifier &identifier) {
    if (!protocol.readStatus()) {
        return false;
    }
    std::vector<uint8_t> reply = protocol.readRegister(kIdentifierAddress, kIdentifierSpan);
    for (size_t j = 0; j < identifier.size(); ++j) {
        uint32_t word = 0;
        if (!protocol.loader()->parseStatus(reply, j * kIdentifierStrideWords, word)) {
            debugPrint(DEBUG_iMXSerial, "Error: no chip identifier from iMX device\n");
            return false;
        }
        identifier[j] = word;
    }
    debugPrint(DEBUG_iMXSerial, "Chip identifier: %08X %08X %08X %08X\n", identifier[0],
               identifier[1], identifier[2], identifier[3]);
    return true;
}

} // namespace

vErr transferLoaderSDP(UpdaterDisplayInterface *display, BirdFile &bird,
                       const std::string &portName, ChipIdentifier &identifier) {
    debugPrint(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    if (!bird.isConsistent()) {
        // The objects stop where one could not hold its fields, such as a loader image too
        // short for its load address: starting a loader without the rest is no recovery.
        displayMessage(display, 1,
                       "Damaged BIRD file %s: its objects do not match what it declares (-X 0x8 "
                       "shows the details)",
                       bird.getFilename().c_str());
        return vErrParse;
    }
    SdpProtocol protocol;
    if (!protocol.setLoader(transportFor(portName)) || !protocol.loader()->open()) {
        return vErrNotReady;
    }
    if (!readChipIdentifier(protocol, identifier)) {
        return vErrConnection;
    }
    int block = 0;
    for (const BirdObject &object : bird.getObjects(BIRD_OBJ_LOADER)) {
        std::vector<uint8_t> bytes(object.data + kAddressBytes, object.data + object.length);
        debugPrint(DEBUG_Updater, "Writting Block: %d, size %zu, address: %u\b", block,
                   bytes.size(), object.address);
        if (protocol.writeFile(bytes, object.address) != sdp::kWriteOk) {
            return vErrConnection;
        }
        ++block;
    }
    protocol.jumpAddress(entryAddress(bird));
    return vErrNone;
}
