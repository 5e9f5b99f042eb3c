#pragma once
#include "BirdFile.h"
#include "UpdaterDisplayInterface.h"

#include <quillmark/EntityClass.h>
#include <quillmark/Module.h>
#include <quillmark/vErr.h>

#include <cstdint>

// The firmware-upgrade sequence a running device accepts over its ordinary link, under the
// device command cmdUPGRADE: start the loader protocol, send the loader images, start the
// loader, send each firmware image in device-sized blocks (each checked by a byte sum and then
// written), and reboot.
namespace UpgradeProtocol {

// Sub-commands: the first data byte after the command byte.
enum SubCommand : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7, // selects the status replies to PREPARE, SUM and WRITE
};

// Image bytes one data packet carries: a packet holds 27 data bytes after the command byte,
// one of which is the sub-command.
constexpr uint32_t kMaxDataBytes = 26;
// A data packet whose accepted count still differs after this many sends fails its block.
constexpr uint32_t kMaxDataResends = 8;
// Attempts per firmware image before the transfer gives up.
constexpr int kFirmwareAttempts = 5;
// Reconnect attempts after the loader start went unanswered, and the delay between them.
constexpr int kReconnectAttempts = 5;
constexpr uint32_t kLoaderStartReconnectDelayMs = 500;
// The reboot wait polls the link this often, and gives up on a device that keeps its link
// after this many polls (it did not restart, or restarted without dropping its link).
constexpr uint32_t kRebootPollMs = 250;
constexpr uint32_t kRebootPolls = 80;
// Every reply starts with the command byte and its kind: the sub-command it answers, or
// val_UPGRADE_STATUS for PREPARE, SUM and WRITE, whose replies tell each other apart only by
// their lengths.
constexpr uint32_t kReplyPrefixLength = 2;
constexpr uint32_t kInitReplyLength = 6;
constexpr uint32_t kDataReplyLength = 3;
constexpr uint32_t kPrepareReplyLength = 5;
constexpr uint32_t kSumReplyLength = 7;
constexpr uint32_t kWriteReplyLength = 3;

// A reply the sequence waits for: its kind, and its exact length in data bytes where the kind
// alone does not say which request it answers (0: any length).
struct ExpectedReply {
    uint8_t kind;
    uint32_t length;
};
constexpr ExpectedReply kInitReply{val_UPGRADE_INIT, 0};
constexpr ExpectedReply kDataReply{val_UPGRADE_DATA, 0};
constexpr ExpectedReply kLoadReply{val_UPGRADE_LOAD, 0};
constexpr ExpectedReply kPrepareReply{val_UPGRADE_STATUS, kPrepareReplyLength};
constexpr ExpectedReply kSumReply{val_UPGRADE_STATUS, kSumReplyLength};
constexpr ExpectedReply kWriteReply{val_UPGRADE_STATUS, kWriteReplyLength};

constexpr const char *kVerifyingLabel = "Verifying Update";

} // namespace UpgradeProtocol

// The entity that speaks the sequence to one connected module (index 0 of cmdUPGRADE). It
// lives for one driver call.
class UpdaterEntity : public Veltrona::Quillmark::EntityClass {
  public:
    ~UpdaterEntity() override = default;

    vErr init(Veltrona::Quillmark::Module *module, uint8_t index, bool validateSums,
              bool noDropWait);

    vErr LoaderInit();
    vErr LoaderStart();
    // vErrTimeout when the link outlasts the wait for it to drop.
    vErr LoaderReboot(UpdaterDisplayInterface *display);
    // data begins with the image's 4-byte big-endian address; blockSize receives the device's.
    vErr TransferPrepare(const uint8_t *data, uint32_t length, uint8_t type, uint16_t &blockSize);
    vErr LoaderTransfer(const uint8_t *data, uint32_t length);
    vErr FirmwareTransfer(const uint8_t *data, uint32_t length, uint16_t blockSize,
                          UpdaterDisplayInterface *display);
    vErr BlockTransfer(const uint8_t *bytes, uint32_t count, uint32_t &packets);
    vErr FirmwareWrite(uint16_t count);
    vErr Reconnect(uint32_t delayMs);

  private:
    // Sends one request, after dropping the upgrade replies still queued.
    vErr send(const uint8_t *data, uint32_t length);
    // Waits for the expected reply; reply holds 28 bytes.
    vErr await(const UpgradeProtocol::ExpectedReply &expected, uint8_t *reply, uint32_t &length);
    // Sends the request and awaits its reply; a send error is logged with the sub-command's
    // name.
    vErr transact(const uint8_t *request, uint32_t length, const char *name,
                  const UpgradeProtocol::ExpectedReply &expected, uint8_t *reply,
                  uint32_t &replyLength);
    vErr sendDataPacket(const uint8_t *bytes, uint32_t count);
    vErr validateBlock(uint32_t hostSum, uint32_t packets);

    Veltrona::Quillmark::Module *module_ = nullptr;
    bool validateSums_ = false;
    bool noDropWait_ = false;
};

// Sends the file's loader images and starts the loader.
vErr transferLoaderImages(UpdaterDisplayInterface *display, Veltrona::Quillmark::Module &module,
                          BirdFile &bird);
// Sends the file's firmware images and reboots the device; throughRouter: the link stays up
// after the reboot, so the wait for it to drop is cut short; returnChecked: the caller checks
// afterwards that the device runs its new firmware, so a link that outlasts the wait is left
// to that check instead of failing the reboot.
vErr transferFirmwareImages(UpdaterDisplayInterface *display, Veltrona::Quillmark::Module &module,
                            BirdFile &bird, bool throughRouter, bool returnChecked);
// True when the file may go into the connected device: its serial number and model fit.
bool UpdateFirmware(UpdaterDisplayInterface *display, BirdFile &bird,
                    Veltrona::Quillmark::Module &module, uint32_t serial);
