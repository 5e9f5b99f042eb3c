// Which stream samples each client of a broker receives.
#include "broker/vStreamSubscriptions.h"
#include "support/PacketValue.h"

#include <quillmark/vCommands.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Every switch packet is addressed to kModule and carries it again in its payload, and every
// sample frame starts with it, so requests and samples name one module.
constexpr uint8_t kModule = 8;
// As the option or index of a switch, 0xFF matches any value: "every option" below gets option 3
// and option 4 of index 1, but not index 2.
constexpr uint8_t kAny = 0xFF;

vPacket streamSwitch(uint8_t option, uint8_t command, uint8_t streamOption, uint8_t index) {
    return packetValue(kModule, {cmdSTREAM, option, 0x20, kModule, command, streamOption, index});
}

// switchOn and switchOff differ only in the byte after cmdSTREAM, 0x81 or 0x82.
vPacket switchOn(uint8_t command, uint8_t option, uint8_t index) {
    return streamSwitch(0x81, command, option, index);
}

vPacket switchOff(uint8_t command, uint8_t option, uint8_t index) {
    return streamSwitch(0x82, command, option, index);
}

// The frame of a u8 sample of (command, option, index).
Bytes sample(uint8_t command, uint8_t option, uint8_t index, uint8_t value) {
    // Each frame is 17 bytes with the value at byte 14; the index shares its byte with bit 0x40,
    // so index 1 gives 0x41.
    return {
        kModule, 15,    command, option, static_cast<uint8_t>(0x40 | index), 1, 0, 0, 0, 0, 0, 0, 0,
        0,       value, 0,       0};
}

// Frames are joined back to back with nothing between them, and an empty list gives empty Bytes,
// which is what a client that gets nothing expects.
Bytes batchOf(const std::vector<Bytes> &samples) {
    Bytes batch;
    for (const Bytes &frame : samples) {
        batch.insert(batch.end(), frame.begin(), frame.end());
    }
    return batch;
}

TEST(StreamSubscriptions, EachClientReceivesTheSamplesOfTheStreamsItSwitchedOnOnly) {
    StreamSubscriptions subscriptions;
    subscriptions.take("exact", switchOn(0x12, 3, 1));
    subscriptions.take("every option", switchOn(0x12, kAny, 1));
    subscriptions.take("other command", switchOn(0x13, kAny, kAny));
    subscriptions.take("switched off", switchOn(0x12, 3, 1));
    // A switch-off with 0xFF for both option and index cancels the earlier exact switch-on, which
    // leaves the client with no stream.
    subscriptions.take("switched off", switchOff(0x12, kAny, kAny));
    const Bytes a = sample(0x12, 3, 1, 1);
    const Bytes b = sample(0x12, 4, 1, 2);
    const Bytes c = sample(0x12, 3, 2, 3);
    const Bytes batch = batchOf({a, b, c});
    struct Case {
        const char *client;
        Bytes samples;
    };
    // Samples come back in batch order: "every option" gets a then b and skips c, whose index is
    // 2.
    const Case cases[] = {
        {"exact", a},          {"every option", batchOf({a, b})},
        {"other command", {}}, {"switched off", {}},
        {"never asked", {}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.client);
        EXPECT_EQ(subscriptions.samplesFor(test.client, batch.data(), batch.size()), test.samples);
    }
    // Of the five names, three count: "switched off" drops out once its last stream is off, and
    // asking samplesFor about "never asked" does not add it.
    EXPECT_EQ(subscriptions.clientCount(), 3u);
}

TEST(StreamSubscriptions, AStreamTheDeviceRefusedIsNotForwarded) {
    StreamSubscriptions subscriptions;
    const vPacket request = switchOn(0x12, 3, 1);
    subscriptions.take("refused", request);
    const vPacket refusal = packetValue(kModule, {cmdSTREAM, 0xC1, 0x80, 3});
    // takeReply is given the original request alongside the device's refusal.
    subscriptions.takeReply("refused", request, refusal);
    const Bytes batch = sample(0x12, 3, 1, 1);
    EXPECT_TRUE(subscriptions.samplesFor("refused", batch.data(), batch.size()).empty());
    // The refused switch was the client's only one, so it is not counted either.
    EXPECT_EQ(subscriptions.clientCount(), 0u);
}

} // namespace
