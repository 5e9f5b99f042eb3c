// The link-sharing broker over the simulated USB bus, with client links in this process and in
// processes of their own (tests/helpers/broker_peer.cpp). Every broker listens for discovery
// beacons, so every case that makes one runs inside a private network namespace.
#include "broker/vInProcessBrokers.h"
#include "broker/vServer_ZeroMQ.h"
#include "link/vLinkRegistry.h"
#include "support/DatagramRepeater.h"
#include "support/PeerProcess.h"
#include "support/Polling.h"
#include "support/PrivateNetwork.h"
#include "support/SimDeviceProcess.h"

#include <quillmark/vCommands.h>
#include <quillmark/vDiscovery.h>
#include <quillmark/vLink.h>
#include <quillmark/vStream.h>
#include <quillmark/vStreamPacket.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using Transport = SimDeviceProcess::Transport;

// Serial of the simulated device; the "serve" commands to peer processes pass the same number in
// hex, 40F5849A.
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 8;
constexpr uint8_t kModel = 13;
// How long askModel and carryOut wait for each packet before giving up on it.
constexpr uint32_t kReplyWaitMs = 1000;
const std::string kAddressText = std::to_string(kAddress);

// Starts the helper process and expects its first line to be "ready" before any command is sent;
// the check is an EXPECT, so the peer is returned even when it fails.
std::unique_ptr<PeerProcess> startPeer() {
    auto peer = std::make_unique<PeerProcess>(std::vector<std::string>{QM_BROKER_PEER});
    EXPECT_EQ(peer->firstLine(), "ready");
    return peer;
}

// The peer's answer must begin with "connected "; rfind with position 0 checks only that prefix.
std::unique_ptr<PeerProcess> connectPeer(uint16_t port) {
    auto peer = startPeer();
    EXPECT_EQ(peer->command("connect " + std::to_string(port)).rfind("connected ", 0), 0u);
    return peer;
}

// Filter for vLink_AwaitFirst: a four-byte system-command packet from the device's address, whose
// last byte askModel reads as the model.
uint8_t isModelReply(const vPacket *packet, const void *) {
    return packet->address == kAddress && packet->dataSize == 4 && packet->data[0] == cmdSYSTEM;
}

// Builds a packet from the bytes, hands it to the link, then destroys the packet it built.
void put(int32_t id, uint8_t address, std::vector<uint8_t> data) {
    vPacket *packet =
        vPacket_CreateWithData(address, static_cast<uint32_t>(data.size()), data.data());
    vLink_PutPacket(id, packet);
    vPacket_Destroy(&packet);
}

// The model the device reports through the link; -1 when no reply came.
int askModel(int32_t id, uint32_t waitMs = kReplyWaitMs) {
    put(id, kAddress, {cmdSYSTEM, 0x48, 0x20});
    vPacket *reply = vLink_AwaitFirst(id, isModelReply, nullptr, waitMs);
    // A nullptr from vLink_AwaitFirst means no matching packet came within waitMs.
    int model = reply != nullptr ? reply->data[3] : -1;
    vPacket_Destroy(&reply);
    return model;
}

// A stream sample of command 0x12, option 3, index 1 from the device, as sim_device's "send".
std::string streamSampleHex(uint8_t value) {
    // The text is address, size 0x11, then 17 data bytes: four after the size, eight from the 16
    // digits, three zero bytes, the value and a last zero; 38 hex digits in all, which fit the
    // 64-byte buffer.
    char hex[64];
    std::snprintf(hex, sizeof hex, "%02X1112034103%s000000%02X00", kAddress, "0000000000000001",
                  value);
    return hex;
}

// nullptr when the registry holds no entry for the serial, as after the last sharer of a broker is
// gone.
vServer_ZeroMQ *brokerOf(uint32_t serial) {
    vLinkEntryRef entry = sLookupEntryByKey(serial);
    return entry != nullptr ? entry->server : nullptr;
}

// The simulated device on its USB bus, for each test.
class BrokerDevice : public ::testing::Test {
  protected:
    // Skips the case outside a private network, then starts the device on the simulated USB bus
    // with kAddress and kModel, which askModel later expects back.
    void SetUp() override {
        SKIP_OUTSIDE_PRIVATE_NETWORK();
        device = std::make_unique<SimDeviceProcess>(
            Transport::usb,
            std::vector<std::string>{"--address", kAddressText, "--model", std::to_string(kModel)});
        ASSERT_TRUE(device->running());
    }

    // Started only where the case runs.
    std::unique_ptr<SimDeviceProcess> device;
};

// The device shared by a broker of this process.
class BrokerTest : public BrokerDevice {
  protected:
    // Returns before making a broker when the device's setup skipped or failed. The server link
    // fills port and networkInterface; with its last argument 1 the interface comes back as the
    // loopback address.
    void SetUp() override {
        BrokerDevice::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        owner = vLink_CreateServer(kSerial, &port, &networkInterface, 1);
        ASSERT_NE(owner, 0);
    }
    // The broker stays alive while any sharer's link does, so destroying the owner ends it only
    // when no other sharer remains.
    void TearDown() override { vLink_Destroy(&owner); }

    // Sends stream samples from the device and a heartbeat, after which the broker sends them on.
    void streamFromDevice(int samples) {
        // One space-separated "send" line makes the device emit every sample before the heartbeat.
        std::string hex;
        for (int i = 0; i < samples; ++i) {
            hex += streamSampleHex(static_cast<uint8_t>(i)) + " ";
        }
        ASSERT_EQ(device->command("send " + hex), "ok");
        ASSERT_EQ(device->command("heartbeat"), "ok");
    }

    // Set by the server link in SetUp; owner stays 0 when SetUp returned early.
    int32_t owner = 0;
    uint16_t port = 0;
    uint32_t networkInterface = 0;
};

// Makes the peer share the device ("serve" arguments); the broker's port, 0 when it failed.
uint16_t serveFrom(PeerProcess &owner, const std::string &arguments) {
    // Expects "served <id> <port>"; any other line leaves fewer than two fields parsed and yields
    // 0.
    unsigned id = 0;
    unsigned port = 0;
    const std::string served = owner.command("serve " + arguments);
    return std::sscanf(served.c_str(), "served %u %u", &id, &port) == 2
               ? static_cast<uint16_t>(port)
               : 0;
}

TEST_F(BrokerTest, TheOwnerReachesTheDeviceThroughItsOwnBroker) {
    EXPECT_NE(port, 0);
    // This broker serves this host alone, so it reports the loopback address.
    EXPECT_EQ(networkInterface, loopbackAddress());
    EXPECT_EQ(vLink_GetStatus(owner), linkStatusRunning);
    EXPECT_EQ(askModel(owner), kModel);
    // The device is the broker's now: it is not opened a second time directly.
    EXPECT_EQ(vLink_CreateUSB(kSerial), 0);
}

TEST_F(BrokerDevice, ABrokerForThisHostAloneServesTheLoopbackAddressWhateverItWasGiven) {
    uint16_t port = 0;
    // A network address is passed in, yet the broker, made with last argument 1, replaces it with
    // the loopback address.
    uint32_t networkInterface = inet_addr("10.213.0.1");
    int32_t owner = vLink_CreateServer(kSerial, &port, &networkInterface, 1);
    ASSERT_NE(owner, 0);
    EXPECT_EQ(networkInterface, loopbackAddress());
    EXPECT_EQ(askModel(owner), kModel);
    vLink_Destroy(&owner);
}

TEST_F(BrokerTest, AOneByteReplyReachesItsClient) {
    // The device echoes data tagged 23 unchanged; the filter accepts only a one-byte packet
    // holding 23, the shortest reply the broker must route.
    put(owner, kAddress, {23});
    auto isEcho = [](const vPacket *packet, const void *) -> uint8_t {
        return packet->dataSize == 1 && packet->data[0] == 23;
    };
    vPacket *reply = vLink_AwaitFirst(owner, isEcho, nullptr, kReplyWaitMs);
    EXPECT_NE(reply, nullptr);
    vPacket_Destroy(&reply);
}

TEST_F(BrokerTest, AFurtherSharerInThisProcessGetsAClientOfItsOwnAndKeepsTheBrokerAlive) {
    uint16_t secondPort = 0;
    uint32_t secondInterface = 0;
    // A second server link for the same serial joins the running broker: it gets a link id of its
    // own but the same port.
    int32_t second = vLink_CreateServer(kSerial, &secondPort, &secondInterface, 1);
    ASSERT_NE(second, 0);
    EXPECT_NE(second, owner);
    EXPECT_EQ(secondPort, port);
    // With the owner destroyed first, the second link still gets the model, so the broker outlived
    // the link that made it.
    vLink_Destroy(&owner);
    EXPECT_EQ(askModel(second), kModel);
    vLink_Destroy(&second);
    EXPECT_EQ(brokerOf(kSerial), nullptr);
    // With the last sharer gone the device can be opened directly again.
    int32_t direct = vLink_CreateUSB(kSerial);
    EXPECT_NE(direct, 0);
    vLink_Destroy(&direct);
}

TEST_F(BrokerTest, ClientsOfThisProcessReachTheBrokerInProcessOnlyWhileItServes) {
    // While the broker runs, a client of this process at its interface and port is served
    // in-process rather than over the port.
    EXPECT_TRUE(vInProcessBrokers_Serves(networkInterface, port));
    int32_t client = vLink_CreateClient(networkInterface, port, 0);
    ASSERT_NE(client, 0);
    EXPECT_EQ(askModel(client), kModel);
    vLink_Destroy(&client);
    vLink_Destroy(&owner);
    ASSERT_EQ(brokerOf(kSerial), nullptr);
    // A client made now would otherwise wait in vain on the stopped broker's in-process endpoint
    // instead of trying the port.
    EXPECT_FALSE(vInProcessBrokers_Serves(networkInterface, port));
}

TEST_F(BrokerTest, ADeviceOverTcpAtTheBrokersAddressGetsALinkOfItsOwn) {
    // The owner's client link is registered under 127.0.0.1, where this device listens too.
    constexpr uint8_t kOtherModel = 5;
    SimDeviceProcess other(Transport::tcp,
                           {"--address", kAddressText, "--model", std::to_string(kOtherModel)});
    ASSERT_TRUE(other.running());
    // The different models, 5 against 13, show which device answered each link.
    int32_t tcp = vLink_CreateTCPIP(loopbackAddress(), other.port());
    ASSERT_NE(tcp, 0);
    EXPECT_NE(tcp, owner);
    EXPECT_EQ(askModel(tcp), kOtherModel);
    EXPECT_EQ(askModel(owner), kModel);
    vLink_Destroy(&tcp);
}

// Each count starts at -1, so a line that is not a "done" tally, such as a timeout, fails every
// check instead of passing as zero.
struct Tally {
    int ok = -1;
    int foreign = -1;
    int missing = -1;
};

// sscanf stops at the first field that does not match, leaving that field and all after it at -1.
Tally parseTally(const std::string &line) {
    Tally tally;
    std::sscanf(line.c_str(), "done ok=%d foreign=%d missing=%d", &tally.ok, &tally.foreign,
                &tally.missing);
    return tally;
}

// Runs one command on each peer at the same time and answers each peer's reply.
std::vector<std::string> runTogether(std::vector<std::unique_ptr<PeerProcess>> &peers,
                                     const std::vector<std::string> &commands) {
    // Each thread writes only its own slot of replies, and all are joined before returning, so the
    // vector is complete when read.
    std::vector<std::string> replies(peers.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < peers.size(); ++i) {
        // i is captured by value so each thread keeps its own index; the rest is by reference and
        // outlives the threads because of the joins.
        threads.emplace_back([&, i] { replies[i] = peers[i]->command(commands[i]); });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    return replies;
}

TEST_F(BrokerTest, ClientProcessesAskingAtOnceEachGetExactlyTheirOwnReplies) {
    // Each round mixes packets without replies (a byte sequence's middle part that starts no
    // pool, a force-route frame), an echo, and every fourth round a three-packet byte sequence.
    constexpr int kRounds = 40;
    // One echo reply per round plus one reply for each three-packet sequence: 40 + 40 / 4 = 50 per
    // peer.
    constexpr int kRepliesPerPeer = kRounds + kRounds / 4;
    std::vector<std::unique_ptr<PeerProcess>> peers;
    std::vector<std::string> commands;
    for (int tag = 1; tag <= 4; ++tag) {
        peers.push_back(connectPeer(port));
        commands.push_back("mix " + kAddressText + " " + std::to_string(tag) + " " +
                           std::to_string(kRounds));
    }
    // The owner's own client asks all the while too.
    int ownerAnswers = 0;
    // ownerAnswers is read only after the join below; it counts the asks that returned kModel.
    std::thread ownerAsking([&] {
        for (int i = 0; i < 20; ++i) {
            ownerAnswers += askModel(owner) == kModel;
        }
    });
    std::vector<std::string> replies = runTogether(peers, commands);
    ownerAsking.join();
    for (const std::string &reply : replies) {
        SCOPED_TRACE(reply);
        Tally tally = parseTally(reply);
        EXPECT_EQ(tally.ok, kRepliesPerPeer);
        EXPECT_EQ(tally.foreign, 0);
        EXPECT_EQ(tally.missing, 0);
    }
    EXPECT_EQ(ownerAnswers, 20);
}

TEST_F(BrokerTest, ForceRouteFramesFromClientsNeverReachTheDevice) {
    auto peer = connectPeer(port);
    // An echo first shows the peer's link works, and the device's forceroutes count is taken only
    // after it.
    ASSERT_EQ(parseTally(peer->command("echo " + kAddressText + " 1 1")).ok, 1);
    const long before = device->stats()["forceroutes"];
    EXPECT_EQ(peer->command("send 175 01"), "sent");
    EXPECT_EQ(peer->command("send 175 00"), "sent");
    EXPECT_EQ(parseTally(peer->command("echo " + kAddressText + " 1 1")).ok, 1);
    // The count is unchanged after both sends while the echo between them still succeeds, so the
    // frames never reached the device yet the link kept serving.
    EXPECT_EQ(device->stats()["forceroutes"], before);
}

TEST_F(BrokerTest, AClientThatDiesMidRequestLeavesTheOthersServed) {
    // One dies waiting for a reply, one in the middle of a byte sequence.
    const std::string lastWords[] = {"send 8 17010203",
                                     "send 8 03A020" + std::string(48, '4') + "80"};
    // The second last words are the full first packet of a byte sequence: command 3, option 0xA0,
    // index 0x20, 48 hex digits for 24 value bytes and sequence byte 0x80, the packet that opens a
    // pool.
    for (const std::string &words : lastWords) {
        SCOPED_TRACE(words);
        auto dying = connectPeer(port);
        EXPECT_EQ(dying->command(words), "sent");
        // The peer is killed right after its last words are sent, before any reply could be read.
        dying->kill();
        auto living = connectPeer(port);
        // A new peer's ten echoes must all come back with none belonging to another, and the
        // owner's own link must still answer.
        Tally tally = parseTally(living->command("echo " + kAddressText + " 2 10"));
        EXPECT_EQ(tally.ok, 10);
        EXPECT_EQ(tally.foreign, 0);
        EXPECT_EQ(askModel(owner), kModel);
    }
}

TEST_F(BrokerTest, ARequestTheDeviceNeverAnswersHoldsUpNoOtherRequest) {
    auto peer = connectPeer(port);
    // Module 0x7E does not exist: its request stays unanswered while the others are served.
    std::string unanswered;
    // The ask blocks in its own thread until the peer gives up; the sleep lets it reach the broker
    // before the owner asks.
    std::thread asking([&] { unanswered = peer->command("ask 126"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(askModel(owner), kModel);
    asking.join();
    // The peer's answer starts with "timeout" once its own wait ran out.
    EXPECT_EQ(unanswered.rfind("timeout", 0), 0u) << unanswered;
    // Afterwards the same peer's link still carries five echoes, so the unanswered request left
    // nothing stuck.
    EXPECT_EQ(parseTally(peer->command("echo " + kAddressText + " 3 5")).ok, 5);
}

// An entity of the device with options of every pace, defined for the cases that need them.
constexpr uint8_t kEntity = 0x30;
// Option numbers of kEntity, each defined on the device by definePacedOptions with its own kind of
// answer.
enum PacedOption : uint8_t {
    kPromptOption = 1,
    // Answered within the caller's wait.
    kSlowOption = 2,
    // Answered after the caller's wait, and after the broker's former wait of 2000 ms too.
    kLateOption = 3,
    kLaterOption = 4,
    // Defined as silent: the device never answers it.
    kSilentOption = 5,
    // 50 bytes: answered in three packets.
    kSequenceOption = 6,
};
// Delays of the slow options: 300 ms lies inside kReplyWaitMs of 1000, while 1500 and 2300 lie
// past it.
constexpr int kSlowMs = 300;
constexpr int kLateMs = 1500;
constexpr int kLaterMs = 2300;
// Entity and index of the device's "app" definition, whose start is answered twice.
constexpr uint8_t kApplicationEntity = 5;
constexpr uint8_t kApplicationIndex = 1;

// Each line is "define <entity> <index> <option> <kind> [argument]", and the device must answer
// "ok". The 100 hex digits '5' give the sequence option 50 bytes of 0x55, the bytes getSequence
// expects.
void definePacedOptions(SimDeviceProcess &device) {
    const std::string entity = std::to_string(kEntity) + " 0 ";
    const std::string definitions[] = {
        std::to_string(kPromptOption) + " int 0 rw",
        std::to_string(kSlowOption) + " slow " + std::to_string(kSlowMs),
        std::to_string(kLateOption) + " slow " + std::to_string(kLateMs),
        std::to_string(kLaterOption) + " slow " + std::to_string(kLaterMs),
        std::to_string(kSilentOption) + " silent",
        std::to_string(kSequenceOption) + " bytes " + std::string(100, '5'),
    };
    for (const std::string &definition : definitions) {
        ASSERT_EQ(device.command("define " + entity + definition), "ok") << definition;
    }
    ASSERT_EQ(device.command("define " + std::to_string(kApplicationEntity) + " " +
                             std::to_string(kApplicationIndex) + " 1 app"),
              "ok");
}

using Bytes = std::vector<uint8_t>;

// Most significant byte first: 0x01020304 becomes {1, 2, 3, 4}.
Bytes bytesOf(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

Bytes concatenated(Bytes head, const Bytes &tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// A request and the packets that answer it, in order.
struct Exchange {
    Bytes request;
    std::vector<Bytes> replies;
};

// A set marks its option with 0x80 and index 0x20; the reply marks the option with 0xC0, index
// 0x00, and repeats the value. setOption(0x30, 2, 7) sends {0x30, 0x82, 0x20, 0, 0, 0, 7} and
// expects {0x30, 0xC2, 0x00, 0, 0, 0, 7}.
Exchange setOption(uint8_t entity, uint8_t option, uint32_t value) {
    return {concatenated({entity, static_cast<uint8_t>(0x80 | option), 0x20}, bytesOf(value)),
            {concatenated({entity, static_cast<uint8_t>(0xC0 | option), 0x00}, bytesOf(value))}};
}

// A get marked with 0x40 and no expected replies, so carryOut counts any packet within its wait as
// a mismatch.
Exchange getUnanswered(uint8_t option) {
    return {{kEntity, static_cast<uint8_t>(0x40 | option), 0x20}, {}};
}

// The option's 50 bytes come as 3 header bytes plus 24 of 0x55 with sequence byte 0x80, the same
// with 0x81, then 3 header bytes plus the last 2 with 0x02: 24 + 24 + 2 = 50.
Exchange getSequence() {
    Bytes first(24, 0x55);
    first.insert(first.begin(), {kEntity, kSequenceOption, 0x00});
    Bytes second = first;
    Bytes last = {kEntity, kSequenceOption, 0x00, 0x55, 0x55};
    first.push_back(0x80);
    second.push_back(0x81);
    last.push_back(0x02);
    return {{kEntity, 0x40 | kSequenceOption, 0x20}, {first, second, last}};
}

// The application's start: the reply to the set, then its result, the value plus 1.
Exchange startApplication(uint32_t value) {
    Exchange start = setOption(kApplicationEntity, 1, value);
    // The index bits carry the application's index: 0x20 | 1 = 0x21 in the request and 0x00 | 1 =
    // 0x01 in the reply.
    start.request[2] |= kApplicationIndex;
    start.replies[0][2] |= kApplicationIndex;
    // Second reply: option 2 of the same entity and index, holding value + 1, after the set's own
    // reply.
    start.replies.push_back(
        concatenated({kApplicationEntity, 2, kApplicationIndex}, bytesOf(value + 1)));
    return start;
}

Exchange echo(uint8_t client, int round) {
    // The client number and the two bytes of the round make each echo differ from every other
    // client's and round's, up to 65536 rounds.
    const Bytes data = {23, client, static_cast<uint8_t>(round >> 8),
                        static_cast<uint8_t>(round & 0xFF)};
    return {data, {data}};
}

// Counts per client: replies that matched in order, packets that matched nothing expected, and
// expected replies that never came.
struct Checked {
    int replies = 0;
    int mismatches = 0;
    int missing = 0;
};

Bytes packetBytes(const vPacket &packet) {
    return Bytes(packet.data, packet.data + packet.dataSize);
}

// Sends the request and takes every packet that arrives for the link: each must be the next
// reply the exchange expects, in order. A request without replies must bring nothing within
// the library's reply wait.
void carryOut(int32_t id, const Exchange &exchange, Checked &checked) {
    put(id, kAddress, exchange.request);
    size_t next = 0;
    // vLink_AwaitPacket takes any packet for the link; the loop ends only when none comes within
    // kReplyWaitMs, or when the last expected reply has arrived.
    while (vPacket *packet = vLink_AwaitPacket(id, kReplyWaitMs)) {
        const bool expected = next < exchange.replies.size() && packet->address == kAddress &&
                              packetBytes(*packet) == exchange.replies[next];
        vPacket_Destroy(&packet);
        // A wrong packet does not end the exchange: it is counted and the wait goes on, so a stray
        // packet cannot hide a missing reply.
        if (!expected) {
            ++checked.mismatches;
            continue;
        }
        ++checked.replies;
        if (++next == exchange.replies.size()) {
            return;
        }
    }
    // Replies still owed when the wait ran out; getSequence with two of its three packets received
    // adds 1.
    checked.missing += static_cast<int>(exchange.replies.size() - next);
}

// The late options answer after kReplyWaitMs, so the first client gives up; the owner then keeps
// setting the slow option until 1500 + 600 or 2300 + 600 ms after the ask, so the late reply
// arrives while the owner's requests are pending.
TEST_F(BrokerTest, ALateReplyReachesNeitherTheClientThatGaveUpNorAnyOther) {
    ASSERT_NO_FATAL_FAILURE(definePacedOptions(*device));
    int32_t givingUp = vLink_CreateClient(networkInterface, port, 0);
    ASSERT_NE(givingUp, 0);
    const struct {
        uint8_t option;
        int lateMs;
    } cases[] = {{kLateOption, kLateMs}, {kLaterOption, kLaterMs}};
    for (const auto &test : cases) {
        SCOPED_TRACE(test.lateMs);
        const auto asked = std::chrono::steady_clock::now();
        Checked gaveUp;
        carryOut(givingUp, getUnanswered(test.option), gaveUp);
        EXPECT_EQ(gaveUp.mismatches, 0);
        // Another client asks on while the late reply comes: it gets its own replies only.
        Checked other;
        for (uint32_t value = 1; std::chrono::steady_clock::now() - asked <
                                 std::chrono::milliseconds(test.lateMs + 2 * kSlowMs);
             ++value) {
            carryOut(owner, setOption(kEntity, kSlowOption, value), other);
        }
        EXPECT_EQ(other.mismatches, 0);
        EXPECT_EQ(other.missing, 0);
        EXPECT_GT(other.replies, 0);
        // Nothing may be left queued for the link that gave up once the late reply has surely
        // come.
        vPacket *left = vLink_GetPacket(givingUp);
        EXPECT_EQ(left, nullptr);
        vPacket_Destroy(&left);
    }
    vLink_Destroy(&givingUp);
}

TEST_F(BrokerTest, FourClientsOfADeviceWithASlowAndASilentOptionEachReceiveOnlyTheirOwnReplies) {
    ASSERT_NO_FATAL_FAILURE(definePacedOptions(*device));
    constexpr int kClients = 4;
    constexpr int kRounds = 24;
    // Every so many rounds a client asks what comes too late, or never.
    constexpr int kUnansweredEvery = 8;
    std::vector<int32_t> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(vLink_CreateClient(networkInterface, port, 0));
        ASSERT_NE(clients.back(), 0);
    }
    std::vector<Checked> checked(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            const int32_t id = clients[c];
            for (int round = 0; round < kRounds; ++round) {
                // Client number in the top byte and round in the low bits keep every set value
                // distinct: client 2, round 5 is 0x02000005.
                const uint32_t value = static_cast<uint32_t>(c) << 24 | round;
                carryOut(id, setOption(kEntity, kPromptOption, value), checked[c]);
                carryOut(id, echo(static_cast<uint8_t>(c), round), checked[c]);
                carryOut(id, setOption(kEntity, kSlowOption, value), checked[c]);
                carryOut(id, getSequence(), checked[c]);
                carryOut(id, startApplication(value), checked[c]);
                // Client c asks the unanswered options in rounds c, c + 8 and c + 16, so the
                // clients' long waits fall in different rounds.
                if (round % kUnansweredEvery == c % kUnansweredEvery) {
                    carryOut(id, getUnanswered(kLateOption), checked[c]);
                    carryOut(id, getUnanswered(kSilentOption), checked[c]);
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    Checked total;
    for (const Checked &client : checked) {
        total.replies += client.replies;
        total.mismatches += client.mismatches;
        total.missing += client.missing;
    }
    std::printf("clients=%d iterations=%d replies checked=%d mismatches=%d missing=%d\n", kClients,
                kClients * kRounds, total.replies, total.mismatches, total.missing);
    // Each round brings 1 + 1 + 1 + 3 + 2 = 8 replies (prompt set, echo, slow set, sequence,
    // application start) and the unanswered gets none: 4 × 24 × 8 = 768.
    EXPECT_EQ(total.replies, kClients * kRounds * 8);
    EXPECT_EQ(total.mismatches, 0);
    EXPECT_EQ(total.missing, 0);
    for (int32_t &client : clients) {
        vLink_Destroy(&client);
    }
}

TEST_F(BrokerTest, StreamsReachEverySubscriberAndNoOtherClient) {
    std::vector<std::unique_ptr<PeerProcess>> subscribers;
    for (int i = 0; i < 3; ++i) {
        subscribers.push_back(connectPeer(port));
        ASSERT_EQ(subscribers.back()->command("subscribe " + kAddressText), "subscribed");
    }
    auto bystander = connectPeer(port);
    // Only the three peers that subscribed count; the bystander is connected but not subscribed.
    ASSERT_EQ(vServer_GetSubscriberCount(brokerOf(kSerial)), 3u);
    constexpr int kSamples = 5;
    streamFromDevice(kSamples);
    for (auto &subscriber : subscribers) {
        EXPECT_TRUE(pollUntil(
            [&] { return subscriber->command("streams") == "streams " + std::to_string(kSamples); },
            3000, 20));
    }
    // Checked after every subscriber got all five, so the bystander's 0 is not read too early.
    EXPECT_EQ(bystander->command("streams"), "streams 0");
    auto isStream = [](const vPacket *packet, const void *) -> uint8_t {
        return vUEI_isStreamPacket(packet);
    };
    // The owner's own link did not subscribe either, so draining it finds no stream packet.
    EXPECT_EQ(vLink_DrainPackets(owner, isStream, nullptr), 0u);
}

TEST_F(BrokerTest, ASubscriberThatWentAwayIsDropped) {
    auto staying = connectPeer(port);
    ASSERT_EQ(staying->command("subscribe " + kAddressText), "subscribed");
    auto leaving = connectPeer(port);
    ASSERT_EQ(leaving->command("subscribe " + kAddressText), "subscribed");
    vServer_ZeroMQ *broker = brokerOf(kSerial);
    ASSERT_EQ(vServer_GetSubscriberCount(broker), 2u);
    leaving->kill();
    // Each try streams one more sample and then reads the count, until it falls to the one
    // subscriber left.
    EXPECT_TRUE(pollUntil(
        [&] {
            streamFromDevice(1);
            return vServer_GetSubscriberCount(broker) == 1;
        },
        3000, 50));
    EXPECT_TRUE(pollUntil([&] { return staying->command("streams") != "streams 0"; }, 3000, 20));
}

TEST_F(BrokerTest, AClientReceivesTheSamplesOfTheStreamsItStillAsksForOnly) {
    // The device's samples are of command 0x12 (18), option 3, index 1.
    const struct {
        const char *what;
        std::vector<std::string> commands;
        int samples;
    } cases[] = {
        {"that stream", {"subscribe 8 18 3 1"}, 5},
        {"another command", {"subscribe 8 19"}, 0},
        {"switched off again", {"subscribe 8 18", "unsubscribe 8"}, 0},
        {"refused by the device", {"streamfail 3", "subscribe 8"}, 0},
    };
    std::vector<std::unique_ptr<PeerProcess>> clients;
    for (const auto &test : cases) {
        clients.push_back(connectPeer(port));
        for (const std::string &command : test.commands) {
            // streamfail goes to the device so that the subscribe after it is refused; every other
            // command goes to the client, whose answer must not begin with "error".
            if (command.rfind("streamfail", 0) == 0) {
                ASSERT_EQ(device->command(command), "ok");
            } else {
                ASSERT_EQ(clients.back()->command(command).rfind("error", 0), std::string::npos);
            }
        }
    }
    // The first two still ask for a stream.
    EXPECT_EQ(vServer_GetSubscriberCount(brokerOf(kSerial)), 2u);
    streamFromDevice(5);
    // Waiting for the first client's five samples gives the broker time to deliver, so the zeros
    // below are not read before samples could arrive.
    EXPECT_TRUE(pollUntil([&] { return clients[0]->command("streams") == "streams 5"; }, 3000, 20));
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(clients[i]->command("streams"), "streams " + std::to_string(cases[i].samples));
    }
}

TEST_F(BrokerDevice, ClientsSeeAnErrorOnceTheOwnerProcessIsGone) {
    // Runs once with the owner process quitting and once with it killed.
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "quit");
        auto owner = startPeer();
        // A peer process owns the broker here, so this process and the other peer are both its
        // clients.
        const uint16_t port = serveFrom(*owner, "40F5849A 1");
        ASSERT_NE(port, 0);
        auto peer = connectPeer(port);
        int32_t client = vLink_CreateClient(loopbackAddress(), port, 0);
        ASSERT_NE(client, 0);
        ASSERT_EQ(askModel(client), kModel);
        ASSERT_EQ(peer->command("ask " + kAddressText), "model " + std::to_string(kModel));
        if (killed) {
            owner->kill();
        } else {
            owner->quit();
        }
        // A link that shows a failed read gives up on a reply at once.
        EXPECT_TRUE(pollUntil([&] { return vLink_GetStatus(client) == linkStatusIOError; }, 3000));
        EXPECT_EQ(askModel(client), -1);
        // The other peer's link must reach the same status.
        EXPECT_TRUE(pollUntil(
            [&] {
                return peer->command("status") == "status " + std::to_string(linkStatusIOError);
            },
            3000, 20));
        vLink_Destroy(&client);
    }
}

TEST(ZeroMQClientStream, ConnectsLazilyAndWritesWholeFramesOnly) {
    vStream *stream = nullptr;
    // A null out-parameter is refused before anything is made.
    EXPECT_EQ(vStream_CreateClient(loopbackAddress(), 9, nullptr), vErrParam);
    // Nothing listens on the discard port of the loopback address.
    ASSERT_EQ(vStream_CreateClient(loopbackAddress(), 9, &stream), vErrNone);
    uint8_t byte = 0;
    // Nothing listens, yet creation succeeded: the connection is made lazily, and a read with
    // nothing received reports vErrNotReady.
    EXPECT_EQ(vStream_Read(stream, &byte, 1), vErrNotReady);
    // Writes take only whole frames: one byte is refused, while {8, 1, 23} holds its size 1 plus 2
    // bytes and is taken.
    EXPECT_EQ(vStream_Write(stream, &byte, 1), vErrUnimplemented);
    const uint8_t frame[] = {kAddress, 1, 23};
    EXPECT_EQ(vStream_Write(stream, frame, sizeof frame), vErrNone);
    EXPECT_EQ(vStream_Destroy(&stream), vErrNone);
    // Destroy sets the caller's pointer to nullptr.
    EXPECT_EQ(stream, nullptr);
}

TEST(ZeroMQClientStream, OneMadeRightAfterAnotherWentIsMadeToo) {
    // Each new stream's state may take the place in memory that the last one left, while ZeroMQ
    // still winds that one's sockets down.
    for (int round = 0; round < 20; ++round) {
        vStream *stream = nullptr;
        ASSERT_EQ(vStream_CreateClient(loopbackAddress(), 9, &stream), vErrNone) << round;
        EXPECT_EQ(vStream_Destroy(&stream), vErrNone);
    }
}

// A frame read from the client stream, byte by byte; empty when none came within waitMs.
Bytes readFrame(vStream *stream, int waitMs) {
    // Polls in 5 ms steps until the first byte or waitMs, then reads until the frame holds its
    // size byte plus 2: {8, 4, ...} ends after 6 bytes, or earlier if the stream runs dry.
    uint8_t byte = 0;
    vErr read = vErrNotReady;
    for (int waited = 0; waited < waitMs && read == vErrNotReady; waited += 5) {
        read = vStream_Read(stream, &byte, 1);
        if (read == vErrNotReady) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (read != vErrNone) {
        return {};
    }
    Bytes frame = {byte};
    while (vStream_Read(stream, &byte, 1) == vErrNone) {
        frame.push_back(byte);
        if (frame.size() >= 2 && frame.size() == frame[1] + 2u) {
            break;
        }
    }
    return frame;
}

TEST(ZeroMQClientStream, DropsTheReplyToARequestWhoseWaitHasEnded) {
    // A broker of the test's own, which answers when the case says.
    zsock_t *broker = zsock_new(ZMQ_ROUTER);
    ASSERT_NE(broker, nullptr);
    // Receives give up after 2000 ms, so a request that never arrives fails the case instead of
    // hanging it.
    zsock_set_rcvtimeo(broker, 2000);
    // Binding to port * picks a free port, which zsock_bind returns.
    const int brokerPort = zsock_bind(broker, "tcp://127.0.0.1:*");
    ASSERT_GT(brokerPort, 0);
    vStream *stream = nullptr;
    ASSERT_EQ(vStream_CreateClient(loopbackAddress(), static_cast<uint16_t>(brokerPort), &stream),
              vErrNone);
    // 300 ms past the library's reply wait, so the delayed reply comes after the client gave up on
    // it.
    const int afterTheWait = static_cast<int>(V_LINK_REPLY_WAIT_MS) + 300;
    // The third reply's option 4 fits none of the requests (options 1, 2 and 3 with 0x40), so it
    // is delivered even late, while the second reply, which fits its request, is dropped for
    // coming after the wait.
    const struct {
        const char *what;
        Bytes request;
        Bytes reply;
        int delayMs;
        bool received;
    } cases[] = {
        {"a reply in time",
         {kAddress, 3, kEntity, 0x41, 0x20},
         {kAddress, 4, kEntity, 1, 0, 7},
         0,
         true},
        {"a reply after the wait",
         {kAddress, 3, kEntity, 0x42, 0x20},
         {kAddress, 4, kEntity, 2, 0, 7},
         afterTheWait,
         false},
        {"a packet that answers no request",
         {kAddress, 3, kEntity, 0x43, 0x20},
         {kAddress, 4, kEntity, 4, 0, 7},
         afterTheWait,
         true},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.what);
        ASSERT_EQ(
            vStream_Write(stream, test.request.data(), static_cast<uint32_t>(test.request.size())),
            vErrNone);
        // A ROUTER socket receives the client's identity frame before the request; sending the
        // identity back first, with ZFRAME_MORE, routes the reply to that client.
        zframe_t *client = zframe_recv(broker);
        zframe_t *request = zframe_recv(broker);
        ASSERT_NE(request, nullptr);
        zframe_destroy(&request);
        std::this_thread::sleep_for(std::chrono::milliseconds(test.delayMs));
        zframe_send(&client, broker, ZFRAME_MORE);
        zsock_send(broker, "b", test.reply.data(), test.reply.size());
        // readFrame returns an empty frame when nothing came within 1000 ms.
        EXPECT_EQ(readFrame(stream, 1000), test.received ? test.reply : Bytes{});
    }
    EXPECT_EQ(vStream_Destroy(&stream), vErrNone);
    zsock_destroy(&broker);
}

// The specs a beacon search finds.
std::vector<linkSpec> searchBrokers(uint32_t networkInterface) {
    std::vector<linkSpec> found;
    // Copies every spec the search reports into the vector passed as reference and marks it taken.
    auto take = [](const linkSpec *spec, bool *taken, void *reference) {
        static_cast<std::vector<linkSpec> *>(reference)->push_back(*spec);
        *taken = true;
        return true;
    };
    // In these cases an interface of 0 searches this host, and a network address searches that
    // network.
    vDiscovery_Enumerate_vEtherModules(take, &found, networkInterface);
    return found;
}

// The model asked through a new client link of the broker the linkSpec names.
int askThrough(const linkSpec &spec) {
    // A new client link per call, destroyed once the model is known.
    int32_t client = vLink_CreateClient(spec.ip_address, spec.port, 0);
    int model = askModel(client);
    vLink_Destroy(&client);
    return model;
}

TEST_F(BrokerTest, ALocalSearchFindsTheBrokerOfThisHost) {
    // Exactly one result: this host's broker, reported with the loopback address, its port, and
    // the device's serial and model.
    std::vector<linkSpec> found = searchBrokers(0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, linkTypeVEther);
    EXPECT_EQ(found[0].serial_num, kSerial);
    EXPECT_EQ(found[0].model, kModel);
    EXPECT_EQ(found[0].ip_address, loopbackAddress());
    EXPECT_EQ(found[0].port, port);
    EXPECT_EQ(askThrough(found[0]), kModel);
}

// Another host of the segment searches over and over, every 100 ms as searchers do; the broker,
// which serves this host alone, still answers this host's search.
TEST_F(BrokerTest, AnotherHostsSearchesLeaveABrokerForThisHostAnsweringIt) {
    const std::string request = "Quillmark2-Discovery";
    // Broadcasts the search request every 100 ms from another host's address on the segment, to
    // port 8585.
    DatagramRepeater otherHost(std::vector<uint8_t>(request.begin(), request.end()), "10.213.0.255",
                               8585, 100, "10.213.0.5");
    ASSERT_TRUE(otherHost.running());
    // Waits until at least three searches were sent before this host searches.
    ASSERT_TRUE(pollUntil([&otherHost] { return otherHost.sent() >= 3; }, 5000));
    std::vector<linkSpec> found = searchBrokers(0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].serial_num, kSerial);
    EXPECT_EQ(found[0].port, port);
}

// abandon makes a program exit with its links still open; each must end with status 0, the client
// before the owner.
TEST_F(BrokerDevice, ProgramsEndCleanlyWithTheirBrokerAndClientLinksStillOpen) {
    auto owner = startPeer();
    const uint16_t port = serveFrom(*owner, "40F5849A 1");
    ASSERT_NE(port, 0);
    auto client = connectPeer(port);
    for (PeerProcess *program : {client.get(), owner.get()}) {
        EXPECT_EQ(program->command("abandon"), "bye");
        EXPECT_EQ(program->awaitExit(), 0);
    }
}

TEST_F(BrokerDevice, ASearchOnTheNetworkFindsTheBrokerOfAnotherProcess) {
    auto owner = startPeer();
    // Argument 0 and a network address: the broker is reported at that address, not at the
    // loopback address, and answers there.
    const uint16_t port = serveFrom(*owner, "40F5849A 0 10.213.0.1");
    ASSERT_NE(port, 0);
    const uint32_t network = inet_addr("10.213.0.1");
    std::vector<linkSpec> found = searchBrokers(network);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].serial_num, kSerial);
    EXPECT_EQ(found[0].ip_address, network);
    EXPECT_EQ(found[0].port, port);
    EXPECT_EQ(askThrough(found[0]), kModel);
}

TEST_F(BrokerDevice, ABrokerAnswersNoSearchBeforeItKnowsTheDevice) {
    int32_t usb = vLink_CreateUSB(kSerial);
    ASSERT_NE(usb, 0);
    // A broker made directly on an open USB link, without a server link.
    vServer_ZeroMQ *broker = vServer_Create(usb, 0, 1);
    ASSERT_TRUE(vServer_Start(broker));
    // Started but with no device known, it answers no search; once vServer_SetDevice gives address
    // and model, one search finds it.
    EXPECT_TRUE(searchBrokers(0).empty());
    vServer_SetDevice(broker, kAddress, kModel);
    EXPECT_EQ(searchBrokers(0).size(), 1u);
    // Destroy nulls the broker pointer; the USB link is destroyed separately, after the broker.
    vServer_Destroy(&broker);
    EXPECT_EQ(broker, nullptr);
    vLink_Destroy(&usb);
}

// The pattern "Broker*" matches the BrokerTest and BrokerDevice cases, which SetUp skips outside a
// private network.
RUN_CASES_IN_PRIVATE_NETWORK(BrokerCases, "Broker*")

} // namespace
