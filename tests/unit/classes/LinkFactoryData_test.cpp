// Factory-data transfers of the Link class against the simulated device.
#include "classes/LinkTestSupport.h"

#include <algorithm>

namespace {

constexpr uint8_t kKind = 5;

// Within the 200 bytes used here no two bytes are equal (at 16 the byte is 0x11 * 1 + 1 = 0x12),
// so a chunk written or read back at the wrong offset shows up in the comparison.
std::vector<uint8_t> pattern(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t at = 0; at < length; ++at) {
        bytes[at] = static_cast<uint8_t>(0x11 * (at % 15) + at / 15);
    }
    return bytes;
}

std::string factoryContents(SimDeviceProcess &device, uint8_t kind) {
    // Keeps what follows the first 8 characters of the device's answer; an answer no longer than
    // that reads as no data.
    const std::string answer = device.command("factory " + std::to_string(kind));
    return answer.size() > 8 ? answer.substr(8) : "";
}

class FactoryDataTest : public ConnectedLinkTest {};

TEST_F(FactoryDataTest, WrittenDataReadsBackInChunksOf26Bytes) {
    // The lengths sit around multiples of 26: 26 and 52 end exactly on one, 62 is 26 + 26 + 10,
    // and 200 leaves 18 after seven full chunks.
    for (size_t length : {1, 26, 52, 62, 200}) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> data = pattern(length);
        ASSERT_EQ(
            link.setFactoryData(kDeviceAddress, kKind, data.data(), static_cast<uint32_t>(length)),
            vErrNone);
        EXPECT_EQ(factoryContents(device, kKind), hexText(data));
        // One byte larger than the data, as TheBufferMustBeOneByteLargerThanTheData requires;
        // count starts at 99 so the check proves the call wrote it.
        std::vector<uint8_t> back(length + 1);
        uint32_t count = 99;
        ASSERT_EQ(link.getFactoryData(kDeviceAddress, kKind, back.data(),
                                      static_cast<uint32_t>(back.size()), &count),
                  vErrNone);
        EXPECT_EQ(count, length);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    }
}

TEST_F(FactoryDataTest, AKindWithoutDataReadsAsNothing) {
    uint8_t buffer[4];
    uint32_t count = 9;
    // Nothing is stored for kind 6, so the call succeeds and count, set to 9 beforehand, becomes
    // 0.
    EXPECT_EQ(link.getFactoryData(kDeviceAddress, 6, buffer, sizeof buffer, &count), vErrNone);
    EXPECT_EQ(count, 0u);
}

TEST_F(FactoryDataTest, TheBufferMustBeOneByteLargerThanTheData) {
    const std::vector<uint8_t> data = pattern(62);
    device.command("factory 5 " + hexText(data));
    std::vector<uint8_t> buffer(63);
    uint32_t count = 0;
    EXPECT_EQ(link.getFactoryData(kDeviceAddress, kKind, buffer.data(), 63, &count), vErrNone);
    EXPECT_EQ(count, 62u);
    // Room for exactly 62 bytes of 62 bytes of data is refused with vErrOverrun, and count is
    // reset to 0 rather than left at the earlier 62.
    EXPECT_EQ(link.getFactoryData(kDeviceAddress, kKind, buffer.data(), 62, &count), vErrOverrun);
    EXPECT_EQ(count, 0u);
}

TEST_F(FactoryDataTest, TheFirstRequestOfATransferIsMarked) {
    device.command("factory 5 " + hexText(pattern(30)));
    // Issued before the read so that the frames compared below are the read's own.
    device.command("clear");
    std::vector<uint8_t> buffer(64);
    uint32_t count = 0;
    ASSERT_EQ(link.getFactoryData(kDeviceAddress, kKind, buffer.data(), 64, &count), vErrNone);
    // The device's own record of the requests: first read, next read, end with total 30. (The
    // link's start frame may reach the device late, so only factory frames are compared.)
    std::vector<std::string> requests;
    for (const std::string &frame : device.frames()) {
        // Hex characters 4 and 5 hold a frame's third byte; only frames where it is 5E are kept.
        if (frame.substr(4, 2) == "5E") {
            requests.push_back(frame);
        }
    }
    EXPECT_EQ(requests, (std::vector<std::string>{"08025E45", "08025E05", "08045E20001E"}));
}

TEST_F(FactoryDataTest, DeviceErrorsAreReturnedAsTheyCome) {
    struct Case {
        const char *fault;
        bool write;
        vErr expected;
    } cases[] = {
        {"factoryfail read 3", false, vErrNotFound},
        {"factoryfail end 14", false, vErrSize},
        {"factoryfail write 12", true, vErrPermission},
        {"factoryfail end 6", true, vErrIO},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.fault);
        // The same 40 bytes are stored before each case and checked after it, so no failed read or
        // write may change them; the write case sends 30 zero bytes.
        device.command("factory 5 " + hexText(pattern(40)));
        ASSERT_EQ(device.command(test.fault), "ok");
        std::vector<uint8_t> buffer(64);
        uint32_t count = 0;
        const vErr result =
            test.write ? link.setFactoryData(kDeviceAddress, kKind, buffer.data(), 30)
                       : link.getFactoryData(kDeviceAddress, kKind, buffer.data(), 64, &count);
        EXPECT_EQ(result, test.expected);
        // count stays 0 on every failure, the write cases included, where the call never touches
        // it.
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(factoryContents(device, kKind), hexText(pattern(40)));
    }
}

TEST_F(FactoryDataTest, AWriteReplyOfAnotherSizeIsRefused) {
    ASSERT_EQ(device.command("send 08035E0500"), "ok");
    // The device's own reply follows the one injected, which is taken first.
    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(link.setFactoryData(kDeviceAddress, kKind, data, sizeof data), vErrSize);
}

TEST_F(FactoryDataTest, ArgumentsOutsideTheProtocolAreRefused) {
    uint8_t buffer[4];
    uint32_t count = 0;
    // Kind 16 is refused in both directions with vErrParam; 0x10000 bytes, one more than 16 bits
    // can count, is refused with vErrSize.
    EXPECT_EQ(link.getFactoryData(kDeviceAddress, 16, buffer, sizeof buffer, &count), vErrParam);
    EXPECT_EQ(link.setFactoryData(kDeviceAddress, 16, buffer, 1), vErrParam);
    std::vector<uint8_t> huge(0x10000);
    EXPECT_EQ(link.setFactoryData(kDeviceAddress, kKind, huge.data(), 0x10000), vErrSize);
}

} // namespace
