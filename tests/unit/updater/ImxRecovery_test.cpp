/*
 * Drives the i.MX recovery path against a simulated boot ROM. _get_fingerprint_imx loads a loader
 * from a BIRD file or from the device's latest store download, starts it and reads back the chip
 * fingerprint. recoverOverLink sends a firmware file's images through the running loader. Each
 * test builds a fresh simulator, a temporary store and a display that records messages. It then
 * checks what the simulated ROM received through its write log, stats and command queries.
 */
#include "ImxRecovery.h"
#include "UpdaterApp.h"
#include "recovery/TransferLoaderSDP.h"
#include "support/BirdWriter.h"
#include "support/ImxRomSimulator.h"
#include "support/RecordingDisplay.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
// The loader image's load address. The 9502720 in the BIRD text below is this value written in
// decimal, which is why writes() must report it.
constexpr uint32_t kLoaderAddress = 0x00910000;
const std::string kLoaderHex = "0102030405060708090A";
const std::vector<std::string> kFingerprintArguments = {
    "--loader-serial", "40F5849A", "--fingerprint", "11111111,22222222,33333333,44444444"};
// The start of a frame calling the system entity's option 11, the reset.
const std::string kResetFrame = " 0603038B";
// The four words given to the simulator as --fingerprint, in reverse order, which is how the
// fingerprint read back must hold them.
const ChipFingerprint kReversed = {0x44444444, 0x33333333, 0x22222222, 0x11111111};
// The simulated chip's fingerprint unless told otherwise.
const ChipFingerprint kDefaultFingerprint = {4, 3, 2, 1};

// A live loader's BIRD file at path: one loader image.
void writeLiveLoader(const std::string &path) {
    // Splices kLoaderHex into the raw JSON text, so the image written at the loader address is
    // exactly those bytes.
    writeBirdFiles({{path, R"({"objects": [{"kind": "loader", "address": 9502720, "hex": ")" +
                               kLoaderHex + "\"}]}"}});
}

// An application whose store lives in the directory; it never reaches a server.
struct App {
    TemporaryDirectory directory;
    RecordingDisplay display;
    UpdaterApp app{"http://127.0.0.1:9", directory.file("store"), &display};
};

TEST(GetFingerprintImx, ABirdFileNeedsTheDevicesSerialNumber) {
    // Neither a zero serial nor 0xDEADDEAD is accepted alongside a BIRD file name. The same single
    // error is expected for both, and the ROM records no error status.
    for (uint32_t serial : {0u, 0xDEADDEADu}) {
        SCOPED_TRACE(serial);
        ImxRomSimulator rom;
        ASSERT_TRUE(rom.running());
        App app;
        std::string bird = app.directory.file("loader.bird");
        writeLiveLoader(bird);
        ChipFingerprint fingerprint{};

        EXPECT_FALSE(
            _get_fingerprint_imx(&app.display, app.app, "USB", serial, bird, fingerprint, true));
        EXPECT_EQ(app.display.errors,
                  std::vector<std::string>{"Add serial number or remove the bird filename to use "
                                           "a default recovery image."});
        EXPECT_EQ(rom.stats()["ERROR_STATUS"], 0);
    }
}

TEST(GetFingerprintImx, StartsTheLoaderAndReadsTheWordsLastFirst) {
    for (bool overHid : {true, false}) {
        SCOPED_TRACE(overHid ? "HID" : "serial");
        ImxRomSimulator rom(kFingerprintArguments);
        ASSERT_TRUE(rom.running());
        App app;
        std::string bird = app.directory.file("loader.bird");
        writeLiveLoader(bird);
        ChipFingerprint fingerprint{};

        // The port is "USB" for HID or the simulator's pseudo-terminal for serial. The final true
        // goes with finding the reset frame among the loader's frames.
        EXPECT_TRUE(_get_fingerprint_imx(&app.display, app.app, overHid ? "USB" : rom.ptyPath(),
                                         kSerial, bird, fingerprint, true));
        EXPECT_EQ(fingerprint, kReversed);
        using Write = std::pair<uint32_t, std::string>;
        EXPECT_EQ(rom.writes(), (std::vector<Write>{{kLoaderAddress, kLoaderHex}}));
        EXPECT_NE(rom.command("loader frames").find(kResetFrame), std::string::npos);
    }
}

TEST(GetFingerprintImx, TakesTheDevicesLatestDownloadFromTheStore) {
    ImxRomSimulator rom(kFingerprintArguments);
    ASSERT_TRUE(rom.running());
    App app;
    std::string device = app.directory.file("store") + "/40F5849A";
    std::filesystem::create_directories(device);
    writeLiveLoader(device + "/1001.bird");
    writeWholeFile(device + "/.settings", "LATEST_DOWNLOAD=1001.bird\n");
    ChipFingerprint fingerprint{};

    // An empty BIRD name makes the call take the file named by LATEST_DOWNLOAD in the device's
    // .settings under the store. With false as the last argument, no reset frame is expected.
    EXPECT_TRUE(
        _get_fingerprint_imx(&app.display, app.app, "USB", kSerial, "", fingerprint, false));
    EXPECT_EQ(fingerprint, kReversed);
    EXPECT_EQ(rom.writes().size(), 1u);
    EXPECT_EQ(rom.command("loader frames").find(kResetFrame), std::string::npos);
}

TEST(RecoverOverLink, TheLiveLoaderGetsExactlyTheFirmwareImages) {
    ImxRomSimulator rom;
    ASSERT_TRUE(rom.running());
    App app;
    std::string loader = app.directory.file("loader.bird");
    writeLiveLoader(loader);
    std::string firmware = app.directory.file("firmware.bird");
    std::vector<uint8_t> large(1500);
    for (size_t i = 0; i < large.size(); ++i) {
        // Fills 1500 bytes with a varying pattern, so any change to the large image's content
        // shows in the hex compared below.
        large[i] = static_cast<uint8_t>(i * 31 + i / 7);
    }
    const std::vector<std::string> images = {hexText(large), "00112233445566778899"};
    writeBirdFiles(
        {{firmware, R"({"objects": [{"kind": "loader", "address": 9502720, "hex": "EEEE"},
        {"kind": "firmware", "address": 4096, "hex": ")" +
                        images[0] + R"("},
        {"kind": "firmware", "address": 65536, "hex": ")" +
                        images[1] + "\"}]}"}});
    BirdFile loaderFile(loader);
    ChipIdentifier identifier{};
    // The loader must already be running before recoverOverLink, so it is sent with
    // transferLoaderSDP first.
    ASSERT_EQ(transferLoaderSDP(&app.display, loaderFile, "USB", identifier), vErrNone);
    BirdFile firmwareFile(firmware);

    EXPECT_TRUE(recoverOverLink(&app.display, firmwareFile, kSerial, kDefaultFingerprint));
    std::string dump = rom.file("upgrade.json");
    ASSERT_EQ(rom.command("loader upgrade-dump " + dump), "ok");
    std::string received = readWholeFile(dump);
    EXPECT_NE(rom.command("loader upgrade").find("images=2"), std::string::npos);
    // The firmware file also holds a loader object, EEEE, which must not appear in what the loader
    // received; only the two firmware images may.
    EXPECT_EQ(received.find(R"("kind": "loader")"), std::string::npos);
    for (const std::string &hex : images) {
        std::string lower = hex;
        // The dump holds hex in lower case, so the expected hex is lowered before searching.
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_NE(received.find(R"("hex": ")" + lower + "\""), std::string::npos);
    }
}

TEST(RecoverOverLink, WithoutASerialNumberOnlyTheDefaultLoaderIsTaken) {
    // Serial number 0 would connect to whatever device comes first; here another device.
    ImxRomSimulator rom({"--loader-serial", "40F5849A"});
    ASSERT_TRUE(rom.running());
    App app;
    std::string loader = app.directory.file("loader.bird");
    writeLiveLoader(loader);
    BirdFile loaderFile(loader);
    ChipIdentifier identifier{};
    ASSERT_EQ(transferLoaderSDP(&app.display, loaderFile, "USB", identifier), vErrNone);

    EXPECT_FALSE(recoverOverLink(&app.display, loaderFile, 0, kDefaultFingerprint));
    EXPECT_EQ(app.display.errors, std::vector<std::string>{"Could not connect to device"});
    // No connection reached the loader at all: a zero serial is refused rather than tried against
    // whichever device comes first.
    EXPECT_NE(rom.command("loader stats").find(" connections=0"), std::string::npos);
}

} // namespace
