// The upgrade sequence against the simulated device over loopback TCP: what the device
// received, and the diagnostics the steps write.
#include "UpdaterApp.h"
#include "UpdaterEntity.h"

#include "support/BirdWriter.h"
#include "support/DebugCapture.h"
#include "support/RecordingDisplay.h"
#include "support/SimDeviceProcess.h"
#include "support/TemporaryDirectory.h"

#include "Messages.h"

#include <quillmark/Module.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using Veltrona::Quillmark::Module;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
// The address the simulated device is started with; the module itself is built with address 0.
constexpr uint8_t kAddress = 6;

class UpgradeSequence : public ::testing::Test {
  protected:
    // Starts the simulated device over TCP with the fixed address appended to the options and
    // applies the updater configuration to the module. It then connects the module by serial
    // number to the device's loopback port. A test must call this, directly or through
    // loaderStarted, before anything talks to the module.
    void start(std::vector<std::string> deviceOptions = {}) {
        deviceOptions.insert(deviceOptions.end(), {"--address", std::to_string(kAddress)});
        device =
            std::make_unique<SimDeviceProcess>(SimDeviceProcess::Transport::tcp, deviceOptions);
        ASSERT_EQ(UpdaterApp::applyUpdaterConfig(module, &display), vErrNone);
        linkSpec spec{};
        spec.type = linkTypeTCPIP;
        spec.serial_num = kSerial;
        spec.ip_address = loopbackAddress();
        spec.port = device->port();
        ASSERT_EQ(module.connectFromSpec(spec), vErrNone);
    }

    BirdFile bird(const std::string &objects) {
        std::string path = directory.file("build.bird");
        writeBirdFiles({{path, "{\"objects\": [" + objects + "]}"}});
        return BirdFile(path);
    }

    // A device armed with the fault, a file of one 100-byte firmware image, and the loader
    // started.
    BirdFile loaderStarted(const char *fault) {
        start({"--upgrade-fault", fault});
        BirdFile file = bird("{\"kind\": \"firmware\", \"address\": 32768, \"size\": 100}");
        EXPECT_EQ(transferLoaderImages(&display, module, file), vErrNone);
        return file;
    }

    // The frames the device received with command 95, as hex of their data.
    std::vector<std::string> upgradeFrames() {
        std::vector<std::string> found;
        for (const std::string &frame : device->frames()) {
            // Frames are hex text. The first four characters are skipped and the next two must be
            // 5F, command 95. The kept part starts at that command, so expectations read like
            // "5F01FF".
            if (frame.size() >= 6 && frame.compare(4, 2, "5F") == 0) {
                found.push_back(frame.substr(4));
            }
        }
        return found;
    }

    TemporaryDirectory directory;
    RecordingDisplay display;
    std::unique_ptr<SimDeviceProcess> device;
    Module module{0, uint8_t{0}};
};

TEST_F(UpgradeSequence, FileWithoutLoaderStillStartsAndLoads) {
    start();
    BirdFile file = bird("{\"kind\": \"firmware\", \"address\": 32768, \"size\": 8}");
    EXPECT_EQ(transferLoaderImages(&display, module, file), vErrNone);
    // Even with no loader object in the file, transferLoaderImages sends 5F00 then 5F02 and
    // reports zero blocks transferred.
    EXPECT_EQ(upgradeFrames(), (std::vector<std::string>{"5F00", "5F02"}));
    EXPECT_NE(std::find(display.messages.begin(), display.messages.end(),
                        "Transferred 0 blocks, 0 total bytes"),
              display.messages.end());
}

TEST_F(UpgradeSequence, BlockOf27BytesGoesAs26And1ThenOneSumCheck) {
    start({"--block-size", "64"});
    BirdFile file =
        bird("{\"kind\": \"firmware\", \"address\": 32768, \"size\": 27, \"fill\": 255}");
    ASSERT_EQ(transferLoaderImages(&display, module, file), vErrNone);
    DebugCapture capture(DEBUG_Network_FIRM);
    UpdaterEntity entity;
    // A second entity on the same module performs one prepare and one transfer by hand, so its
    // frames follow the two sent for the loader start.
    entity.init(&module, 0, true, false);
    std::vector<BirdObject> images = file.getObjects(BIRD_OBJ_FIRMWARE);
    uint16_t blockSize = 0;
    ASSERT_EQ(entity.TransferPrepare(images[0].data, images[0].length, 0, blockSize), vErrNone);
    EXPECT_EQ(blockSize, 64);
    // With a 64-byte block, the 27 bytes of 0xFF go as one 26-byte frame and one 1-byte frame.
    // Then come 5F04 and 5F05 carrying 001B, the length 27. The logged sum 00001AE5 is 27 × 255 =
    // 6885.
    EXPECT_EQ(entity.FirmwareTransfer(images[0].data, images[0].length, blockSize, &display),
              vErrNone);
    std::vector<std::string> frames = upgradeFrames();
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(frames[3].substr(0, 4), "5F01");
    EXPECT_EQ(frames[3].size(), 4u + 2 * 26);
    EXPECT_EQ(frames[4], "5F01FF");
    EXPECT_EQ(frames[5], "5F04");
    EXPECT_EQ(frames[6], "5F05001B");
    EXPECT_NE(capture.text().find("[00001AE5 == 00001AE5]"), std::string::npos);
}

TEST_F(UpgradeSequence, EmptyImageIsPreparedButSendsNothing) {
    start();
    BirdFile file = bird("{\"kind\": \"firmware\", \"address\": 32768, \"size\": 0}");
    ASSERT_EQ(transferLoaderImages(&display, module, file), vErrNone);
    DebugCapture capture(DEBUG_Network_FIRM);
    EXPECT_EQ(transferFirmwareImages(&display, module, file, true, false), vErrNone);
    std::vector<std::string> frames = upgradeFrames();
    // For a zero-size image, only the prepare frame and 5F06 follow the loader start; no block
    // frame is sent. The prepare frame's data ends in 8000, the image address 32768 in hex.
    EXPECT_EQ(frames, (std::vector<std::string>{"5F00", "5F02", "5F030000008000", "5F06"}));
    EXPECT_NE(capture.text().find("NETWORK: transferred 4 of 4 bytes\n"), std::string::npos);
}

TEST_F(UpgradeSequence, PrepareErrorEndsTheTransferWithoutRetry) {
    BirdFile file = loaderStarted("prepare-error");
    DebugCapture capture(DEBUG_Updater);
    EXPECT_EQ(transferFirmwareImages(&display, module, file, true, false), vErrInvalidOption);
    // The prepare failure's code is returned as it is and logged, and no display message may
    // mention Retry.
    EXPECT_NE(capture.text().find("Error firmware transfer init: [29, vErrInvalidOption].\n"),
              std::string::npos);
    for (const std::string &message : display.messages) {
        EXPECT_EQ(message.find("Retry"), std::string::npos) << message;
    }
}

TEST_F(UpgradeSequence, ImagesAreRetriedFiveTimesInAll) {
    BirdFile file = loaderStarted("bad-sum:always");
    DebugCapture capture(DEBUG_Updater);
    EXPECT_EQ(transferFirmwareImages(&display, module, file, true, false), vErrInvalidOption);
    std::vector<std::string> retries;
    for (const std::string &message : display.messages) {
        if (message.rfind("  Retry ", 0) == 0) {
            retries.push_back(message);
        }
    }
    // Five attempts mean the first try plus four retries, each announced on the display as "
    // Retry n".
    EXPECT_EQ(retries,
              (std::vector<std::string>{"  Retry 1", "  Retry 2", "  Retry 3", "  Retry 4"}));
    EXPECT_NE(capture.text().find("Error firmware transfer block failed.\n"), std::string::npos);
}

// A device that keeps answering with another count, or offers blocks of 0 bytes, fails the
// image (and so its retries) instead of holding the transfer for ever.
TEST_F(UpgradeSequence, EndlessRefusalsAndEmptyBlocksFailTheImage) {
    for (const char *fault : {"short-count:always", "prepare-zero:always"}) {
        SCOPED_TRACE(fault);
        // Each pass starts a new simulated device through loaderStarted, so the module's previous
        // connection is dropped first.
        module.disconnect();
        BirdFile file = loaderStarted(fault);
        // Only failure is required, not a particular code; what matters is that the call returns
        // rather than holding the transfer.
        EXPECT_NE(transferFirmwareImages(&display, module, file, true, false), vErrNone);
    }
}

TEST_F(UpgradeSequence, UnansweredLoaderStartReconnects) {
    start({"--upgrade-fault", "load-restart", "--restart-ms", "100"});
    BirdFile file = bird("{\"kind\": \"firmware\", \"address\": 32768, \"size\": 10}");
    // Captures both network masks so the reconnect attempt line is seen. The device restarts 100
    // ms after the loader start and leaves it unanswered.
    DebugCapture capture(DEBUG_Network | DEBUG_Network_FIRM);
    EXPECT_EQ(transferLoaderImages(&display, module, file), vErrNone);
    EXPECT_NE(capture.text().find("NETWORK: Attempting to reconnect. Attempt: 1 of 5\n"),
              std::string::npos);
    EXPECT_TRUE(module.isConnected());
}

} // namespace
