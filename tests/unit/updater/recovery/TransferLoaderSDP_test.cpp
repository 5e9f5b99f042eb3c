/*
 * These tests run the loader transfer over the Serial Download Protocol against a simulated ROM.
 * The parametrised suite covers both transports: HID, selected by the port name "USB", and a
 * serial pseudo-terminal. transferLoaderSDP reads the BIRD file's loader and entry objects, fills
 * the chip identifier, writes each image and jumps to the entry. SdpProtocol takes a single
 * transport and drives writeFile and readStatus on it directly. The checks cover what the ROM
 * received (writes, jumps and per-command counts), how the protocol reports ROM faults, how both
 * transports parse status replies and HID reports, and the layout of a command report.
 */
#include "Messages.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SdpProtocol.h"
#include "recovery/Serial_SDPLoader.h"
#include "recovery/TransferLoaderSDP.h"
#include "support/BirdWriter.h"
#include "support/DebugCapture.h"
#include "support/ImxRomSimulator.h"
#include "support/RecordingDisplay.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// 0x00910000 is 9502720 in decimal, which is the address the entry-object case writes in its JSON.
constexpr uint32_t kFirstAddress = 0x00910000;
constexpr uint32_t kSecondAddress = 0x00920000;
// The simulated chip's fuses unless told otherwise.
const ChipIdentifier kRomIdentifier = {1, 2, 3, 4};

// Byte i is (i * 7 + seed) mod 256, so different seeds give distinguishable images.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + seed);
    }
    return bytes;
}

// Builds one loader object as JSON, with a decimal address and the bytes as hex text.
std::string loaderObject(uint32_t address, const std::vector<uint8_t> &bytes) {
    return "{\"kind\": \"loader\", \"address\": " + std::to_string(address) + ", \"hex\": \"" +
           hexText(bytes) + "\"}";
}

// A BIRD file of the objects (JSON texts, comma-separated) in the directory.
BirdFile birdWith(const TemporaryDirectory &directory, const std::string &objects) {
    // Each test uses its own directory, so the fixed file name never collides.
    std::string path = directory.file("loader.bird");
    writeBirdFiles({{path, "{\"objects\": [" + objects + "]}"}});
    return BirdFile(path);
}

enum class Transport { hid, serial };

// The literal "USB" selects HID; any other text is taken as a serial path.
std::string portFor(Transport transport, const ImxRomSimulator &rom) {
    return transport == Transport::hid ? "USB" : rom.ptyPath();
}

// Builds a transport for tests that drive SdpProtocol directly, without transferLoaderSDP.
std::unique_ptr<SDPLoader_Interface> loaderFor(Transport transport, const ImxRomSimulator &rom) {
    if (transport == Transport::hid) {
        return std::make_unique<HID_SDPLoader>(sdp::kVendorId, sdp::kProductId);
    }
    return std::make_unique<Serial_SDPLoader>(rom.ptyPath());
}

class TransferLoaderSDPTest : public ::testing::TestWithParam<Transport> {};

// Without an entry object the jump goes to sdp::kDefaultEntryAddress. The images are written in
// file order, and there is exactly one jump. The logged size counts one byte for the report id on
// top of each chunk: 2500 bytes give 1025, 1025 and 453, and tell is the running total.
TEST_P(TransferLoaderSDPTest, WritesEveryLoaderImageThenJumpsToTheEntry) {
    struct Case {
        std::string name;
        std::string entry; // JSON of the entry object, empty for none
        uint32_t jump;
    };
    const std::vector<Case> cases = {
        {"no entry object", "", sdp::kDefaultEntryAddress},
        {"entry object", R"({"kind": "entry", "address": 9502720})", 0x00910000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ImxRomSimulator rom;
        ASSERT_TRUE(rom.running());
        TemporaryDirectory directory;
        std::vector<uint8_t> first = pattern(2500, 3);
        std::vector<uint8_t> second = pattern(100, 9);
        std::string objects = loaderObject(kFirstAddress, first) + ", " +
                              loaderObject(kSecondAddress, second) +
                              (c.entry.empty() ? "" : ", " + c.entry);
        BirdFile bird = birdWith(directory, objects);
        RecordingDisplay display;
        DebugCapture log(DEBUG_iMXSerial);
        ChipIdentifier identifier{};

        EXPECT_EQ(transferLoaderSDP(&display, bird, portFor(GetParam(), rom), identifier),
                  vErrNone);

        EXPECT_EQ(identifier, kRomIdentifier);
        using Write = std::pair<uint32_t, std::string>;
        EXPECT_EQ(rom.writes(), (std::vector<Write>{{kFirstAddress, hexText(first)},
                                                    {kSecondAddress, hexText(second)}}));
        EXPECT_EQ(rom.jumps(), std::vector<uint32_t>{c.jump});
        // The 2500 bytes go as 1024, 1024 and 452 bytes, each behind the data report's id.
        std::string text = log.text();
        EXPECT_NE(text.find("Loop: 0, tell: 1024, size: 1025\n"), std::string::npos);
        EXPECT_NE(text.find("Loop: 1, tell: 2048, size: 1025\n"), std::string::npos);
        EXPECT_NE(text.find("Loop: 2, tell: 2500, size: 453\n"), std::string::npos);
        EXPECT_NE(text.find("Loader Transfer Successful"), std::string::npos);
    }
}

// "no-ack:always" uses every status request and writes nothing. "no-ack:4" stays silent for four
// requests, yet the write succeeds with the count at kStatusAttempts. A reply during the data
// phase stops after one request. A wrong completion status comes after the file was stored.
TEST_P(TransferLoaderSDPTest, WriteFileReportsHowTheRomFailedIt) {
    struct Case {
        std::string fault;
        int result;
        long statusRequests;
        size_t filesWritten;
    };
    const std::vector<Case> cases = {
        {"no-ack:always", sdp::kNoStatusBefore, sdp::kStatusAttempts, 0},
        {"no-ack:4", sdp::kWriteOk, sdp::kStatusAttempts, 1},
        {"reply-during-data", sdp::kAnsweredDuringData, 1, 0},
        {"wrong-status", sdp::kBadCompletion, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        ImxRomSimulator rom({"--fault", c.fault});
        ASSERT_TRUE(rom.running());
        SdpProtocol protocol;
        ASSERT_TRUE(protocol.setLoader(loaderFor(GetParam(), rom)));
        ASSERT_TRUE(protocol.loader()->open());

        EXPECT_EQ(protocol.writeFile(pattern(2500, 1), kFirstAddress), c.result);
        // stats() counts the commands the ROM received, by name.
        EXPECT_EQ(rom.stats()["ERROR_STATUS"], c.statusRequests);
        EXPECT_EQ(rom.writes().size(), c.filesWritten);
    }
}

// The first image's bad status stops the transfer, so the second image is never sent and no jump
// follows.
TEST_P(TransferLoaderSDPTest, AFailedImageEndsTheTransferWithoutAJump) {
    ImxRomSimulator rom({"--fault", "wrong-status"});
    ASSERT_TRUE(rom.running());
    TemporaryDirectory directory;
    BirdFile bird = birdWith(directory, loaderObject(kFirstAddress, pattern(10, 0)) + ", " +
                                            loaderObject(kSecondAddress, pattern(10, 1)));
    RecordingDisplay display;
    ChipIdentifier identifier{};

    EXPECT_EQ(transferLoaderSDP(&display, bird, portFor(GetParam(), rom), identifier),
              vErrConnection);
    EXPECT_EQ(rom.stats()["WRITE_FILE"], 1);
    EXPECT_TRUE(rom.jumps().empty());
}

// The objects of a damaged file stop where one could not hold its fields; the rest is lost.
TEST_P(TransferLoaderSDPTest, ADamagedFileIsRefusedBeforeTheRomHearsAnything) {
    // Raw objects of types 0 and 5 carry only 3 bytes, too few for their fields. Each case is
    // refused as vErrParse with a display error, and every ROM command count stays zero.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"loader of 3 bytes", R"({"kind": "raw", "type": 0, "hex": "009100"})"},
        {"entry of 3 bytes", R"({"kind": "raw", "type": 5, "hex": "009100"})"},
    };
    for (const auto &[name, damage] : cases) {
        SCOPED_TRACE(name);
        ImxRomSimulator rom;
        ASSERT_TRUE(rom.running());
        TemporaryDirectory directory;
        BirdFile bird =
            birdWith(directory, loaderObject(kFirstAddress, pattern(10, 0)) + ", " + damage + ", " +
                                    loaderObject(kSecondAddress, pattern(10, 1)));
        RecordingDisplay display;
        ChipIdentifier identifier{};

        EXPECT_EQ(transferLoaderSDP(&display, bird, portFor(GetParam(), rom), identifier),
                  vErrParse);
        EXPECT_EQ(display.errors,
                  std::vector<std::string>{"Damaged BIRD file " + directory.file("loader.bird") +
                                           ": its objects do not match what it declares (-X "
                                           "0x8 shows the details)"});
        for (const auto &[command, count] : rom.stats()) {
            EXPECT_EQ(count, 0) << command;
        }
    }
}

// The first WRITE_FILE is asked for ERROR_STATUS through the transport: any bytes left on the
// line before, which the ROM framed with the command, must not shift it.
TEST(Serial_SDPLoader, StrayBytesOnTheLineShiftNoCommand) {
    // The ROM counts each whole 16-byte frame of noise as INVALID, plus one frame that restores
    // the framing: 0 or 15 give 1, and 16 or 20 give 2.
    for (int noise : {0, 1, 7, 15, 16, 20}) {
        SCOPED_TRACE(noise);
        ImxRomSimulator rom({"--line-noise", std::to_string(noise)});
        ASSERT_TRUE(rom.running());
        SdpProtocol protocol;
        ASSERT_TRUE(protocol.setLoader(std::make_unique<Serial_SDPLoader>(rom.ptyPath())));
        ASSERT_TRUE(protocol.loader()->open());
        std::vector<uint8_t> bytes = pattern(1500, 5);

        EXPECT_EQ(protocol.writeFile(bytes, kFirstAddress), sdp::kWriteOk);
        using Write = std::pair<uint32_t, std::string>;
        EXPECT_EQ(rom.writes(), (std::vector<Write>{{kFirstAddress, hexText(bytes)}}));
        // Each whole frame of noise, and the one frame that brought the framing back.
        EXPECT_EQ(rom.stats()["INVALID"], noise / 16 + 1);
    }
}

// The words of a reply are numbered from the one after the HAB word, four bytes each.
TEST(SDPLoader, StatusIndexNNamesTheNthWordOfTheReply) {
    // Each reply starts with the 4 HAB bytes, and HID wraps them between the status and reply
    // report ids. Word n is appended as n, A0, B0, C0, which reads little-endian as 0xC0B0A0nn.
    std::vector<uint8_t> serialReply{0x56, 0x78, 0x78, 0x56};
    std::vector<uint8_t> hidReply{sdp::kHidStatusReportId, 0x56, 0x78, 0x78, 0x56,
                                  sdp::kHidReplyReportId};
    for (uint8_t n = 0; n <= sdp::kMaxStatusIndex; ++n) {
        for (std::vector<uint8_t> *reply : {&serialReply, &hidReply}) {
            reply->insert(reply->end(), {n, 0xA0, 0xB0, 0xC0});
        }
    }
    HID_SDPLoader hid(sdp::kVendorId, sdp::kProductId);
    // parseStatus works on bytes alone, so a loader built with an empty path and never opened can
    // parse.
    Serial_SDPLoader serial("");
    for (uint32_t n = 0; n <= sdp::kMaxStatusIndex; ++n) {
        SCOPED_TRACE(n);
        uint32_t fromSerial = 0;
        uint32_t fromHid = 0;
        EXPECT_TRUE(serial.parseStatus(serialReply, n, fromSerial));
        EXPECT_TRUE(hid.parseStatus(hidReply, n, fromHid));
        EXPECT_EQ(fromSerial, 0xC0B0A000 | n);
        EXPECT_EQ(fromHid, 0xC0B0A000 | n);
        // A serial reply that ends within word n holds no word n.
        std::vector<uint8_t> cut(serialReply.begin(), serialReply.begin() + 4 * n + 7);
        EXPECT_FALSE(serial.parseStatus(cut, n, fromSerial));
    }
    uint32_t word = 0;
    EXPECT_FALSE(serial.parseStatus(serialReply, sdp::kMaxStatusIndex + 1, word));
    EXPECT_FALSE(hid.parseStatus(hidReply, sdp::kMaxStatusIndex + 1, word));
}

// Names the instantiations Hid and Serial in the test names.
INSTANTIATE_TEST_SUITE_P(Transports, TransferLoaderSDPTest,
                         ::testing::Values(Transport::hid, Transport::serial),
                         [](const auto &info) {
                             return info.param == Transport::hid ? "Hid" : "Serial";
                         });

// Case differs in "usb" and a suffix in "USB1", so both fall to the serial loader, like "COM3".
// Opening fails with vErrNotReady, and the ROM on USB never gets a status request.
TEST(TransferLoaderSDP, OnlyTheExactNameUsbSelectsTheHidLoader) {
    // The ROM waits on USB; every other name is taken as a serial port, which does not exist.
    for (const std::string port : {"usb", "USB1", "COM3"}) {
        SCOPED_TRACE(port);
        ImxRomSimulator rom;
        ASSERT_TRUE(rom.running());
        TemporaryDirectory directory;
        BirdFile bird = birdWith(directory, loaderObject(kFirstAddress, pattern(10, 0)));
        RecordingDisplay display;
        DebugCapture log(0);
        ChipIdentifier identifier{};

        EXPECT_EQ(transferLoaderSDP(&display, bird, port, identifier), vErrNotReady);
        EXPECT_NE(log.text().find("Unable to open Serial Port: " + port + "\n"), std::string::npos);
        EXPECT_EQ(rom.stats()["ERROR_STATUS"], 0);
    }
}

TEST(TransferLoaderSDP, NoRomOnUsbIsNotReady) {
    TemporaryDirectory directory;
    BirdFile bird = birdWith(directory, loaderObject(kFirstAddress, pattern(10, 0)));
    RecordingDisplay display;
    ChipIdentifier identifier{};
    // Points QM_USB_SIM at a socket nothing listens on. It is unset afterwards so later tests see
    // no trace of it.
    setenv("QM_USB_SIM", directory.file("nobody.sock").c_str(), 1);

    EXPECT_EQ(transferLoaderSDP(&display, bird, "USB", identifier), vErrNotReady);
    unsetenv("QM_USB_SIM");
}

TEST(HID_SDPLoader, AStatusReplyOfAnyOtherLengthIsAskedForAgain) {
    struct Case {
        std::string fault;
        bool answered;
    };
    // 69 and 71 bytes in place of 70.
    const std::vector<Case> cases = {
        {"short-reply:always", false},
        {"long-reply:always", false},
        {"short-reply:4", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        ImxRomSimulator rom({"--fault", c.fault});
        ASSERT_TRUE(rom.running());
        SdpProtocol protocol;
        ASSERT_TRUE(protocol.setLoader(loaderFor(Transport::hid, rom)));
        ASSERT_TRUE(protocol.loader()->open());

        EXPECT_EQ(protocol.readStatus(), c.answered);
        EXPECT_EQ(rom.stats()["ERROR_STATUS"], sdp::kStatusAttempts);
    }
}

TEST(HID_SDPLoader, AStatusReportCountsAsItsIdAndFourBytes) {
    struct Case {
        uint8_t id;
        uint32_t received;
        std::string appended;
    };
    // Report 3 contributes its id and exactly 4 bytes: zero-padded when fewer arrived (2 gives
    // 0301000000), cut when more did (65). Other ids contribute the received bytes as they are.
    // The count returned is the number of bytes appended.
    const std::vector<Case> cases = {
        {3, 5, "0301020304"}, {3, 2, "0301000000"}, {3, 65, "0301020304"},
        {4, 3, "040102"},     {5, 1, "05"},
    };
    for (const Case &c : cases) {
        std::array<uint8_t, sdp::kHidReportCapacity> report{c.id};
        for (uint32_t i = 1; i < c.received; ++i) {
            report[i] = static_cast<uint8_t>(i);
        }
        std::vector<uint8_t> buffer{0xAA};
        size_t count = HID_SDPLoader::appendReport(buffer, report, c.received);
        EXPECT_EQ(hexText(buffer), "AA" + c.appended) << int{c.id} << " " << c.received;
        EXPECT_EQ(count, buffer.size() - 1);
    }
}

TEST(HID_SDPLoader, OnlyReport3ThenReport4CarriesTheStatusWord) {
    auto report = [](uint8_t id, size_t size, uint8_t fill) {
        std::vector<uint8_t> bytes(size, fill);
        bytes[0] = id;
        return bytes;
    };
    auto join = [](std::vector<uint8_t> first, const std::vector<uint8_t> &second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> reply;
        bool parsed;
    };
    // Each reply is kHidReplySize bytes, as 5 + 65 or 35 + 35. Only report 3 followed by report 4
    // parses, and on a refusal the word stays 0.
    const std::vector<Case> cases = {
        {"report 3, report 4", join(report(3, 5, 0x11), report(4, 65, 0x88)), true},
        {"report 4, report 3", join(report(4, 65, 0x88), report(3, 5, 0x11)), false},
        {"two others", join(report(7, 35, 0x88), report(7, 35, 0x88)), false},
        {"report 3, another", join(report(3, 5, 0x11), report(5, 65, 0x88)), false},
    };
    HID_SDPLoader loader(sdp::kVendorId, sdp::kProductId);
    for (const Case &c : cases) {
        ASSERT_EQ(c.reply.size(), sdp::kHidReplySize) << c.name;
        uint32_t word = 0;
        EXPECT_EQ(loader.parseStatus(c.reply, 0, word), c.parsed) << c.name;
        EXPECT_EQ(word, c.parsed ? sdp::kCompleteStatus : 0) << c.name;
    }
}

// In the stall fault nothing reads the pseudo-terminal. The transfer fails with vErrConnection and
// logs "takes no bytes" without blocking, and the ROM records no write.
TEST(Serial_SDPLoader, APortNobodyReadsFailsInsteadOfHanging) {
    ImxRomSimulator rom({"--fault", "stall"});
    ASSERT_TRUE(rom.running());
    TemporaryDirectory directory;
    BirdFile bird = birdWith(directory, loaderObject(kFirstAddress, pattern(2500, 0)));
    RecordingDisplay display;
    DebugCapture log(DEBUG_iMXSerial);
    ChipIdentifier identifier{};

    EXPECT_EQ(transferLoaderSDP(&display, bird, rom.ptyPath(), identifier), vErrConnection);
    EXPECT_NE(log.text().find("takes no bytes"), std::string::npos) << log.text();
    EXPECT_TRUE(rom.writes().empty());
}

TEST(SdpProtocol, TakesOneTransportOnly) {
    // setLoader refuses null, and it refuses a second transport once one is set.
    SdpProtocol protocol;
    EXPECT_FALSE(protocol.setLoader(nullptr));
    EXPECT_TRUE(protocol.setLoader(std::make_unique<Serial_SDPLoader>("/dev/null")));
    EXPECT_FALSE(protocol.setLoader(std::make_unique<Serial_SDPLoader>("/dev/null")));
}

// The address 0x00910000 and the count 2500 = 0x09C4 appear big-endian in the hex. Every command,
// even one without arguments, is kCommandReportSize bytes long.
TEST(SdpProtocol, CommandReportsAreSeventeenBigEndianBytes) {
    EXPECT_EQ(hexText(sdp::buildCommand(sdp::kWriteFile, 0x00910000, 2500)),
              "0104040091000020000009C40000000000");
    EXPECT_EQ(hexText(sdp::buildCommand(sdp::kJumpAddress, 0x20000400, 0)),
              "010B0B2000040000000000000000000000");
    EXPECT_EQ(sdp::buildCommand(sdp::kErrorStatus, 0, 0).size(), sdp::kCommandReportSize);
}

} // namespace
