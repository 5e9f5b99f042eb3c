// The serial ISP client against the simulated LPC boot ROM on a pseudo-terminal: what the chip
// received, what its flash holds, and how the client takes the chip's refusals and faults.
#include "recovery/NXPSerialISP.h"

#include "support/BirdWriter.h"
#include "support/DebugCapture.h"
#include "support/PeerProcess.h"
#include "support/RecordingDisplay.h"
#include "support/ScriptedStream.h"
#include "support/TemporaryDirectory.h"

#include "Messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Size of the simulated flash, 0x80000 bytes or 512 KiB. expectedFlash builds its reference image
// at this length, and the plan checks below name 0x00080000 as the end that no image may reach
// past.
constexpr uint32_t kFlashSize = 0x80000;

// One simulated chip; its flash is read through a dump.
class LpcChip {
  public:
    // The simulator announces its pseudo-terminal in its first line as "ready pty <path>". rfind
    // with position 0 only matches at the start, so any other first line leaves path_ empty, which
    // SynchronisedChip::SetUp asserts against.
    explicit LpcChip(std::vector<std::string> options = {}) : peer_("lpc_isp_sim.py", options) {
        const std::string prefix = "ready pty ";
        if (peer_.firstLine().rfind(prefix, 0) == 0) {
            path_ = peer_.firstLine().substr(prefix.size());
        }
    }

    const std::string &path() const { return path_; }
    // state returns the simulator's state as text, and tests search it for fragments such as
    // "\"synced\": true". control sends a raw command such as "fault resend 1" or "clear", whose
    // accepted reply is "ok".
    std::string state() { return peer_.command("state"); }
    std::string control(const std::string &line) { return peer_.command(line); }
    // Has the simulator write its whole flash into this chip's own temporary directory, then reads
    // the file back so tests can compare it byte for byte with expectedFlash.
    std::string flash() {
        std::string file = directory_.file("flash.bin");
        peer_.command("dump " + file);
        return readWholeFile(file);
    }

  private:
    PeerProcess peer_;
    TemporaryDirectory directory_;
    std::string path_;
};

// A substring test used for both captured debug logs and simulator state text. An empty part
// always matches, so an empty expected log checks nothing.
bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A chip already synchronised, and a client on it.
class SynchronisedChip : public ::testing::Test {
  protected:
    // ASSERT in SetUp ends the test before its body runs. Every SynchronisedChip test therefore
    // starts with an opened port at 115200 and a completed Synchronize.
    void SetUp() override {
        ASSERT_FALSE(chip.path().empty());
        ASSERT_EQ(isp.openPort(chip.path().c_str(), 115200), vErrNone);
        ASSERT_EQ(isp.Synchronize(), vErrNone);
    }

    // chip is declared before isp, so isp is destroyed first, while the simulator process is still
    // alive.
    LpcChip chip;
    NXPSerialISP isp;
};

// Deterministic test bytes. The (i >> 8) term shifts each 256-byte block by one, so blocks do not
// repeat. For example, with seed 1, byte 0 is 17 and byte 256 is (33536 + 17 + 1) & 0xFF = 18.
std::vector<uint8_t> pattern(size_t count, unsigned seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    }
    return bytes;
}

// The layout behind the table: 4 KiB sectors 0 to 15 cover up to 0xFFFF, and 32 KiB sectors start
// at 0x10000. Sector 29 starts at 0x10000 + 13 * 0x8000 = 0x78000. Every address from 0x80000 up,
// including 0xFFFFFFFF, gives 30, one past the last sector.
TEST(NXPSerialISPParts, SectorsFollowTheFlashLayout) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x00000000, 0},  {0x00000FFF, 0},  {0x00001000, 1},  {0x0000F000, 15},
        {0x0000FFFF, 15}, {0x00010000, 16}, {0x00017FFF, 16}, {0x00018000, 17},
        {0x00078000, 29}, {0x0007FFFF, 29}, {0x00080000, 30}, {0xFFFFFFFF, 30},
    };
    for (auto [address, sector] : cases) {
        EXPECT_EQ(lpcSectorOf(address), sector) << std::hex << address;
    }
}

// The number is read from the start of the text, and a 0x prefix is accepted, so "0x0F" names
// status 15. A missing line ending does not matter. Numbers outside the table, negative numbers,
// empty text and non-numeric text all give "Unknown error".
TEST(NXPSerialISPParts, StatusNamesComeFromTheLeadingNumber) {
    const std::pair<const char *, const char *> cases[] = {
        {"0\r\n", "CMD_SUCCESS"},
        {"19\r\n", "CODE_READ_PROTECTION_ENABLED"},
        {"9", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
        {"0x0F", "CMD_LOCKED"},
        {"20\r\n", "Unknown error"},
        {"-1", "Unknown error"},
        {"", "Unknown error"},
        {"OK\r\n", "Unknown error"},
    };
    for (auto [text, name] : cases) {
        EXPECT_STREQ(ispStatusName(text), name) << text;
    }
}

// The first character is the byte count plus 0x20: '#' for 3 and 'M' for 45. Each 3 bytes become 4
// characters, so 45 bytes give 60. A zero six-bit group is written as the grave accent, not a
// space. Traced for "Cat": the groups 16, 54, 5, 52 plus 0x20 give "0V%T".
TEST(NXPSerialISPParts, UuLinesCarryTheirCountAndUseTheGraveAccentForZero) {
    const uint8_t zeros[3] = {};
    EXPECT_EQ(uuEncodeLine(zeros, 3), "#````");
    std::vector<uint8_t> full = pattern(45, 1);
    std::string line = uuEncodeLine(full.data(), 45);
    EXPECT_EQ(line[0], 'M');
    EXPECT_EQ(line.size(), 1u + 60u);
    const uint8_t cat[3] = {'C', 'a', 't'};
    EXPECT_EQ(uuEncodeLine(cat, 3), "#0V%T");
}

// Rates in the table are kept, and the others are replaced as the cases show; for example, 100000
// becomes 115200 and 1200 becomes 2400. A fresh client per case reopens the same pseudo-terminal.
TEST(NXPSerialISPPort, RequestedRatesMapToTheTable) {
    LpcChip chip;
    const std::pair<uint32_t, uint32_t> cases[] = {
        {115200, 115200}, {100000, 115200}, {300000, 9600}, {1200, 2400}, {230400, 230400},
    };
    for (auto [requested, used] : cases) {
        NXPSerialISP isp;
        EXPECT_EQ(isp.openPort(chip.path().c_str(), requested), vErrNone);
        EXPECT_EQ(isp.baudRate(), used) << requested;
    }
}

// A regular file, a missing path and an empty name are all refused, both by openPort and by the
// one-call syncAndReadSerial.
TEST(NXPSerialISPPort, PortsThatAreNoTerminalsDoNotOpen) {
    TemporaryDirectory directory;
    std::string regular = directory.file("not-a-port");
    writeWholeFile(regular, "data");
    for (const std::string &name : {regular, directory.file("missing"), std::string("")}) {
        NXPSerialISP isp;
        EXPECT_NE(isp.openPort(name.c_str(), 115200), vErrNone) << name;
        std::array<uint32_t, 4> words{};
        EXPECT_FALSE(syncAndReadSerial(name, 115200, words)) << name;
    }
}

// useStream swaps the port for a scripted stream whose fed bytes are the chip's replies. The
// requested rate is mapped as it is for openPort. Whatever the reply, Unlock writes exactly one "U
// 23130\r\n". A nonzero status or silence gives vErrParam.
TEST(NXPSerialISPPort, AnyStreamCanCarryTheConversation) {
    struct Case {
        const char *reply;
        vErr result;
    };
    const Case cases[] = {
        {"U 23130\r\n0\r\n", vErrNone},
        {"U 23130\r\n15\r\n", vErrParam},
        {"", vErrParam},
    };
    for (const Case &c : cases) {
        ScriptedStream chip;
        std::string reply = c.reply;
        chip.feed(std::vector<uint8_t>(reply.begin(), reply.end()));
        NXPSerialISP isp;
        isp.useStream(chip.stream(), 100000);
        EXPECT_EQ(isp.baudRate(), 115200u);
        EXPECT_EQ(isp.Unlock(), c.result) << c.reply;
        std::string command = "U 23130\r\n";
        EXPECT_EQ(chip.writes(), (std::vector<std::vector<uint8_t>>{
                                     std::vector<uint8_t>(command.begin(), command.end())}));
    }
}

// A zero-size buffer is refused with vErrParam, count is reset to 0 and nothing is written into
// it. The fed "0\r\n" stays unread, so the following GetLine with room still receives it.
TEST(NXPSerialISPPort, ReadsIntoNoRoomAreRefusedAndTakeNothing) {
    ScriptedStream chip;
    chip.feed({'0', '\r', '\n'});
    NXPSerialISP isp;
    isp.useStream(chip.stream(), 115200);
    char never = 'x';
    uint32_t count = 7;
    EXPECT_EQ(isp.GetLine(&never, 0, count, 5), vErrParam);
    EXPECT_EQ(count, 0u);
    count = 7;
    EXPECT_EQ(isp.Response(&never, 0, count, nullptr, 3), vErrParam);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(never, 'x');
    char line[8];
    EXPECT_EQ(isp.GetLine(line, sizeof line, count, 5), vErrNone);
    EXPECT_STREQ(line, "0\r\n");
}

// The simulator's four serial words come back in the order the chip sent them, and the chip
// records itself as synchronised.
TEST(NXPSerialISPIdentify, TheChipsSerialWordsAreReadInOrder) {
    LpcChip chip({"--serial", "0x01020304,4294967295,0,0x80000000"});
    std::array<uint32_t, 4> words{};
    ASSERT_TRUE(syncAndReadSerial(chip.path(), 115200, words));
    EXPECT_EQ(words, (std::array<uint32_t, 4>{0x01020304, 0xFFFFFFFF, 0, 0x80000000}));
    EXPECT_TRUE(contains(chip.state(), "\"synced\": true"));
}

// With the simulator's --latency 60 option delaying replies, the client still synchronises and
// reads nonzero words.
TEST(NXPSerialISPIdentify, RepliesLateByAnAdaptersLatencyStillCount) {
    LpcChip chip({"--latency", "60"});
    std::array<uint32_t, 4> words{};
    EXPECT_TRUE(syncAndReadSerial(chip.path(), 115200, words));
    EXPECT_NE(words, (std::array<uint32_t, 4>{}));
}

// The words start as 7s to show that a failed identification leaves them unwritten. A failed
// synchronisation logs "Could not communicate", while a chip that synchronises but fails the N
// command logs "Got no response".
TEST(NXPSerialISPIdentify, ChipsThatDoNotSynchroniseGiveNoWords) {
    struct Case {
        std::vector<std::string> options;
        const char *log;
    };
    const Case cases[] = {
        {{"--ignore-sync", "1"}, "Could not communicate with device over serial port"},
        {{"--mute"}, "Could not communicate with device over serial port"},
        {{"--crp", "3"}, "Could not communicate with device over serial port"},
        {{"--fail", "N:1"}, "Got no response from chip"},
    };
    for (const Case &c : cases) {
        LpcChip chip(c.options);
        DebugCapture capture(DEBUG_APP);
        std::array<uint32_t, 4> words{7, 7, 7, 7};
        EXPECT_FALSE(syncAndReadSerial(chip.path(), 115200, words)) << c.log;
        EXPECT_TRUE(contains(capture.text(), c.log)) << capture.text();
        EXPECT_EQ(words, (std::array<uint32_t, 4>{7, 7, 7, 7}));
    }
}

// Each syncAndReadSerial call starts its handshake over, so a chip that ignored the first
// synchronisation answers the second.
TEST(NXPSerialISPIdentify, ASyncTheChipMissedWorksWhenTriedAgain) {
    LpcChip chip({"--ignore-sync", "1"});
    std::array<uint32_t, 4> words{};
    EXPECT_FALSE(syncAndReadSerial(chip.path(), 115200, words));
    EXPECT_TRUE(syncAndReadSerial(chip.path(), 115200, words));
}

// resumed() is false only on a fresh chip's first run. In every case echo() reads true afterwards,
// and the chip ends with echo on, even when it started with echo off.
TEST(NXPSerialISPIdentify, AChipStillInCommandModeIsRecognisedWithItsEchoOn) {
    // A chip an earlier run synchronised: freshly here, then left with echo on, then with it
    // off (as a run stopped in its data phase leaves it).
    const std::vector<std::string> cases[] = {
        {}, {"--synced", "115200"}, {"--synced", "115200", "--echo-off"}};
    for (const auto &options : cases) {
        LpcChip chip(options);
        for (int run = 0; run < 2; ++run) {
            NXPSerialISP isp;
            ASSERT_EQ(isp.openPort(chip.path().c_str(), 115200), vErrNone);
            EXPECT_EQ(isp.Synchronize(), vErrNone) << run;
            EXPECT_EQ(isp.resumed(), run > 0 || !options.empty()) << run;
            EXPECT_TRUE(isp.echo());
            EXPECT_EQ(isp.ReadSerialNumber(), vErrNone);
            EXPECT_NE(isp.serialNumber(), (std::array<uint32_t, 4>{}));
        }
        EXPECT_TRUE(contains(chip.state(), "\"echo\": true")) << chip.state();
    }
}

// A chip held at 115200 receives no commands from a 57600 attempt, and it still answers at its own
// rate afterwards.
TEST(NXPSerialISPIdentify, AChipLockedToAnotherRateDoesNotAnswer) {
    LpcChip chip({"--synced", "115200"});
    std::array<uint32_t, 4> words{};
    EXPECT_FALSE(syncAndReadSerial(chip.path(), 57600, words));
    EXPECT_TRUE(contains(chip.state(), "\"commands\": []")) << chip.state();
    EXPECT_TRUE(syncAndReadSerial(chip.path(), 115200, words));
}

// 23130 is the code sent with U, and the simulator marks the chip unlocked on it.
TEST_F(SynchronisedChip, UnlockUsesTheCodeTheBootRomAccepts) {
    EXPECT_EQ(isp.Unlock(), vErrNone);
    EXPECT_TRUE(contains(chip.state(), "\"U 23130\""));
    EXPECT_TRUE(contains(chip.state(), "\"unlocked\": true"));
}

// The simulator's checksum counter accumulates over the cases on one chip. 1000 bytes are 23 lines
// of 45 (20 + 3), which gives 2 checksums, and 2 more bring the total to 4. 4096 bytes are 92
// lines (four blocks of 20, then 12), which gives 5 more, so 9. The echo setting does not change
// the count.
TEST_F(SynchronisedChip, WritesGoIntoRamWithAChecksumPer20Lines) {
    struct Case {
        uint32_t count;
        bool echo;
        const char *checksums;
    };
    // 1000 bytes: 20 lines (900 bytes), a checksum, 3 lines, a checksum.
    const Case cases[] = {{1000, true, "\"checksums\": 2"},
                          {1000, false, "\"checksums\": 4"},
                          {4096, false, "\"checksums\": 9"}};
    for (const Case &c : cases) {
        ASSERT_EQ(isp.SetEcho(c.echo), vErrNone);
        std::vector<uint8_t> data = pattern(c.count, c.count);
        ASSERT_EQ(isp.Write(0x10001000, c.count, data.data()), vErrNone) << c.count;
        EXPECT_TRUE(contains(chip.state(), c.checksums)) << chip.state();
    }
}

// 0, 6 and 7 are not positive multiples of 4. The write is refused locally, and the chip's command
// list stays empty.
TEST_F(SynchronisedChip, WritesThatAreNoWholeWordsAreRefusedBeforeSending) {
    std::vector<uint8_t> data = pattern(8, 0);
    for (uint32_t count : {0u, 6u, 7u}) {
        EXPECT_EQ(isp.Write(0x10001000, count, data.data()), vErrParam) << count;
    }
    EXPECT_TRUE(contains(chip.state(), "\"commands\": []")) << chip.state();
}

// 2000 bytes are 45 lines, which make three checksum blocks. The resend counter accumulates
// despite "clear": 1, then 1 + 2 = 3, then 3 + 3 = 6. Two resends still succeed, and a third in
// one write ends it with vErrTimeout.
TEST_F(SynchronisedChip, ResendAnswersAreToleratedTwicePerWrite) {
    struct Case {
        int resends;
        vErr expected;
        const char *seen;
    };
    const Case cases[] = {
        {1, vErrNone, "\"resends\": 1"},
        {2, vErrNone, "\"resends\": 3"},
        {3, vErrTimeout, "\"resends\": 6"},
    };
    std::vector<uint8_t> data = pattern(2000, 3);
    for (const Case &c : cases) {
        ASSERT_EQ(chip.control("fault resend " + std::to_string(c.resends)), "ok");
        EXPECT_EQ(isp.Write(0x10001000, 2000, data.data()), c.expected) << c.resends;
        EXPECT_TRUE(contains(chip.state(), c.seen)) << chip.state();
        chip.control("clear");
    }
}

// Each fault makes the chip answer one command with the given status. The client returns vErrParam
// and logs the status name. Echo stays reported on after the chip refuses SetEcho(false).
TEST_F(SynchronisedChip, CommandsRefusedByTheChipFail) {
    struct Case {
        const char *fault;
        vErr (*run)(NXPSerialISP &);
        const char *log;
    };
    const Case cases[] = {
        {"fault fail P 7", [](NXPSerialISP &i) { return i.Prepare(0, 29); }, "INVALID_SECTOR"},
        {"fault fail E 9", [](NXPSerialISP &i) { return i.Erase(0, 29); },
         "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
        {"fault fail C 11", [](NXPSerialISP &i) { return i.Copy(0, 0x10001000, 256); }, "BUSY"},
        // Status 10 ends in the digit 0: the whole number decides.
        {"fault fail P 10", [](NXPSerialISP &i) { return i.Prepare(0, 1); }, "COMPARE_ERROR"},
        {"fault fail U 16", [](NXPSerialISP &i) { return i.Unlock(); }, ""},
        {"fault fail A 12", [](NXPSerialISP &i) { return i.SetEcho(false); }, ""},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(chip.control(c.fault), "ok");
        DebugCapture capture(DEBUG_NXPSerial);
        EXPECT_EQ(c.run(isp), vErrParam) << c.fault;
        EXPECT_TRUE(contains(capture.text(), c.log)) << capture.text();
        chip.control("clear");
    }
    EXPECT_TRUE(isp.echo());
}

// An end sector below the start, a flash address that is not 256-aligned and a copy count of 300
// are all refused before anything reaches the chip.
TEST_F(SynchronisedChip, ArgumentsTheBootRomWouldRefuseAreNotSent) {
    EXPECT_EQ(isp.Prepare(3, 2), vErrParam);
    EXPECT_EQ(isp.Erase(5, 0), vErrParam);
    EXPECT_EQ(isp.Copy(0x80, 0x10001000, 256), vErrParam);
    EXPECT_EQ(isp.Copy(0x100, 0x10001000, 300), vErrParam);
    EXPECT_TRUE(contains(chip.state(), "\"commands\": []")) << chip.state();
}

// ---- the flash flow ----

struct Image {
    // address and size become one firmware object in the BIRD plan that imagePlan writes.
    uint32_t address;
    uint32_t size;
};

// Addresses are written in decimal. For example, {0x0, 8192} gives {"objects": [{"kind":
// "firmware", "address": 0, "size": 8192}]}. The same text labels failing cases.
std::string imagePlan(const std::vector<Image> &images) {
    std::string plan = "{\"objects\": [";
    for (size_t i = 0; i < images.size(); ++i) {
        plan += (i ? ", " : "") + std::string("{\"kind\": \"firmware\", \"address\": ") +
                std::to_string(images[i].address) +
                ", \"size\": " + std::to_string(images[i].size) + "}";
    }
    return plan + "]}";
}

// What the flash holds after the images before the first 4-byte one went in.
std::string expectedFlash(const BirdFile &bird) {
    // Starts from 0xFF everywhere, which is the value the comparison expects for bytes no image
    // covered.
    std::string flash(kFlashSize, '\xFF');
    // An object's length counts 4 bytes ahead of its content, so length - 4 is the image size, and
    // the content starts at data + 4. An image of 4 bytes stops the loop, so images after it are
    // left out. Later images overwrite earlier bytes where they meet.
    for (const BirdObject &object : bird.getObjects(BIRD_OBJ_FIRMWARE)) {
        if (object.length - 4 == 4) {
            break;
        }
        flash.replace(object.address, object.length - 4,
                      reinterpret_cast<const char *>(object.data + 4), object.length - 4);
    }
    return flash;
}

class FlashFlow : public ::testing::Test {
  protected:
    // Every call writes the same image.bird in the fixture's directory, so one test holds one plan
    // at a time.
    BirdFile birdWith(const std::vector<Image> &images) {
        std::string path = directory.file("image.bird");
        writeBirdFiles({{path, imagePlan(images)}});
        return BirdFile(path);
    }

    TemporaryDirectory directory;
    // Collects messages, events and errors over the whole test, across loop cases as well.
    RecordingDisplay display;
};

TEST_F(FlashFlow, TheFlashHoldsExactlyTheImages) {
    const std::vector<std::vector<Image>> cases = {
        {{0x0, 8192}},
        // Not a multiple of 4: the last chunk is padded.
        {{0x0, 6002}},
        // A short chunk in a large sector: copied as 512 bytes.
        {{0x10000, 300}},
        // The first image's short tail is copied as 1024 bytes, over where the second begins.
        {{0x0, 4096 + 600}, {0x1300, 700}},
        // A short chunk whose copy length reaches into the next sector.
        {{0xFF00, 200}},
        // Sectors 15 and 16 in one chunk.
        {{0xF800, 4096}},
        // A 4-byte image ends the list.
        {{0x2000, 100}, {0x4000, 4}, {0x6000, 100}},
    };
    // Each case gets a new chip that is identified first, then flashed. The comparison checks
    // bytes outside the images too, where they must still be 0xFF.
    for (const auto &images : cases) {
        LpcChip chip;
        std::array<uint32_t, 4> words{};
        ASSERT_TRUE(syncAndReadSerial(chip.path(), 115200, words));
        BirdFile bird = birdWith(images);
        EXPECT_TRUE(ispFlashFirmware(&display, bird, chip.path(), 115200)) << imagePlan(images);
        EXPECT_TRUE(chip.flash() == expectedFlash(bird)) << imagePlan(images);
        std::string state = chip.state();
        EXPECT_TRUE(contains(state, "\"go\": 0")) << state;
        EXPECT_TRUE(contains(state, "\"echo\": true")) << state;
    }
    // Only the last case's final message is checked here, after the loop.
    EXPECT_EQ(display.messages.back(), "Rebooting Device");
}

TEST_F(FlashFlow, RepliesLateByAnAdaptersLatencyStillCount) {
    LpcChip chip({"--latency", "60"});
    std::array<uint32_t, 4> words{};
    ASSERT_TRUE(syncAndReadSerial(chip.path(), 115200, words));
    BirdFile bird = birdWith({{0x0, 1000}});
    EXPECT_TRUE(ispFlashFirmware(&display, bird, chip.path(), 115200));
    EXPECT_TRUE(chip.flash() == expectedFlash(bird));
}

// With --erase-ms 100 the simulated erase answers late, and the flow must still wait for it.
TEST_F(FlashFlow, AWholeChipEraseMayTakeSeconds) {
    LpcChip chip({"--erase-ms", "100"});
    std::array<uint32_t, 4> words{};
    ASSERT_TRUE(syncAndReadSerial(chip.path(), 115200, words));
    BirdFile bird = birdWith({{0x0, 1000}});
    EXPECT_TRUE(ispFlashFirmware(&display, bird, chip.path(), 115200));
    EXPECT_TRUE(chip.flash() == expectedFlash(bird));
}

// The progress events follow the image sizes: the 8192-byte image gives two, and the 100-byte
// image gives one. The total line adds 8192 + 100 = 8292.
TEST_F(FlashFlow, ProgressIsShownPerImage) {
    LpcChip chip;
    std::array<uint32_t, 4> words{};
    ASSERT_TRUE(syncAndReadSerial(chip.path(), 115200, words));
    BirdFile bird = birdWith({{0x0, 8192}, {0x10000, 100}});
    ASSERT_TRUE(ispFlashFirmware(&display, bird, chip.path(), 115200));
    const std::vector<std::string> messages = {
        "Transferring firmware block 1 of 1, 8192 bytes",
        "Transferring firmware block 2 of 1, 100 bytes",
        "Transferred 1 blocks, 8292 total bytes",
        "Rebooting Device",
    };
    EXPECT_EQ(display.messages, messages);
    const std::vector<std::string> events = {"clear+", "progress", "progress", "clear-",
                                             "clear+", "progress", "clear-"};
    EXPECT_EQ(display.events, events);
}

// Each case makes one step fail. The mask adds DEBUG_NXPSerial to the channel that carries the
// expected line. In no case may the chip be left running.
TEST_F(FlashFlow, ChipsThatRefuseAStepStopTheFlow) {
    struct Case {
        std::vector<std::string> options;
        uint32_t mask;
        const char *log;
    };
    const Case cases[] = {
        {{"--fail", "U:16"}, DEBUG_Network, "Could not unlock"},
        {{"--fail", "P:11"}, DEBUG_Network, "Could not prepare"},
        {{"--fail", "E:11"}, DEBUG_Network, "Could not erase"},
        {{"--fail", "C:11"}, DEBUG_Updater, "\t Transfer to flash failed"},
        {{"--resend", "-1"}, DEBUG_Updater, "\t Write to RAM failed"},
        // Protection: copies to sector 0 are refused, and under CRP2 every RAM write.
        {{"--crp", "1"}, DEBUG_Updater, "\t Transfer to flash failed"},
        {{"--crp", "2"}, DEBUG_Updater, "\t Write to RAM failed"},
    };
    for (const Case &c : cases) {
        LpcChip chip(c.options);
        std::array<uint32_t, 4> words{};
        ASSERT_TRUE(syncAndReadSerial(chip.path(), 115200, words));
        BirdFile bird = birdWith({{0x0, 5000}});
        DebugCapture capture(c.mask | DEBUG_NXPSerial);
        EXPECT_FALSE(ispFlashFirmware(&display, bird, chip.path(), 115200)) << c.log;
        EXPECT_TRUE(contains(capture.text(), c.log)) << capture.text();
        EXPECT_FALSE(contains(chip.state(), "\"running\": true"));
    }
}

// A CRP 1 chip refuses the copy into sector 0, and its status number appears in the log as its
// bracketed name.
TEST_F(FlashFlow, ProtectionNamesItsStatus) {
    LpcChip chip({"--crp", "1"});
    std::array<uint32_t, 4> words{};
    ASSERT_TRUE(syncAndReadSerial(chip.path(), 115200, words));
    BirdFile bird = birdWith({{0x0, 256}});
    DebugCapture capture(DEBUG_NXPSerial);
    EXPECT_FALSE(ispFlashFirmware(&display, bird, chip.path(), 115200));
    EXPECT_TRUE(contains(capture.text(), "Error response ==>[CODE_READ_PROTECTION_ENABLED]"))
        << capture.text();
}

// Nothing identified this chip first, so the flow's own synchronisation is the first step to fail.
// The display error names the port and the rate.
TEST_F(FlashFlow, AChipThatNeverAnswersFailsAtTheFirstStep) {
    LpcChip chip({"--mute"});
    BirdFile bird = birdWith({{0x0, 256}});
    DebugCapture capture(DEBUG_Network);
    EXPECT_FALSE(ispFlashFirmware(&display, bird, chip.path(), 115200));
    EXPECT_TRUE(contains(capture.text(), "Could not synchronise")) << capture.text();
    EXPECT_EQ(display.errors,
              (std::vector<std::string>{"Could not synchronise with the chip on " + chip.path() +
                                        " at 115200 baud: no answer to the synchronisation"}));
}

// Without an earlier identification, the flow synchronises at the rate it was given, which the
// chip's state shows as 57600.
TEST_F(FlashFlow, AChipNobodyIdentifiedIsSynchronisedByTheFlashItself) {
    LpcChip chip;
    BirdFile bird = birdWith({{0x0, 1000}});
    EXPECT_TRUE(ispFlashFirmware(&display, bird, chip.path(), 57600));
    EXPECT_TRUE(chip.flash() == expectedFlash(bird));
    EXPECT_TRUE(contains(chip.state(), "\"rate\": 57600")) << chip.state();
}

// The debug log and the display report a missing port in different words, and both are checked.
TEST_F(FlashFlow, APortThatCannotBeOpenedIsReported) {
    BirdFile bird = birdWith({{0x0, 256}});
    DebugCapture capture(DEBUG_Network);
    std::string missing = directory.file("no-such-port");
    EXPECT_FALSE(ispFlashFirmware(&display, bird, missing, 115200));
    EXPECT_TRUE(contains(capture.text(), "Could not connect to " + missing)) << capture.text();
    EXPECT_EQ(display.errors, (std::vector<std::string>{"Could not open serial port " + missing}));
}

// flashPlanProblem returns an empty string for a plan the copy can take, and otherwise one
// sentence. For 0x7FD00 with 0x300 bytes, the 768-byte chunk is copied as 1024 bytes, reaching
// 0x80100. An image at 0x1300 lies only over the padding of the first image's copy, which ends at
// 0x1400, so it is accepted.
TEST_F(FlashFlow, PlansTheCopyCannotTakeAreFound) {
    struct Case {
        std::vector<Image> images;
        const char *problem;
    };
    const Case cases[] = {
        {{}, "it holds no firmware image"},
        {{{0x0, 4}, {0x0, 100}},
         "its first firmware image is the 4-byte end marker, so it has nothing to write"},
        {{{0x0, 100}, {0x2000, 0}}, "firmware image 2 holds no bytes"},
        {{{0x80, 100}}, "firmware image 1 at 0x00000080 is not on a 256-byte boundary"},
        {{{0x80000, 256}},
         "firmware image 1 (256 bytes at 0x00080000) reaches past the end of the flash at "
         "0x00080000"},
        {{{0xFFFFFF00, 256}},
         "firmware image 1 (256 bytes at 0xFFFFFF00) reaches past the end of the flash at "
         "0x00080000"},
        // The last chunk's copy is rounded up to 1024 bytes, past the end.
        {{{0x7FD00, 0x300}},
         "firmware image 1 (768 bytes at 0x0007FD00) reaches past the end of the flash at "
         "0x00080000"},
        {{{0x0, 5000}, {0x1000, 100}}, "firmware images 1 and 2 overlap"},
        // Fine: up to the last byte; over another image's padding only; images after the marker
        // are not looked at.
        {{{0x7F000, 0x1000}}, ""},
        {{{0x7FF00, 0x100}}, ""},
        {{{0x0, 4096 + 600}, {0x1300, 700}}, ""},
        {{{0x2000, 100}, {0x4000, 4}, {0x6001, 100}}, ""},
    };
    // All plans are written in one writeBirdFiles call. The files and the cases share indices,
    // which the second loop relies on.
    std::vector<std::pair<std::string, std::string>> files;
    for (const Case &c : cases) {
        files.emplace_back(directory.file("plan" + std::to_string(files.size()) + ".bird"),
                           imagePlan(c.images));
    }
    writeBirdFiles(files);
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(flashPlanProblem(BirdFile(files[i].first)), cases[i].problem) << files[i].second;
    }
}

// 0x10080 is not 256-aligned, so the whole flash is refused. The chip's only command stays the N
// from the earlier identification, and its flash keeps its earlier bytes.
TEST_F(FlashFlow, APlanTheCopyCannotTakeIsRefusedBeforeThePortIsOpened) {
    LpcChip chip;
    std::array<uint32_t, 4> words{};
    ASSERT_TRUE(syncAndReadSerial(chip.path(), 115200, words));
    std::string before = chip.flash();
    BirdFile bird = birdWith({{0x0, 5000}, {0x10080, 300}});
    EXPECT_FALSE(ispFlashFirmware(&display, bird, chip.path(), 115200));
    EXPECT_EQ(display.errors,
              (std::vector<std::string>{"Cannot recover from " + bird.getFilename() +
                                        ": firmware image 2 at 0x00010080 is not on a 256-byte "
                                        "boundary; the chip was not changed"}));
    EXPECT_TRUE(display.messages.empty());
    EXPECT_TRUE(contains(chip.state(), "\"commands\": [\"N\"]")) << chip.state();
    EXPECT_TRUE(chip.flash() == before);
}

// The failed A command leaves the chip stopped, with its flash fully written.
TEST_F(FlashFlow, AChipThatDoesNotSwitchItsEchoBackOnIsNotStarted) {
    LpcChip chip({"--fail", "A 1:11"});
    std::array<uint32_t, 4> words{};
    ASSERT_TRUE(syncAndReadSerial(chip.path(), 115200, words));
    BirdFile bird = birdWith({{0x0, 1000}});
    EXPECT_FALSE(ispFlashFirmware(&display, bird, chip.path(), 115200));
    EXPECT_EQ(display.errors,
              (std::vector<std::string>{"Flash complete, but the chip was not started: it did not "
                                        "switch its echo back on (BUSY)"}));
    EXPECT_TRUE(contains(chip.state(), "\"running\": false")) << chip.state();
    EXPECT_TRUE(chip.flash() == expectedFlash(bird));
}

// A G refused with status 15 is reported by its name, CMD_LOCKED, after the flash was written.
TEST_F(FlashFlow, AGoTheChipRefusesIsNoStart) {
    LpcChip chip({"--fail", "G:15"});
    std::array<uint32_t, 4> words{};
    ASSERT_TRUE(syncAndReadSerial(chip.path(), 115200, words));
    BirdFile bird = birdWith({{0x0, 1000}});
    EXPECT_FALSE(ispFlashFirmware(&display, bird, chip.path(), 115200));
    EXPECT_EQ(display.errors, (std::vector<std::string>{
                                  "Flash complete, but the chip was not started: CMD_LOCKED"}));
}

} // namespace
