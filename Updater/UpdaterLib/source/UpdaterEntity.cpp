/*
 * Drives the upgrade sequence over one module's link. Every request passes through send, which
 * first drops any upgrade replies still queued; await then takes only the reply of the expected
 * kind and, for status replies, the expected length. transferLoaderImages runs LoaderInit, then
 * TransferPrepare and LoaderTransfer for each loader image, then LoaderStart, which reconnects
 * once if the start goes unanswered. transferFirmwareImages runs TransferPrepare and
 * FirmwareTransfer for each image, with retries. FirmwareTransfer cuts the image into device-sized
 * blocks; each block is sent by BlockTransfer in 26-byte packets, checked by its sum and then
 * written, and the sequence ends in LoaderReboot. init must run first, since it sets the module
 * and the two flags that the later calls read.
 */
#include "UpdaterEntity.h"

#include "Messages.h"

#include <quillmark/SystemClass.h>
#include <quillmark/vCommands.h>
#include <quillmark/vDefs.h>
#include <quillmark/vLink.h>
#include <quillmark/vPacket.h>
#include <quillmark/vTime.h>

#include <algorithm>
#include <vector>

using namespace UpgradeProtocol;
using Veltrona::Quillmark::Link;
using Veltrona::Quillmark::Module;
using Veltrona::Quillmark::SystemClass;

namespace {

// Size of every reply buffer here. Replies are read as reply[0] for the command byte, reply[1] for
// the kind, and the payload from reply[2] on.
constexpr uint32_t kPacketData = 28;
// Value of the status byte reply[2] in PREPARE, SUM and WRITE replies when the device accepted the
// request; any other value fails the step.
constexpr uint8_t kStatusOk = 0;

// Reads four bytes most significant first, so 12 34 56 78 gives 0x12345678; used for image
// addresses, the INIT base and the device's sum.
uint32_t bigEndian32(const uint8_t *bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// Reads the same four bytes least significant first, so 12 34 56 78 gives 0x78563412; used only to
// log a loader image's address.
uint32_t littleEndian32(const uint8_t *bytes) {
    return uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[1]} << 8 | bytes[0];
}

const char *errorText(vErr error) {
    return vError_GetErrorText(error);
}

// Drain predicate that matches any packet starting with cmdUPGRADE, whatever its kind; the
// reference is unused.
uint8_t isUpgradeReply(const vPacket *packet, const void *) {
    return packet->dataSize > 0 && packet->data[0] == cmdUPGRADE;
}

// Match predicate for await: the packet needs at least the two prefix bytes, the upgrade command,
// the expected kind, and the exact length when one is given. A 7-byte status reply thus answers a
// SUM request but not a PREPARE, which expects 5 bytes.
uint8_t isExpectedReply(const vPacket *packet, const void *ref) {
    const auto &expected = *static_cast<const ExpectedReply *>(ref);
    return packet->dataSize >= kReplyPrefixLength && packet->data[0] == cmdUPGRADE &&
           packet->data[1] == expected.kind &&
           (expected.length == 0 || packet->dataSize == expected.length);
}

} // namespace

// Stores the module and flags before the base init. Reconnect and LoaderReboot use module_
// directly, so this must run before them. validateSums turns on the per-block SUM check, and
// noDropWait cuts the reboot wait to one poll.
vErr UpdaterEntity::init(Module *module, uint8_t index, bool validateSums, bool noDropWait) {
    module_ = module;
    validateSums_ = validateSums;
    noDropWait_ = noDropWait;
    return EntityClass::init(module, cmdUPGRADE, index);
}

// Each request is answered before the next one goes, so an upgrade reply still queued answers
// an earlier request that gave up waiting for it: it must not answer this one.
vErr UpdaterEntity::send(const uint8_t *data, uint32_t length) {
    // Without a bound link nothing is drained, and the request still goes to sendPacket.
    if (Link *link = boundLink(); link != nullptr) {
        if (uint32_t late = vLink_DrainPackets(link->getLinkId(), isUpgradeReply, nullptr)) {
            debugPrint(DEBUG_Network_FIRM, "NETWORK: Dropped %u late upgrade replies\n", late);
        }
    }
    return sendPacket(cmdUPGRADE, length, data);
}

// A late reply to an earlier request may still arrive after this request went out (the device
// answers in order), so a status reply is taken only with the length of this request's.
vErr UpdaterEntity::await(const ExpectedReply &expected, uint8_t *reply, uint32_t &length) {
    // Cleared first so that any failure reports zero bytes.
    length = 0;
    Link *link = boundLink();
    // Each failure maps to its own error: no link gives vErrResource, a disconnected link gives
    // vErrConnection, and no match within V_LINK_REPLY_WAIT_MS gives vErrTimeout.
    if (link == nullptr) {
        return vErrResource;
    }
    if (!link->isConnected()) {
        return vErrConnection;
    }
    vPacket *found =
        vLink_AwaitFirst(link->getLinkId(), isExpectedReply, &expected, V_LINK_REPLY_WAIT_MS);
    if (found == nullptr) {
        return vErrTimeout;
    }
    // The whole packet is copied, prefix included, so callers read the payload from reply[2]; the
    // packet is destroyed once it has been copied.
    std::copy_n(found->data, found->dataSize, reply);
    length = found->dataSize;
    vPacket_Destroy(&found);
    return vErrNone;
}

vErr UpdaterEntity::transact(const uint8_t *request, uint32_t length, const char *name,
                             const ExpectedReply &expected, uint8_t *reply, uint32_t &replyLength) {
    replyLength = 0;
    // A send failure returns before any wait, so no reply is awaited for a request that never
    // went.
    if (vErr sent = send(request, length); sent != vErrNone) {
        debugPrint(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_%s (%d)\n", name, sent);
        return sent;
    }
    return await(expected, reply, replyLength);
}

vErr UpdaterEntity::LoaderInit() {
    debugPrint(DEBUG_Network_FIRM,
               "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[] = {val_UPGRADE_INIT};
    uint8_t reply[kPacketData] = {};
    uint32_t length = 0;
    if (vErr result = transact(request, sizeof request, "INIT", kInitReply, reply, length);
        result != vErrNone) {
        return result;
    }
    // The reply must reach the base address in reply[2..5], and a shorter one is vErrPacket; the
    // base itself is only logged.
    if (length < kInitReplyLength) {
        return vErrPacket;
    }
    uint32_t base = bigEndian32(reply + 2);
    debugPrint(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base),
               base);
    return vErrNone;
}

// Announces one image. The request carries the sub-command, the image type and the image's first
// four bytes (its address), so data must hold at least four bytes. The incoming blockSize is only
// logged; callers pass 0.
vErr UpdaterEntity::TransferPrepare(const uint8_t *data, uint32_t length, uint8_t type,
                                    uint16_t &blockSize) {
    debugPrint(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n",
               static_cast<int>(length), type, blockSize);
    debugPrint(DEBUG_Network_FIRM,
               "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X "
               "%02X]} \n",
               type, data[0], data[1], data[2], data[3]);
    debugPrint(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(bigEndian32(data)));
    const uint8_t request[] = {val_UPGRADE_PREPARE, type, data[0], data[1], data[2], data[3]};
    uint8_t reply[kPacketData] = {};
    uint32_t size = 0;
    if (vErr result = transact(request, sizeof request, "PREPARE", kPrepareReply, reply, size);
        result != vErrNone) {
        return result;
    }
    // Any non-zero status is a refusal and gives vErrInvalidOption, which transferFirmwareImages
    // does not retry, unlike a timeout.
    if (reply[2] != kStatusOk) {
        debugPrint(DEBUG_Network_FIRM,
                   "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return vErrInvalidOption;
    }
    // The block size is reply[3..4], big-endian: 01 00 gives 256 bytes.
    blockSize = static_cast<uint16_t>(reply[3] << 8 | reply[4]);
    debugPrint(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
               blockSize);
    return vErrNone;
}

// One data packet, sent again while the device reports another count than it was given; a
// device that never takes it fails the block rather than holding the transfer for ever.
vErr UpdaterEntity::sendDataPacket(const uint8_t *bytes, uint32_t count) {
    // count must not exceed kMaxDataBytes, the room left after the sub-command byte;
    // BlockTransfer's chunks never do.
    uint8_t request[1 + kMaxDataBytes] = {val_UPGRADE_DATA};
    std::copy(bytes, bytes + count, request + 1);
    // The loop counter is named send, which hides the member function, so the call below goes
    // through this->.
    for (uint32_t send = 0; send < kMaxDataResends; ++send) {
        debugPrint(DEBUG_Network_FIRM,
                   "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
                   static_cast<int>(count));
        if (vErr sent = this->send(request, 1 + count); sent != vErrNone) {
            debugPrint(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", sent);
            return sent;
        }
        uint8_t reply[kPacketData] = {};
        uint32_t length = 0;
        // A missing or short reply ends this packet at once with vErrPacket; only a wrong accepted
        // count in reply[2] leads to a resend.
        if (await(kDataReply, reply, length) != vErrNone || length < kDataReplyLength) {
            debugPrint(DEBUG_Network_FIRM,
                       "\nNETWORK(DATA): No reply when initializing upgrade.\n");
            return vErrPacket;
        }
        // reply[2] is the count the device took: if 26 bytes are sent and 20 are reported, all 26
        // are sent again.
        if (reply[2] == count) {
            return vErrNone;
        }
        debugPrint(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n",
                   reply[2], static_cast<int>(count));
    }
    debugPrint(0, "\nNETWORK: Device did not accept a data packet of %d bytes after %d sends.\n",
               static_cast<int>(count), static_cast<int>(kMaxDataResends));
    return vErrPacket;
}

// Sends count bytes in packets of at most 26, so 60 bytes go as 26, 26 and 8. packets is added to,
// never reset, so it keeps counting across calls that share the same variable.
vErr UpdaterEntity::BlockTransfer(const uint8_t *bytes, uint32_t count, uint32_t &packets) {
    debugPrint(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    uint32_t sent = 0;
    vErr result = vErrNone;
    while (sent < count && result == vErrNone) {
        uint32_t chunk = std::min(count - sent, kMaxDataBytes);
        result = sendDataPacket(bytes + sent, chunk);
        if (result != vErrNone) {
            break;
        }
        // Only accepted packets enter the sum, a plain byte total that wraps modulo 2^32, which is
        // compared with the device's sum after the last packet.
        for (uint32_t i = 0; i < chunk; ++i) {
            sum += bytes[sent + i];
        }
        sent += chunk;
        ++packets;
        debugPrint(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                   static_cast<int>(chunk), static_cast<int>(count - sent),
                   static_cast<int>(count));
    }
    debugPrint(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n",
               static_cast<int>(sent), static_cast<int>(count));
    // A failed block, or a disabled check, returns here; the sum is asked for only after every
    // byte was accepted.
    if (result != vErrNone || !validateSums_) {
        return result;
    }
    return validateBlock(sum, packets);
}

vErr UpdaterEntity::validateBlock(uint32_t hostSum, uint32_t packets) {
    debugPrint(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, "
                                   "val_UPGRADE_SUM}\n");
    const uint8_t request[] = {val_UPGRADE_SUM};
    send(request, sizeof request); // a lost request shows as a missing reply
    uint8_t reply[kPacketData] = {};
    uint32_t length = 0;
    // Any wait failure, a timeout included, becomes vErrPacket.
    if (await(kSumReply, reply, length) != vErrNone) {
        debugPrint(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return vErrPacket;
    }
    // The SUM status reply holds the status in reply[2] and the device's sum in reply[3..6]; both
    // must agree, otherwise the result is vErrInvalidOption.
    uint8_t status = reply[2];
    uint32_t deviceSum = bigEndian32(reply + 3);
    if (status == kStatusOk && deviceSum == hostSum) {
        debugPrint(DEBUG_Network_FIRM,
                   "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status,
                   hostSum, deviceSum, static_cast<int>(packets));
        return vErrNone;
    }
    debugPrint(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status,
               hostSum, deviceSum);
    return vErrInvalidOption;
}

// Asks the device to write the block just sent. count goes big-endian in two bytes, so 300 is sent
// as 01 2C. A timeout and a refusal both become vErrInvalidOption.
vErr UpdaterEntity::FirmwareWrite(uint16_t count) {
    debugPrint(DEBUG_Network_FIRM,
               "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", count);
    const uint8_t request[] = {val_UPGRADE_WRITE, static_cast<uint8_t>(count >> 8),
                               static_cast<uint8_t>(count & 0xFF)};
    if (vErr sent = send(request, sizeof request); sent != vErrNone) {
        debugPrint(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", sent,
                   errorText(sent));
        return sent;
    }
    uint8_t reply[kPacketData] = {};
    uint32_t length = 0;
    if (await(kWriteReply, reply, length) != vErrNone || reply[2] != kStatusOk) {
        debugPrint(DEBUG_Network_FIRM,
                   "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return vErrInvalidOption;
    }
    debugPrint(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return vErrNone;
}

// data starts with the 4-byte big-endian address followed by the image, so length must be at least
// 4 and the image is length - 4 bytes. Each block is sent by BlockTransfer and written by
// FirmwareWrite before the next one starts; the first failure ends the loop.
vErr UpdaterEntity::FirmwareTransfer(const uint8_t *data, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface *display) {
    const uint8_t *image = data + 4;
    uint32_t remaining = length - 4;
    debugPrint(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n",
               bigEndian32(data), static_cast<int>(remaining));
    display->clearLine(true);
    uint32_t packets = 0;
    vErr result = vErrNone;
    // Checked before the loop because min(0, remaining) would be 0, so remaining would never
    // shrink.
    if (remaining > 0 && blockSize == 0) {
        // Nothing could ever be sent; the image's retries may still get a usable offer.
        debugPrint(0, "NETWORK: Device offered a block size of 0 for the image at %08X.\n",
                   bigEndian32(data));
        result = vErrSize;
    }
    while (remaining > 0 && result == vErrNone) {
        // The last block may be shorter: 1000 image bytes with a block size of 400 go as 400, 400
        // and 200.
        uint32_t block = std::min<uint32_t>(blockSize, remaining);
        result = BlockTransfer(image, block, packets);
        if (result != vErrNone) {
            break;
        }
        remaining -= block;
        image += block;
        ++packets;
        // Progress counts the address bytes too: with length 1004 and a 500-byte first block, it
        // shows 504/1004.
        display->showProgress(static_cast<double>(length - remaining) / length, nullptr);
        debugPrint(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                   static_cast<int>(block), static_cast<int>(remaining), static_cast<int>(length));
        // Written with the size just sent, which fits in 16 bits because block never exceeds
        // blockSize.
        result = FirmwareWrite(static_cast<uint16_t>(block));
    }
    display->clearLine(false);
    debugPrint(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n",
               static_cast<int>(length - remaining), static_cast<int>(length));
    if (result != vErrNone) {
        debugPrint(0, "NETWORK: Failed to transfer firmware\n");
    }
    return result;
}

// Loader images skip the device's block size and the write step: the whole image after its 4
// address bytes goes as one BlockTransfer, checked by one sum, so length must be at least 4.
vErr UpdaterEntity::LoaderTransfer(const uint8_t *data, uint32_t length) {
    debugPrint(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n",
               littleEndian32(data), static_cast<int>(length - 4));
    uint32_t packets = 0;
    return BlockTransfer(data + 4, length - 4, packets);
}

vErr UpdaterEntity::LoaderStart() {
    debugPrint(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t request[] = {val_UPGRADE_LOAD};
    if (vErr sent = send(request, sizeof request); sent != vErrNone) {
        debugPrint(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", sent);
        return sent;
    }
    uint8_t reply[kPacketData] = {};
    uint32_t length = 0;
    // A reply on the current link settles the start; otherwise the link is rebuilt and the reply
    // is awaited once more.
    if (await(kLoadReply, reply, length) == vErrNone) {
        debugPrint(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return vErrNone;
    }
    // A loader that restarts the link does not answer on the old one.
    if (vErr reconnected = Reconnect(kLoaderStartReconnectDelayMs); reconnected != vErrNone) {
        debugPrint(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n",
                   reconnected, errorText(reconnected));
        // Every failure after the request went out is vErrTimeout, which transferLoaderImages
        // counts as a successful start.
        return vErrTimeout;
    }
    vErr again = await(kLoadReply, reply, length);
    if (again == vErrNone) {
        debugPrint(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return vErrNone;
    }
    debugPrint(DEBUG_Network_FIRM,
               "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", again,
               errorText(again));
    return vErrTimeout;
}

// Disconnects first, then tries module_->reconnect up to five times, sleeping delayMs after each
// failure including the last: five failures at 500 ms cost 2500 ms of sleep. Returns the last
// reconnect error.
vErr UpdaterEntity::Reconnect(uint32_t delayMs) {
    module_->disconnect();
    vErr result = vErrConnection;
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        debugPrint(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
                   kReconnectAttempts);
        result = module_->reconnect();
        if (result == vErrNone) {
            debugPrint(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return vErrNone;
        }
        debugPrint(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                   static_cast<int>(delayMs));
        vTime_MSSleep(delayMs);
    }
    return result;
}

vErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface *display) {
    debugPrint(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[] = {val_UPGRADE_REBOOT};
    // A failed send is logged, but the wait still runs; the send error is returned unless the wait
    // times out.
    vErr result = send(request, sizeof request);
    if (result != vErrNone) {
        debugPrint(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    }
    uint32_t polls = 0;
    while (module_->isConnected()) {
        // Checked before each sleep, so the wait lasts at most 80 sleeps of 250 ms, 20 seconds,
        // before vErrTimeout.
        if (polls++ == kRebootPolls) {
            // The device did not restart, or restarted without dropping its link (a TCP device
            // that keeps its connection open): only what it runs now can tell.
            debugPrint(0, "NETWORK: Device kept its link %u ms after its reboot.\n",
                       kRebootPolls * kRebootPollMs);
            result = vErrTimeout;
            break;
        }
        vTime_MSSleep(kRebootPollMs);
        display->showActivity(true, kVerifyingLabel);
        debugPrint(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        debugPrint(DEBUG_Network_FIRM, "Rebooting Device\n");
        // With noDropWait_ the loop ends after one sleep, whether or not the link dropped.
        if (noDropWait_) {
            break;
        }
    }
    display->showActivity(false, kVerifyingLabel);
    return result;
}

// The entity checks sums and waits for the link to drop. Each loader image is prepared and sent,
// and LoaderStart runs only if every image went.
vErr transferLoaderImages(UpdaterDisplayInterface *display, Module &module, BirdFile &bird) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    vErr result = entity.LoaderInit();
    if (result != vErrNone) {
        debugPrint(DEBUG_Updater, "Error starting loader [%d, %s].\n", result, errorText(result));
        return result;
    }
    displayMessage(display, 0, "Transferring loader to device");
    std::vector<BirdObject> loaders = bird.getObjects(BIRD_OBJ_LOADER);
    display->clearLine(true);
    int sent = 0;
    uint32_t totalBytes = 0;
    vErr failedImage = vErrNone;
    for (const BirdObject &object : loaders) {
        displayMessage(display, 0, "Transferring loader block %d of %d, %d bytes", sent + 1,
                       static_cast<int>(loaders.size()), static_cast<int>(object.length));
        uint16_t blockSize = 0;
        result = entity.TransferPrepare(object.data, object.length, object.flags, blockSize);
        // A prepare timeout is tolerated and the image is sent anyway; any other prepare error
        // ends the loop with that error.
        if (result != vErrNone && result != vErrTimeout) {
            debugPrint(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", result,
                       errorText(result));
            break;
        }
        result = entity.LoaderTransfer(object.data, object.length);
        if (result != vErrNone) {
            debugPrint(DEBUG_Updater, "Error loader transfer [%d, %s].\n", result,
                       errorText(result));
            // The others still go, but a loader missing an image is never started.
            failedImage = result;
            continue;
        }
        ++sent;
        totalBytes += object.length;
    }
    displayMessage(display, 0, "Transferred %d blocks, %d total bytes", sent,
                   static_cast<int>(totalBytes));
    display->clearLine(false);
    // result holds the last step's outcome: a prepare error or a failed last image keeps its own
    // error, and otherwise the error of any earlier failed image is used.
    if (result == vErrNone) {
        result = failedImage;
    }
    if (result != vErrNone) {
        return result;
    }
    displayMessage(display, 0, "Starting Load on Device");
    result = entity.LoaderStart();
    // A timeout, which LoaderStart returns for every failure after its request went out, is
    // reported as success; a send error still fails.
    if (result == vErrTimeout) {
        debugPrint(DEBUG_Updater,
                   "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        return vErrNone;
    }
    if (result != vErrNone) {
        displayMessage(display, 1, "Error starting loader [%d, %s]", result, errorText(result));
    }
    return result;
}

// noDropWait follows throughRouter. Each image gets up to kFirmwareAttempts tries, each starting
// again with TransferPrepare and resending the whole image; the first image that still fails ends
// the transfer, and the reboot is skipped.
vErr transferFirmwareImages(UpdaterDisplayInterface *display, Module &module, BirdFile &bird,
                            bool throughRouter, bool returnChecked) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, throughRouter);
    debugPrint(DEBUG_Updater, "Transferring firmware to device %s\n", bird.getFilename().c_str());
    std::vector<BirdObject> images = bird.getObjects(BIRD_OBJ_FIRMWARE);
    vErr result = vErrNone;
    unsigned completed = 0;
    uint32_t totalBytes = 0;
    for (const BirdObject &object : images) {
        for (int attempt = 0; attempt < kFirmwareAttempts; ++attempt) {
            displayMessage(display, 0, "Transferring firmware block %u of %u, %d bytes",
                           completed + 1, static_cast<unsigned>(images.size()),
                           static_cast<int>(object.length));
            if (attempt > 0) {
                displayMessage(display, 0, "  Retry %d", attempt);
            }
            uint16_t blockSize = 0;
            result = entity.TransferPrepare(object.data, object.length, object.flags, blockSize);
            if (result != vErrNone) {
                debugPrint(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", result,
                           errorText(result));
                // A device that refuses the image ends the transfer; one that answered too late
                // costs this attempt only, and its late reply is dropped before the next.
                if (result == vErrTimeout && attempt + 1 < kFirmwareAttempts) {
                    continue;
                }
                debugPrint(DEBUG_Updater, "Error firmware transfer block failed.\n");
                break;
            }
            result = entity.FirmwareTransfer(object.data, object.length, blockSize, display);
            if (result == vErrNone) {
                break;
            }
            debugPrint(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", result,
                       errorText(result));
            if (attempt + 1 == kFirmwareAttempts) {
                debugPrint(DEBUG_Updater, "Error firmware transfer block failed.\n");
            }
        }
        // result is the last attempt's outcome, so a success on any attempt lets the next image
        // go.
        if (result != vErrNone) {
            break;
        }
        ++completed;
        totalBytes += object.length;
    }
    displayMessage(display, 0, "Transferred %d blocks, %d total bytes", static_cast<int>(completed),
                   static_cast<int>(totalBytes));
    if (result != vErrNone) {
        return result;
    }
    result = entity.LoaderReboot(display);
    // A link still up after the reboot wait gives vErrTimeout, which becomes vErrNone only when
    // returnChecked is set; other errors pass through.
    return result == vErrTimeout && returnChecked ? vErrNone : result;
}

// Only checks and sends nothing. The file must have objects, and a file without offsets must carry
// serial. The connected device's serial must then read as serial, and its model name must match
// the file's.
bool UpdateFirmware(UpdaterDisplayInterface *display, BirdFile &bird, Module &module,
                    uint32_t serial) {
    if (bird.objectCount() == 0 || (!bird.hasOffsets() && !bird.serialNumberMatches(serial))) {
        return false; // a file built for one device goes into that device only
    }
    debugPrint(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t deviceSerial = 0;
    vErr read = system.getSerialNumber(&deviceSerial);
    // A failed read fails the check just as a different serial does.
    if (read != vErrNone || deviceSerial != serial) {
        debugPrint(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                   read);
        return false;
    }
    uint8_t model = 0;
    vErr modelRead = system.getModel(&model);
    // modelRead is only reported in the message; the name checked is whatever model holds, which
    // is 0 when the read left it untouched.
    const char *name = vDefs_GetModelName(model);
    if (!bird.modelMatches(name)) {
        displayMessage(display, 1,
                       "Connected device model and Bird file model do not match [%s] (%d)", name,
                       modelRead);
        return false;
    }
    return true;
}
