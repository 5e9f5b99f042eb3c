/*
 * Drives the serial-port stream against a pseudo-terminal. SetUp opens a pair and saves the
 * terminal side's settings, and open() creates the stream on that side's path. The test then reads
 * and writes the controlling side as if it were the device. The tests cover argument checks at
 * creation, raw byte transport, timeouts, the line settings applied and restored on destroy,
 * exclusive opening, and how lost devices and large writes are reported. TearDown destroys any
 * stream before closing both descriptors, so the settings are restored while the terminal is still
 * open.
 */
#include <quillmark/vStream.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// A pseudo-terminal pair: the stream opens the terminal side by its path, the test plays the
// device on the controlling side.
class SerialStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[128] = {};
        ASSERT_EQ(openpty(&device, &terminal, name, nullptr, nullptr), 0);
        path = name;
        // Saved before the stream changes anything, so the destroy test can compare the restored
        // settings with these.
        ASSERT_EQ(tcgetattr(terminal, &original), 0);
    }
    void TearDown() override {
        if (stream != nullptr) {
            vStream_Destroy(&stream);
        }
        close(terminal);
        close(device);
    }
    // Most tests use baud code 6, and the remaining settings are passed as zero.
    void open(uint32_t baudCode = 6) {
        ASSERT_EQ(vStream_CreateSerial(path.c_str(), baudCode, 0, 0, 0, &stream), vErrNone);
    }
    std::string deviceReads(size_t count) {
        std::string got;
        // Stops early after 2 seconds with no data or on a failed read, so a missing byte shows up
        // as a short string rather than a hang.
        while (got.size() < count) {
            pollfd watch{device, POLLIN, 0};
            if (poll(&watch, 1, 2000) != 1) {
                break;
            }
            char buffer[64];
            // Never asks for more than is still missing, so bytes beyond count stay for a later
            // read.
            ssize_t n = read(device, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    void deviceWrites(const std::string &bytes) {
        ASSERT_EQ(write(device, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    termios current() {
        termios now{};
        tcgetattr(terminal, &now);
        return now;
    }

    int device = -1;
    int terminal = -1;
    std::string path;
    termios original{};
    vStream *stream = nullptr;
};

TEST_F(SerialStreamTest, CreationChecksItsArgumentsBeforeTouchingThePort) {
    struct Case {
        const char *name;
        uint32_t baudCode, sevenBits, twoStopBits;
        bool nullOut;
        vErr expected;
    };
    // The first five cases fail on their arguments alone, with /dev/null as a path that would
    // otherwise open. The last two pass every argument check and fail with vErrIO only when the
    // port itself is tried.
    const Case cases[] = {
        {"/dev/null", 8, 0, 0, false, vErrRange},
        {"/dev/null", 6, 2, 0, false, vErrMode},
        {"/dev/null", 6, 0, 2, false, vErrMode},
        {nullptr, 6, 0, 0, false, vErrParam},
        {"/dev/null", 6, 0, 0, true, vErrParam},
        {"/dev/null", 6, 0, 0, false, vErrIO},        // not a serial port
        {"/nonexistent/tty", 6, 0, 0, false, vErrIO}, // no such port
    };
    for (const Case &c : cases) {
        // A non-null sentinel pointing at a fixture member, so the check below proves creation
        // reset the pointer to nullptr.
        vStream *out = reinterpret_cast<vStream *>(&device);
        vErr result = vStream_CreateSerial(c.name, c.baudCode, 0, c.sevenBits, c.twoStopBits,
                                           c.nullOut ? nullptr : &out);
        EXPECT_EQ(result, c.expected) << (c.name ? c.name : "null") << " code " << c.baudCode;
        if (!c.nullOut) {
            EXPECT_EQ(out, nullptr);
        }
    }
    std::string tooLong = "/dev/" + std::string(300, 'x');
    // A 300-character name is reported as vErrIO, the same as any port that cannot be opened.
    EXPECT_EQ(vStream_CreateSerial(tooLong.c_str(), 6, 0, 0, 0, &stream), vErrIO);
}

TEST_F(SerialStreamTest, BytesTravelBothWaysAndAnEmptyLineIsNotReady) {
    open();
    uint8_t byte = 0;
    // With nothing sent yet, a read returns vErrNotReady at once instead of waiting.
    EXPECT_EQ(vStream_Read(stream, &byte, 1), vErrNotReady);
    // The bytes include XON, XOFF, CR, LF, DEL and 0xFF, each of which a line not in raw mode
    // could act on or change.
    deviceWrites(std::string("\x00\x11\x13\r\n\x7f\xff", 7));
    ASSERT_EQ(vStream_WaitReadable(stream, 2000), vErrNone);
    uint8_t buffer[7] = {};
    ASSERT_EQ(vStream_Read(stream, buffer, 7), vErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 7),
              std::string("\x00\x11\x13\r\n\x7f\xff", 7))
        << "raw mode passes every byte unchanged";
    const uint8_t frame[] = {0x06, 0x02, 0x00, 0x0A, '\n'};
    ASSERT_EQ(vStream_Write(stream, frame, sizeof frame), vErrNone);
    EXPECT_EQ(deviceReads(sizeof frame), std::string(reinterpret_cast<const char *>(frame), 5));
}

TEST_F(SerialStreamTest, WaitReadableTimesOutOnASilentLine) {
    open();
    EXPECT_EQ(vStream_WaitReadable(stream, 20), vErrTimeout);
}

TEST_F(SerialStreamTest, LineSettingsAreRawAndTheSavedOnesComeBackOnDestroy) {
    // The checks below show that baud code 2 sets 9600 baud.
    open(2);
    termios set = current();
    EXPECT_EQ(cfgetospeed(&set), B9600);
    EXPECT_EQ(set.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // With both bit flags zero, neither parity nor a second stop bit is set.
    EXPECT_EQ(set.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(set.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(set.c_iflag & (IXON | ICRNL | INPCK), 0u);
    // VMIN and VTIME of zero make a terminal read return at once with whatever is there, which is
    // why an idle read is not ready rather than blocked.
    EXPECT_EQ(set.c_cc[VMIN], 0);
    EXPECT_EQ(set.c_cc[VTIME], 0);
    ASSERT_EQ(vStream_Destroy(&stream), vErrNone);
    termios restored = current();
    EXPECT_EQ(restored.c_lflag, original.c_lflag);
    EXPECT_EQ(restored.c_iflag, original.c_iflag);
    EXPECT_EQ(cfgetospeed(&restored), cfgetospeed(&original));
}

// A pseudo-terminal keeps its own character size and parity bits whatever is set, so only the
// settings it does keep are checked here.
TEST_F(SerialStreamTest, OtherRatesAndParityCheckingAreApplied) {
    // Baud code 7 with the three following flags set to 1. The checks show a 230400 rate and input
    // parity checking turned on.
    ASSERT_EQ(vStream_CreateSerial(path.c_str(), 7, 1, 1, 1, &stream), vErrNone);
    termios set = current();
    EXPECT_EQ(cfgetospeed(&set), B230400);
    EXPECT_NE(set.c_iflag & INPCK, 0u);
}

TEST_F(SerialStreamTest, ThePortIsOpenedForThisStreamAlone) {
    open();
    vStream *second = nullptr;
    // A second open of the same path while the first stream holds it fails with vErrIO and leaves
    // the pointer null.
    EXPECT_EQ(vStream_CreateSerial(path.c_str(), 6, 0, 0, 0, &second), vErrIO);
    EXPECT_EQ(second, nullptr);
}

TEST_F(SerialStreamTest, AClosedDeviceSideIsAnError) {
    open();
    close(device);
    // Gives the fixture a valid descriptor again, so TearDown has one to close.
    device = ::open("/dev/null", O_RDONLY);
    uint8_t byte = 0;
    // Once the controlling side is closed, a read on the terminal reports vErrIO rather than
    // vErrNotReady.
    EXPECT_EQ(vStream_Read(stream, &byte, 1), vErrIO);
}

TEST_F(SerialStreamTest, AWriteNobodyDrainsEndsInATimeOut) {
    open();
    // Far more than the terminal's buffers hold: the device side never reads.
    std::string block(1 << 20, 'x');
    // The write sends what fits and then gives up with vErrTimeout.
    EXPECT_EQ(vStream_Write(stream, reinterpret_cast<const uint8_t *>(block.data()),
                            static_cast<uint32_t>(block.size())),
              vErrTimeout);
    // What did go is still there for a device that starts reading.
    EXPECT_EQ(deviceReads(16), std::string(16, 'x'));
}

TEST_F(SerialStreamTest, AWriteLargerThanTheBuffersArrivesWhole) {
    open();
    std::string block(256 * 1024, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
        // i * 7 truncated to a byte gives a varied pattern, so a lost or moved byte changes the
        // comparison.
        block[i] = static_cast<char>(i * 7);
    }
    std::string received;
    // The device side drains at the same time so the write can finish. It stops early only after 2
    // seconds without data.
    std::thread reader([&] { received = deviceReads(block.size()); });
    EXPECT_EQ(vStream_Write(stream, reinterpret_cast<const uint8_t *>(block.data()),
                            static_cast<uint32_t>(block.size())),
              vErrNone);
    reader.join();
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 256 KiB strings.
    EXPECT_TRUE(received == block);
}

} // namespace
