// The entity machinery beyond single options: error replies, time-outs, byte sequences over
// many packets, unbound entities and the classes' special methods, against the simulated
// device. Replies the device would not give by itself are sent through its "send" command while
// it is silent; a request to it that is answered afterwards keeps the order certain.
#include "support/Polling.h"
#include "support/SimModule.h"

#include <quillmark/AppClass.h>
#include <quillmark/EthernetClass.h>
#include <quillmark/I2CClass.h>
#include <quillmark/PowerDeliveryClass.h>
#include <quillmark/RailClass.h>
#include <quillmark/StoreClass.h>
#include <quillmark/SystemClass.h>
#include <quillmark/vByteSequence.h>
#include <quillmark/vLink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace Veltrona::Quillmark;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDefaultSerial = 0x40F5849A;

class EntityExchangeTest : public SimModuleSuite {
  protected:
    void SetUp() override {
        SimModuleSuite::SetUp();
        sim_->clearFrames();
        system_.init(&sim_->module(), 0);
    }

    // Sends frames from the device, then waits for one answered request so that they are in
    // the link's queue before the test goes on. The device must not be silent.
    void deliver(const std::vector<std::string> &frames) {
        for (const std::string &hex : frames) {
            ASSERT_EQ(sim_->device().command("send " + hex), "ok");
        }
        uint8_t model = 0;
        ASSERT_EQ(system_.getModel(&model), vErrNone);
    }

    // Replies can be taken from the queue before the request is even written; a device that
    // resumed before the request reached it would answer it late, into the next test.
    void resumeAfterRequests(size_t count) {
        EXPECT_TRUE(pollUntil([&] { return sim_->requests().size() >= count; }, 2000));
        sim_->device().command("resume");
    }

    SystemClass system_;
};

TEST_F(EntityExchangeTest, SerialNumberRequestAndReplyFollowTheLayout) {
    uint32_t serial = 0;
    EXPECT_EQ(system_.getSerialNumber(&serial), vErrNone);
    EXPECT_EQ(serial, kDefaultSerial);
    EXPECT_EQ(sim_->requests(), (std::vector<Bytes>{{3, 0x49, 0x20}}));
}

TEST_F(EntityExchangeTest, ResetIsACallOfOption11) {
    EXPECT_EQ(system_.reset(), vErrNone);
    EXPECT_EQ(sim_->requests(), (std::vector<Bytes>{{3, 0x8B, 0x20}}));
}

TEST_F(EntityExchangeTest, ErrorRepliesGiveTheDeviceCodeAndLeaveTheValue) {
    SystemClass absent;
    absent.init(&sim_->module(), 5);
    uint32_t serial = 77;
    EXPECT_EQ(absent.getSerialNumber(&serial), vErrInvalidEntity);
    EXPECT_EQ(serial, 77u);
    uint8_t value = 9;
    EXPECT_EQ(system_.getUEI8(60, &value), vErrInvalidOption);
    EXPECT_EQ(value, 9);
    // A read-only option refuses a set.
    EXPECT_EQ(system_.setUEI8(8, 1), vErrPermission);
}

TEST_F(EntityExchangeTest, NoReplyIsATimeOut) {
    sim_->device().command("silent");
    uint8_t model = 0;
    EXPECT_EQ(system_.getModel(&model), vErrTimeout);
    EXPECT_EQ(system_.setLED(1), vErrTimeout);
    sim_->device().command("resume");
}

TEST_F(EntityExchangeTest, UnboundEntitiesRefuseEveryExchange) {
    SystemClass unbound;
    uint8_t value = 0;
    uint32_t word = 0;
    uint8_t buffer[8];
    uint32_t count = 0;
    EXPECT_EQ(unbound.getModel(&value), vErrResource);
    EXPECT_EQ(unbound.getModel(nullptr), vErrParam);
    EXPECT_EQ(unbound.setLED(1), vErrResource);
    EXPECT_EQ(unbound.reset(), vErrResource);
    EXPECT_EQ(unbound.getName(buffer, sizeof buffer, &count), vErrResource);
    EXPECT_EQ(unbound.setName(buffer, sizeof buffer), vErrResource);
    EXPECT_EQ(unbound.setUEI8(1, 2, 3), vErrResource);
    EXPECT_EQ(unbound.getUEI32(1, 2, &word), vErrResource);
    EXPECT_EQ(unbound.awaitUEI32Val(1, &word, 0), vErrResource);
    EXPECT_EQ(unbound.drainUEI(1), vErrResource);
    EXPECT_EQ(unbound.setStreamEnabled(1), vErrResource);
    I2CClass bus;
    EXPECT_EQ(bus.write(0x10, 0, nullptr), vErrResource);
    StoreClass store;
    uint16_t size = 0;
    EXPECT_EQ(store.getSlotSize(0, &size), vErrResource);
    EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(EntityExchangeTest, ByteSequencesSpanManyPackets) {
    struct Case {
        size_t length;
        uint32_t capacity;
        vErr result;
        uint32_t received;
    };
    const Case cases[] = {
        {30, 64, vErrNone, 30},    // two packets, sequence bytes 0x80 and 0x01
        {100, 128, vErrNone, 100}, // five packets
        {0, 4, vErrNone, 0},       // one packet without value bytes
        {30, 10, vErrMemory, 0},   // the first packet's 24 bytes do not fit
        {30, 24, vErrMemory, 24},  // the second one's do not
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::string hex;
        for (size_t i = 0; i < c.length; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", static_cast<unsigned>(i & 0xFF));
            hex += two;
        }
        ASSERT_TRUE(sim_->define(3, 0, 32, "bytes", hex, true));
        Bytes buffer(c.capacity, 0xEE);
        uint32_t received = 99;
        EXPECT_EQ(system_.getName(buffer.data(), c.capacity, &received), c.result);
        EXPECT_EQ(received, c.received);
        for (uint32_t i = 0; i < received; ++i) {
            EXPECT_EQ(buffer[i], i & 0xFF);
        }
        // A refused sequence leaves its later packets queued; they must not meet the next case.
        deliver({});
        system_.drainUEI(32);
    }
}

TEST_F(EntityExchangeTest, SequencePacketsAreTakenInSequenceOrder) {
    // Option 50 of the system entity is unknown to the device, so only these replies exist:
    // the second packet arrives first.
    deliver({"06 07 03 32 00 DD EE FF 01", "06 07 03 32 00 AA BB CC 80"});
    sim_->device().command("silent");
    uint8_t buffer[16] = {};
    uint32_t received = 0;
    EXPECT_EQ(system_.getUEIBytes(50, buffer, sizeof buffer, &received), vErrNone);
    resumeAfterRequests(2);
    EXPECT_EQ(received, 6u);
    EXPECT_EQ(Bytes(buffer, buffer + 6), (Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
}

TEST_F(EntityExchangeTest, AMissingLastPacketKeepsWhatCame) {
    deliver({"06 07 03 32 00 AA BB CC 80"});
    sim_->device().command("silent");
    uint8_t buffer[16] = {};
    uint32_t received = 0;
    EXPECT_EQ(system_.getUEIBytes(50, buffer, sizeof buffer, &received), vErrTimeout);
    sim_->device().command("resume");
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0xAA, 0xBB, 0xCC}));
}

// A device streams an option's value in packets that carry its plain option code, as a reply to
// a get does; taken as the reply, a sample would leave the real one queued for the next get.
TEST_F(EntityExchangeTest, StreamPacketsOfAnOptionAreNoReplyToItsGet) {
    // A one-byte sample of option 4 (the LED) with the value 9.
    deliver({"06 0E 03 04 40 01 00 00 00 00 00 00 00 01 09 00"});
    for (uint8_t led : {5, 7}) {
        ASSERT_EQ(system_.setUEI8(4, led), vErrNone);
        uint8_t value = 0;
        EXPECT_EQ(system_.getUEI8(4, &value), vErrNone);
        EXPECT_EQ(value, led);
    }
    // A streamed byte sequence of the name, announcing more, then the name the get asks for.
    ASSERT_TRUE(sim_->define(3, 0, 32, "bytes", "414243", true));
    deliver({"06 07 03 20 40 44 45 46 80"});
    uint8_t name[16] = {};
    uint32_t received = 0;
    EXPECT_EQ(system_.getName(name, sizeof name, &received), vErrNone);
    EXPECT_EQ(Bytes(name, name + received), (Bytes{0x41, 0x42, 0x43}));
    auto isStreamPacket = [](const vPacket *packet, const void *) -> uint8_t {
        return Link::isStreamPacket(packet);
    };
    EXPECT_EQ(vLink_DrainPackets(sim_->module().getLink()->getLinkId(), isStreamPacket, nullptr),
              2u);
}

// The byte sequences the device received for a set of the system entity's option, in the order
// they came; a packet out of sequence gives an empty one and starts afresh.
std::vector<Bytes> sequencesReceived(const std::vector<Bytes> &requests, uint8_t option) {
    std::vector<Bytes> sequences;
    Bytes sequence;
    uint8_t expected = 0;
    for (const Bytes &data : requests) {
        if (data.size() < 4 || data[0] != 3 || data[1] != (option | UEI_OPTION_SET)) {
            continue;
        }
        const uint8_t sequenceByte = data.back();
        if ((sequenceByte & UEI_BYTES_SEQUENCE_MASK) != expected) {
            sequences.push_back({});
            sequence.clear();
            expected = 0;
            continue;
        }
        sequence.insert(sequence.end(), data.begin() + 3, data.end() - 1);
        ++expected;
        if ((sequenceByte & UEI_BYTES_CONTINUE) == 0) {
            sequences.push_back(std::move(sequence));
            sequence.clear();
            expected = 0;
        }
    }
    return sequences;
}

// Three threads set the name at once through one link, a sequence of 50 packets each: each
// sequence reaches the device whole, never mixed with another's packets.
TEST_F(EntityExchangeTest, ByteSequencesOfSeveralThreadsReachTheDeviceWhole) {
    constexpr int kIterations = 60;
    constexpr size_t kThreads = 3;
    constexpr uint8_t kNameOption = 32;
    constexpr size_t kLength = 50 * UEI_BYTES_PER_PACKET;
    int replies = 0;
    int mismatches = 0;
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        sim_->clearFrames();
        std::vector<Bytes> names(kThreads);
        std::array<vErr, kThreads> results{};
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (size_t thread = 0; thread < kThreads; ++thread) {
            for (size_t at = 0; at < kLength; ++at) {
                names[thread].push_back(static_cast<uint8_t>(thread << 6 | (iteration + at) % 64));
            }
            threads.emplace_back([&, thread] {
                SystemClass system;
                system.init(&sim_->module(), 0);
                start.arrive_and_wait();
                results[thread] = system.setName(names[thread].data(), kLength);
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        for (vErr result : results) {
            result == vErrNone ? ++replies : ++mismatches;
        }
        std::vector<Bytes> received = sequencesReceived(sim_->requests(), kNameOption);
        std::sort(received.begin(), received.end());
        std::sort(names.begin(), names.end());
        if (received != names) {
            ++mismatches;
        }
    }
    std::printf("byte sequences of %zu threads: %d iterations, %d replies checked, %d mismatches\n",
                kThreads, kIterations, replies, mismatches);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(replies, static_cast<int>(kThreads) * kIterations);
}

TEST_F(EntityExchangeTest, WordListsCountWordsOnlyForWholeWords) {
    ASSERT_TRUE(sim_->define(3, 0, 31, "bytes", "010203040506", true));
    uint32_t words[4] = {};
    uint32_t count = 0;
    EXPECT_EQ(system_.getInputPowerBehaviorConfig(words, 4, &count), vErrNone);
    EXPECT_EQ(count, 6u);
    ASSERT_TRUE(sim_->define(3, 0, 31, "bytes", "0102030405060708", true));
    EXPECT_EQ(system_.getInputPowerBehaviorConfig(words, 4, &count), vErrNone);
    EXPECT_EQ(count, 2u);
    uint32_t unit = 4;
    EXPECT_EQ(EntityClass::getUEIBytesCheck(&unit, 0), vErrParam);
}

TEST_F(EntityExchangeTest, I2CTransfersArePlainPacketsWithTheBusSpeed) {
    I2CClass bus;
    bus.init(&sim_->module(), 1);
    uint8_t buffer[24] = {};
    EXPECT_EQ(bus.read(0x20, 24, buffer), vErrSize);
    EXPECT_EQ(bus.setSpeed(4), vErrParam);
    EXPECT_EQ(bus.setSpeed(2), vErrNone);
    uint8_t speed = 0;
    EXPECT_EQ(bus.getSpeed(&speed), vErrNone);
    EXPECT_EQ(speed, 2);
    EXPECT_TRUE(sim_->requests().empty());

    // Replies from the bus: acknowledged write, refused write, a read of three bytes, a reply
    // too short to carry a status.
    deliver({"06 05 08 01 20 00 00", "06 05 08 01 22 00 83", "06 08 08 01 25 03 00 0A 0B 0C",
             "06 04 08 01 27 00"});
    sim_->clearFrames();
    sim_->device().command("silent");
    const uint8_t data[] = {0x11, 0x22};
    EXPECT_EQ(bus.write(0x20, sizeof data, data), vErrNone);
    EXPECT_EQ(bus.write(0x22, sizeof data, data), vErrNotFound);
    EXPECT_EQ(bus.read(0x24, 3, buffer), vErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x0A, 0x0B, 0x0C}));
    EXPECT_EQ(bus.read(0x26, 1, buffer), vErrPacket);
    EXPECT_EQ(bus.setPullup(7), vErrTimeout);
    resumeAfterRequests(5);
    EXPECT_EQ(sim_->requests(), (std::vector<Bytes>{{8, 1, 0x20, 2, 2, 0x11, 0x22},
                                                    {8, 1, 0x22, 2, 2, 0x11, 0x22},
                                                    {8, 1, 0x25, 3, 2},
                                                    {8, 1, 0x27, 1, 2},
                                                    {8, 1, 1, 1}}));
}

TEST_F(EntityExchangeTest, PowerDataObjectsTravelWithTheirAttributeByte) {
    uint8_t attributes = 0;
    EXPECT_EQ(PowerDeliveryClass::packDataObjectAttributes(&attributes, 1, 2, 5), vErrNone);
    EXPECT_EQ(attributes, 0xC5);
    uint8_t partner = 0, role = 0, rule = 0;
    EXPECT_EQ(PowerDeliveryClass::unpackDataObjectAttributes(0x47, &partner, &role, &rule),
              vErrNone);
    EXPECT_EQ(partner, 1);
    EXPECT_EQ(role, 1);
    EXPECT_EQ(rule, 7);
    EXPECT_EQ(PowerDeliveryClass::packDataObjectAttributes(&attributes, 2, 1, 0), vErrParam);
    EXPECT_EQ(PowerDeliveryClass::packDataObjectAttributes(&attributes, 0, 1, 64), vErrParam);

    PowerDeliveryClass pd;
    pd.init(&sim_->module(), 0);
    uint32_t pdo = 0;
    EXPECT_EQ(pd.getPowerDataObject(0, 3, 0, &pdo), vErrParam);
    EXPECT_EQ(pd.getPowerDataObject(0, 1, 0, nullptr), vErrParam);
    EXPECT_TRUE(sim_->requests().empty());

    ASSERT_TRUE(sim_->define(36, 0, 1, "int/sub", "0x12345678", true));
    ASSERT_TRUE(sim_->define(36, 0, 3, "byte/sub", "1", true));
    ASSERT_TRUE(sim_->define(36, 0, 5, "byte/sub", "4", true));
    ASSERT_TRUE(sim_->define(36, 0, 6, "int/sub", "0x0A0B0C0D", true));
    ASSERT_TRUE(sim_->define(36, 0, 15, "byte", "0", true));
    uint8_t count = 0, enabled = 0;
    uint32_t rdo = 0;
    EXPECT_EQ(pd.getPowerDataObject(1, 2, 5, &pdo), vErrNone);
    EXPECT_EQ(pdo, 0x12345678u);
    EXPECT_EQ(pd.setPowerDataObject(2, 5, 0xCAFE), vErrNone);
    EXPECT_EQ(pd.getNumberOfPowerDataObjects(1, 1, &count), vErrNone);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(pd.getPowerDataObjectEnabled(1, 3, &enabled), vErrNone);
    EXPECT_EQ(pd.setPowerDataObjectEnabled(1, 3, 0), vErrNone);
    EXPECT_EQ(pd.resetPowerDataObjectToDefault(2, 63), vErrNone);
    EXPECT_EQ(pd.getRequestDataObject(1, &rdo), vErrNone);
    EXPECT_EQ(rdo, 0x0A0B0C0Du);
    EXPECT_EQ(pd.setRequestDataObject(0x01020304), vErrNone);
    EXPECT_EQ(sim_->requests(), (std::vector<Bytes>{{36, 0x41, 0x20, 0xC5},
                                                    {36, 0x81, 0x20, 0x85, 0, 0, 0xCA, 0xFE},
                                                    {36, 0x45, 0x20, 0x40},
                                                    {36, 0x43, 0x20, 0x03},
                                                    {36, 0x83, 0x20, 0x03, 0},
                                                    {36, 0x8F, 0x20, 0xBF},
                                                    {36, 0x46, 0x20, 0xC0},
                                                    {36, 0x86, 0x20, 0x80, 1, 2, 3, 4}}));
}

TEST_F(EntityExchangeTest, StaticAddressesAreFourBytes) {
    EthernetClass ethernet;
    ethernet.init(&sim_->module(), 0);
    const uint8_t address[6] = {10, 213, 0, 7, 0, 0};
    EXPECT_EQ(ethernet.setStaticIPv4Address(address, 6), vErrSize);
    EXPECT_TRUE(sim_->requests().empty());
    ASSERT_TRUE(sim_->define(39, 0, 9, "bytes", "", true));
    EXPECT_EQ(ethernet.setStaticIPv4DNSAddress(address, 4), vErrNone);
    EXPECT_EQ(sim_->requests(), (std::vector<Bytes>{{39, 0x89, 0x20, 10, 213, 0, 7, 0}}));
}

TEST_F(EntityExchangeTest, AppExecuteWaitsForItsOwnAnswer) {
    AppClass app;
    app.init(&sim_->module(), 1);
    ASSERT_TRUE(sim_->define(5, 1, 1, "app", "", true));
    // An answer left from an earlier run is queued; execute must not take it.
    deliver({"06 07 05 02 01 00 00 00 09"});
    uint32_t answer = 0;
    EXPECT_EQ(app.execute(41, &answer, 0), vErrNone);
    EXPECT_EQ(answer, 42u);
    EXPECT_EQ(app.awaitUEI32Val(2, nullptr, 0), vErrParam);
}

TEST_F(EntityExchangeTest, StoreSlotsGoThroughTheLinksSlotService) {
    StoreClass store;
    store.init(&sim_->module(), 1);
    const uint8_t data[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(store.loadSlot(2, data, sizeof data), vErrNone);
    uint16_t size = 0, capacity = 0;
    EXPECT_EQ(store.getSlotSize(2, &size), vErrNone);
    EXPECT_EQ(size, sizeof data);
    EXPECT_EQ(store.getSlotCapacity(2, &capacity), vErrNone);
    EXPECT_EQ(capacity, 512);
    uint8_t back[16] = {};
    uint32_t read = 0;
    EXPECT_EQ(store.unloadSlot(2, sizeof back, back, &read), vErrNone);
    EXPECT_EQ(Bytes(back, back + read), Bytes(data, data + sizeof data));
    EXPECT_EQ(sim_->device().command("slot 1 2"), "slot 0102030405");
}

TEST_F(EntityExchangeTest, StreamedOptionsAnswerFromTheLinkWithoutAsking) {
    RailClass rail;
    rail.init(&sim_->module(), 0);
    ASSERT_EQ(rail.registerOptionCallback(1, true, nullptr, nullptr), vErrNone);
    // Two samples of option 1: the values 0 and 1.
    ASSERT_EQ(sim_->device().command("stream start 0 2"), "ok");
    StreamStatusEntry entry{};
    uint32_t count = 0;
    ASSERT_TRUE(pollUntil(
        [&] {
            return rail.getStreamStatus(&entry, 1, &count) == vErrNone && count == 1 &&
                   entry.value == 1;
        },
        2000));
    sim_->clearFrames();
    int32_t voltage = 0;
    EXPECT_EQ(rail.getVoltage(&voltage), vErrNone);
    EXPECT_EQ(voltage, 1);
    voltage = 0;
    EXPECT_EQ(rail.getVoltage(&voltage), vErrStreamStale);
    EXPECT_EQ(voltage, 1);
    EXPECT_TRUE(sim_->requests().empty());
    EXPECT_EQ(rail.registerOptionCallback(1, false, nullptr, nullptr), vErrNone);
}

} // namespace
