// How a broker tells, by content alone, which request a packet from the device answers.
#include "broker/vReplyPattern.h"
#include "support/PacketValue.h"

#include <quillmark/vCommands.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Every request and reply goes to this address, except the case that sends its reply from kModule
// + 2 to show that a packet of another module answers nothing.
constexpr uint8_t kModule = 8;
constexpr uint8_t kEntity = 0x30;

// Each case is one request, one packet that arrives afterwards, and whether that packet is taken
// as the request's reply.
TEST(ReplyPattern, AReplyIsFoundByTheContentOfItsRequest) {
    // The cases show the rules by content: a get's option carries 0x40 and its reply has that bit
    // clear (0x41 is answered by 0x01); the index byte must keep its low bits (0x20 by 0x00, 0x22
    // by 0x82, not by 0x01), and 0x40 there marks a stream sample; a set's 0x80 option is answered
    // only with both 0x80 and 0x40 set (0x81 by 0xC1).
    struct Case {
        const char *what;
        vPacket request;
        vPacket reply;
        bool answers;
    };
    const Case cases[] = {
        {"a get by its plain option", packetValue(kModule, {kEntity, 0x41, 0x20}),
         packetValue(kModule, {kEntity, 0x01, 0x00, 7}), true},
        {"a get by its error reply", packetValue(kModule, {kEntity, 0x41, 0x22}),
         packetValue(kModule, {kEntity, 0x01, 0x82, 29}), true},
        {"a get not by another index", packetValue(kModule, {kEntity, 0x41, 0x20}),
         packetValue(kModule, {kEntity, 0x01, 0x01, 7}), false},
        {"a get not by another option", packetValue(kModule, {kEntity, 0x41, 0x20}),
         packetValue(kModule, {kEntity, 0x02, 0x00, 7}), false},
        {"a get not by another module", packetValue(kModule, {kEntity, 0x41, 0x20}),
         packetValue(kModule + 2, {kEntity, 0x01, 0x00, 7}), false},
        {"a get not by a stream sample", packetValue(kModule, {kEntity, 0x41, 0x20}),
         packetValue(kModule, {kEntity, 0x01, 0x40, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0}),
         false},
        {"a set by the option with both flags", packetValue(kModule, {kEntity, 0x81, 0x20, 5}),
         packetValue(kModule, {kEntity, 0xC1, 0x00, 5}), true},
        {"a set not by a get's reply", packetValue(kModule, {kEntity, 0x81, 0x20, 5}),
         packetValue(kModule, {kEntity, 0x01, 0x00, 5}), false},
        {"a sync frame by a zero-length frame", packetValue(cmdSYNC, {}), packetValue(kModule, {}),
         true},
        {"a slot request by its sub-command", packetValue(kModule, {cmdSLOT, 4, 1, 2}),
         packetValue(kModule, {cmdSLOT, 4, 1, 2, 9}), true},
        {"a slot request by its error reply", packetValue(kModule, {cmdSLOT, 4, 1, 2}),
         packetValue(kModule, {cmdSLOT, 0x84, 1, 2, 13}), true},
        {"a slot request not by another sub-command", packetValue(kModule, {cmdSLOT, 4, 1, 2}),
         packetValue(kModule, {cmdSLOT, 2, 1, 2, 0, 9}), false},
        {"a factory end by its reply", packetValue(kModule, {cmdFACTORY, 0x20, 0, 62}),
         packetValue(kModule, {cmdFACTORY, 0}), true},
        {"an upgrade step by any upgrade reply",
         packetValue(kModule, {cmdUPGRADE, 3, 1, 0, 0, 0, 0}),
         packetValue(kModule, {cmdUPGRADE, 7, 0, 0, 64}), true},
        {"an echo by its own bytes", packetValue(kModule, {23, 1, 2}),
         packetValue(kModule, {23, 1, 2}), true},
        {"an echo not by another tag", packetValue(kModule, {23, 1, 2}),
         packetValue(kModule, {23, 2, 2}), false},
        {"a force-route frame by nothing", packetValue(cmdFORCEROUTE, {1}),
         packetValue(kModule, {}), false},
    };
    // Each case builds a fresh pattern from its request, and SCOPED_TRACE puts the case's text on
    // any failure, so a failing case is named and the rest still run.
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(ReplyPattern(test.request).answeredBy(test.reply), test.answers);
    }
}

} // namespace
