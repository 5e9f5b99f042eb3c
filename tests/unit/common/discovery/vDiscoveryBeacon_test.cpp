// Broker discovery through beacons, inside a private network namespace (scripts/netns-run).
// Stand-in brokers publish their device's spec with czmq beacons, as a broker does, or as plain
// datagrams, as brokers of other hosts reach this one.
#include "discovery/vBeacon.h"
#include "support/DatagramRepeater.h"
#include "support/DiscoveryCollector.h"
#include "support/PrivateNetwork.h"

#include <quillmark/vDiscovery.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kBeaconPort = 8585;
constexpr int kPublishIntervalMs = 100;
// Where beacons on the private network's first interface go.
constexpr const char *kBeaconBroadcast = "10.213.0.255";
// A search ends long before this; one that has not ended by then is held up.
constexpr auto kSearchEndsWithin = std::chrono::seconds(20);

// Publishes a payload on the beacon port until destroyed, on the interface the search's local
// mode uses.
class BeaconPublisher {
  public:
    explicit BeaconPublisher(const std::vector<uint8_t> &payload) {
        if (!zBeaconInterface_setAndLock("127.0.0.1")) {
            return;
        }
        std::string host;
        beacon_ = openBeacon(kBeaconPort, &host);
        zBeaconInterface_unlock();
        if (beacon_ != nullptr) {
            zsock_send(beacon_, "sbi", "PUBLISH", payload.data(), payload.size(),
                       kPublishIntervalMs);
        }
    }
    ~BeaconPublisher() { closeBeacon(&beacon_); }
    BeaconPublisher(const BeaconPublisher &) = delete;
    BeaconPublisher &operator=(const BeaconPublisher &) = delete;

    bool running() const { return beacon_ != nullptr; }

  private:
    zactor_t *beacon_ = nullptr;
};

std::vector<uint8_t> specPayload(uint32_t serial, const char *address) {
    linkSpec spec{};
    spec.type = linkTypeVEther;
    spec.serial_num = serial;
    spec.model = 13;
    spec.ip_address = inet_addr(address);
    spec.port = 40000;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&spec);
    return std::vector<uint8_t>(bytes, bytes + sizeof spec);
}

constexpr uint32_t kLocalSerial = 0x1111;
constexpr uint32_t kRemoteSerial = 0x2222;
constexpr uint32_t kLateSerial = 0x3333;

class BeaconDiscovery : public ::testing::Test {
  protected:
    // The publishers are made only once the test knows it runs inside the private namespace.
    void SetUp() override {
        SKIP_OUTSIDE_PRIVATE_NETWORK();
        // A broker of this host, one of another host, and a beacon that is no spec.
        for (const auto &payload :
             {specPayload(kLocalSerial, "127.0.0.1"), specPayload(kRemoteSerial, "10.213.0.5"),
              std::vector<uint8_t>(127, 0x33)}) {
            publishers.push_back(std::make_unique<BeaconPublisher>(payload));
            ASSERT_TRUE(publishers.back()->running());
        }
    }
    uint8_t search(DiscoveryCollector &collector, const char *networkInterface) {
        return vDiscovery_Enumerate_vEtherModules(DiscoveryCollector::callback, &collector,
                                                  inet_addr(networkInterface));
    }

    std::vector<std::unique_ptr<BeaconPublisher>> publishers;
};

TEST_F(BeaconDiscovery, LocalModeTakesOnlyThisHostsBrokersEachOnce) {
    DiscoveryCollector collector;
    EXPECT_EQ(search(collector, "127.0.0.1"), 1);
    EXPECT_EQ(collector.sortedSerials(), (std::vector<uint32_t>{kLocalSerial}));
    ASSERT_EQ(collector.specs.size(), 1u);
    EXPECT_EQ(collector.specs[0].type, linkTypeVEther);
    EXPECT_EQ(collector.specs[0].port, 40000);
    // The search gives the beacon interface back as it found it.
    EXPECT_STREQ(zBeaconInterface_get(), "127.0.0.1");
}

TEST_F(BeaconDiscovery, OnANetworkInterfaceEveryBrokerCounts) {
    DiscoveryCollector collector;
    EXPECT_EQ(vDiscovery_EnumerateModules(linkTypeVEther, DiscoveryCollector::callback, &collector,
                                          inet_addr("10.213.0.1")),
              2);
    EXPECT_EQ(collector.sortedSerials(), (std::vector<uint32_t>{kLocalSerial, kRemoteSerial}));
}

TEST_F(BeaconDiscovery, ACallbackThatAsksToStopEndsTheSearch) {
    DiscoveryCollector collector;
    collector.stopAfter = 1;
    EXPECT_EQ(search(collector, "10.213.0.1"), 1);
    EXPECT_EQ(collector.specs.size(), 1u);
}

// Brokers of other hosts answer every search heard on the segment, many messages a second: the
// search still listens its whole time, and hears a broker of this host that answers late in it.
TEST_F(BeaconDiscovery, ABrokerAnsweringLateAmongManyOthersIsFound) {
    std::vector<std::unique_ptr<DatagramRepeater>> others;
    for (uint32_t i = 0; i < 8; ++i) {
        others.push_back(std::make_unique<DatagramRepeater>(specPayload(0x4000 + i, "10.213.0.6"),
                                                            kBeaconBroadcast, kBeaconPort,
                                                            kPublishIntervalMs, "10.213.0.6"));
        ASSERT_TRUE(others.back()->running());
    }
    std::unique_ptr<DatagramRepeater> late;
    std::thread answerLate([&late] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        late =
            std::make_unique<DatagramRepeater>(specPayload(kLateSerial, "127.0.0.1"),
                                               kBeaconBroadcast, kBeaconPort, kPublishIntervalMs);
    });
    DiscoveryCollector collector;
    search(collector, "127.0.0.1");
    answerLate.join();
    EXPECT_EQ(collector.sortedSerials(), (std::vector<uint32_t>{kLocalSerial, kLateSerial}));
}

uint8_t searchThisHost() {
    DiscoveryCollector collector;
    return vDiscovery_Enumerate_vEtherModules(DiscoveryCollector::callback, &collector, 0);
}

// A search whose callback searches again, on its own thread or on another it waits for: neither
// search holds up the other, and the beacon interface is given back as it was found.
TEST_F(BeaconDiscovery, ACallbackMaySearchAgain) {
    struct Nested {
        bool onOtherThread;
        std::future<uint8_t> search;
        bool ended = false;
    };
    auto searchAgain = [](const linkSpec *, bool *found, void *reference) {
        auto &nested = *static_cast<Nested *>(reference);
        if (nested.onOtherThread) {
            nested.search = std::async(std::launch::async, searchThisHost);
        } else {
            std::promise<uint8_t> done;
            done.set_value(searchThisHost());
            nested.search = done.get_future();
        }
        nested.ended = nested.search.wait_for(kSearchEndsWithin) == std::future_status::ready;
        *found = true;
        return false;
    };
    for (bool onOtherThread : {false, true}) {
        SCOPED_TRACE(onOtherThread ? "on another thread" : "on the same thread");
        ASSERT_TRUE(zBeaconInterface_setAndLock(""));
        zBeaconInterface_unlock();
        Nested nested{onOtherThread, {}};
        EXPECT_EQ(vDiscovery_Enumerate_vEtherModules(searchAgain, &nested, 0), 1);
        EXPECT_TRUE(nested.ended);
        // A nested search held up until the outer one ended finds its brokers then.
        EXPECT_EQ(nested.search.get(), 1);
        EXPECT_STREQ(zBeaconInterface_get(), "");
    }
}

TEST(BeaconDiscoveryAlone, NoBrokerMeansNothingFound) {
    SKIP_OUTSIDE_PRIVATE_NETWORK();
    DiscoveryCollector collector;
    EXPECT_EQ(vDiscovery_Enumerate_vEtherModules(DiscoveryCollector::callback, &collector, 0), 0);
    EXPECT_TRUE(collector.specs.empty());
}

TEST(BeaconDiscoveryAlone, HostInterfacesComeFromTheInterfaceList) {
    SKIP_OUTSIDE_PRIVATE_NETWORK();
    uint32_t addresses[4] = {};
    ASSERT_EQ(vDiscovery_GetIPv4Interfaces(addresses, 4), 4u);
    EXPECT_EQ(addresses[0], inet_addr("10.213.0.1"));
    EXPECT_EQ(addresses[3], inet_addr("10.213.0.4"));
}

RUN_CASES_IN_PRIVATE_NETWORK(BeaconDiscoveryAlone, "BeaconDiscovery*")

} // namespace
