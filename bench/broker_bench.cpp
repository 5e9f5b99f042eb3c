// Request and reply through the link-sharing broker, next to a direct link to the same simulated
// USB device in the same run, and the shares of several clients asking at once. The device has
// one owner at a time, so each round opens the direct link and the broker in turn (each round
// swaps which goes first), so that both see the same machine; each round gives the ratio of the
// two blocks' mean round trips (the wall time per request of a caller asking in a loop, stalls
// included) and of their medians. Then 4 and 16 clients ask in a loop for a while, and the round
// tells how evenly the broker served them. The clients are links of this process, which reach
// their broker in process. A broker listens for discovery beacons, so the benchmark runs itself
// inside a private network namespace.
//
// usage: broker_bench [--pinned] [--rounds N] [--trips N] [--share-ms N]
//   --pinned    runs the whole process tree (device included) on one CPU
//   --share-ms  how long the clients ask in a loop for the fairness figures
#include "support/BenchmarkStart.h"
#include "support/SimDeviceProcess.h"
#include "support/Spread.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 8;
constexpr uint8_t kModelOption = 8;
const uint8_t kRequest[] = {cmdSYSTEM, kModelOption | 0x40, 0x20};
constexpr uint32_t kReplyWaitMs = 1000;
constexpr int kWarmUpTrips = 50;
const int kSharingClients[] = {4, 16};
constexpr int kMostClients = 16;

struct Options {
    bool pinned = false;
    int rounds = 5;
    int trips = 300;
    int shareMs = 2000;
};

// The options that take a count, at least 1.
struct CountOption {
    const char *word;
    int Options::*value;
};
constexpr CountOption kCountOptions[] = {{"--rounds", &Options::rounds},
                                         {"--trips", &Options::trips},
                                         {"--share-ms", &Options::shareMs}};

bool parse(int argc, char **argv, Options *options) {
    for (int index = 1; index < argc; ++index) {
        const std::string word = argv[index];
        if (word == "--pinned") {
            options->pinned = true;
            continue;
        }
        const auto *count =
            std::find_if(std::begin(kCountOptions), std::end(kCountOptions),
                         [&word](const CountOption &option) { return word == option.word; });
        if (count == std::end(kCountOptions) || index + 1 >= argc) {
            return false;
        }
        options->*(count->value) = std::max(1, std::atoi(argv[++index]));
    }
    return true;
}

uint8_t isModelReply(const vPacket *packet, const void *) {
    return packet->address == kAddress && packet->dataSize == 4 && packet->data[0] == cmdSYSTEM &&
           packet->data[1] == kModelOption;
}

// One request and its reply on the link; the time it took in microseconds, or a negative value
// when the reply did not come.
double roundTrip(int32_t link, const vPacket *request) {
    const Clock::time_point start = Clock::now();
    vLink_PutPacket(link, request);
    vPacket *reply = vLink_AwaitFirst(link, isModelReply, nullptr, kReplyWaitMs);
    const bool answered = reply != nullptr;
    vPacket_Destroy(&reply);
    return answered ? std::chrono::duration<double, std::micro>(Clock::now() - start).count() : -1;
}

// The context switches of this process's threads (the device's are not counted): each thread
// that waits and is woken again counts one.
long contextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// The round trips of one block, in microseconds, and the context switches per round trip.
struct Block {
    double mean = -1;
    double median = -1;
    double switches = 0;
};

// The round trips of `trips` after a warm-up; negative when a reply did not come.
Block roundTrips(int32_t link, const vPacket *request, int trips) {
    for (int index = 0; index < kWarmUpTrips; ++index) {
        if (roundTrip(link, request) < 0) {
            return {};
        }
    }
    std::vector<double> times;
    double total = 0;
    const long switchesBefore = contextSwitches();
    for (int index = 0; index < trips; ++index) {
        const double time = roundTrip(link, request);
        if (time < 0) {
            return {};
        }
        times.push_back(time);
        total += time;
    }
    const double switches = static_cast<double>(contextSwitches() - switchesBefore) / trips;
    return {total / trips, median(std::move(times)), switches};
}

Block directRoundTrips(const vPacket *request, int trips) {
    int32_t direct = vLink_CreateUSB(kSerial);
    const Block block = direct != 0 ? roundTrips(direct, request, trips) : Block{};
    vLink_Destroy(&direct);
    return block;
}

// The broker's owner link and its clients, for one round.
struct Broker {
    int32_t owner = 0;
    std::vector<int32_t> clients;

    Broker() {
        uint16_t port = 0;
        uint32_t networkInterface = 0;
        owner = vLink_CreateServer(kSerial, &port, &networkInterface, 1);
        for (int index = 0; index < kMostClients && owner != 0; ++index) {
            const int32_t client = vLink_CreateClient(networkInterface, port, 0);
            if (client == 0) {
                break;
            }
            clients.push_back(client);
        }
    }
    ~Broker() {
        for (int32_t &client : clients) {
            vLink_Destroy(&client);
        }
        vLink_Destroy(&owner);
    }
    bool complete() const { return static_cast<int>(clients.size()) == kMostClients; }
};

// What each of several clients got while all of them asked in a loop for the same time.
struct Shares {
    std::vector<double> completions;
    std::vector<double> medianUs;
    bool answered = true;
    double servedPerMs = 0;
};

Shares shareAmong(const Broker &broker, int clients, const vPacket *request, int shareMs) {
    Shares shares;
    std::vector<std::vector<double>> times(static_cast<size_t>(clients));
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int index = 0; index < clients; ++index) {
        threads.emplace_back([&, index] {
            while (!stop) {
                const double time = roundTrip(broker.clients[static_cast<size_t>(index)], request);
                if (time < 0) {
                    failed = true;
                    return;
                }
                times[static_cast<size_t>(index)].push_back(time);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(shareMs));
    stop = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    double served = 0;
    for (const std::vector<double> &clientTimes : times) {
        shares.completions.push_back(static_cast<double>(clientTimes.size()));
        shares.medianUs.push_back(clientTimes.empty() ? 0 : median(clientTimes));
        served += static_cast<double>(clientTimes.size());
    }
    shares.answered = !failed;
    shares.servedPerMs = served / shareMs;
    return shares;
}

double smallest(const std::vector<double> &values) {
    return *std::min_element(values.begin(), values.end());
}

double largest(const std::vector<double> &values) {
    return *std::max_element(values.begin(), values.end());
}

// The figures of one round, and of all rounds together.
struct Figures {
    std::vector<double> directMean;
    std::vector<double> brokerMean;
    std::vector<double> ratio;
    std::vector<double> directMedian;
    std::vector<double> brokerMedian;
    std::vector<double> medianRatio;
    std::vector<double> directSwitches;
    std::vector<double> brokerSwitches;
    // Per number of sharing clients: the fewest completions of a client over the most.
    std::vector<double> completionBalance[std::size(kSharingClients)];
    // Per number of sharing clients: the slowest client's median round trip over the fastest's.
    std::vector<double> latencySpread[std::size(kSharingClients)];
};

// The broker's figures of one round.
struct BrokerRound {
    Block roundTrips;
    Shares shares[std::size(kSharingClients)];
};

bool measureBroker(int round, const Options &options, const vPacket *request,
                   BrokerRound *figures) {
    Broker broker;
    if (!broker.complete()) {
        std::fprintf(stderr, "the broker or its clients could not be opened in round %d\n", round);
        return false;
    }
    figures->roundTrips = roundTrips(broker.clients.front(), request, options.trips);
    if (figures->roundTrips.mean < 0) {
        std::fprintf(stderr, "a reply did not come through the broker in round %d\n", round);
        return false;
    }
    for (size_t kind = 0; kind < std::size(kSharingClients); ++kind) {
        figures->shares[kind] = shareAmong(broker, kSharingClients[kind], request, options.shareMs);
        if (!figures->shares[kind].answered) {
            std::fprintf(stderr, "a reply did not come to one of %d clients in round %d\n",
                         kSharingClients[kind], round);
            return false;
        }
    }
    return true;
}

bool runRound(int round, const Options &options, const vPacket *request, Figures *figures) {
    const bool directFirst = round % 2 == 0;
    Block direct = directFirst ? directRoundTrips(request, options.trips) : Block{};
    BrokerRound viaBroker;
    if (!measureBroker(round, options, request, &viaBroker)) {
        return false;
    }
    if (!directFirst) {
        direct = directRoundTrips(request, options.trips);
    }
    if (direct.mean < 0) {
        std::fprintf(stderr, "a reply did not come on the direct link in round %d\n", round);
        return false;
    }
    const Block &broker = viaBroker.roundTrips;
    figures->directMean.push_back(direct.mean);
    figures->brokerMean.push_back(broker.mean);
    figures->ratio.push_back(broker.mean / direct.mean);
    figures->directMedian.push_back(direct.median);
    figures->brokerMedian.push_back(broker.median);
    figures->medianRatio.push_back(broker.median / direct.median);
    figures->directSwitches.push_back(direct.switches);
    figures->brokerSwitches.push_back(broker.switches);
    std::printf("%5d %8.1f %8.1f %6.2f %8.1f %8.1f %6.2f %5.1f %5.1f", round, direct.mean,
                broker.mean, figures->ratio.back(), direct.median, broker.median,
                figures->medianRatio.back(), direct.switches, broker.switches);
    for (size_t kind = 0; kind < std::size(kSharingClients); ++kind) {
        const Shares &shares = viaBroker.shares[kind];
        figures->completionBalance[kind].push_back(smallest(shares.completions) /
                                                   largest(shares.completions));
        figures->latencySpread[kind].push_back(largest(shares.medianUs) /
                                               smallest(shares.medianUs));
        std::printf(" | %6.0f %6.0f %5.2f %6.2f %6.2f", smallest(shares.completions),
                    largest(shares.completions), figures->completionBalance[kind].back(),
                    figures->latencySpread[kind].back(), shares.servedPerMs);
    }
    std::printf("\n");
    std::fflush(stdout);
    return true;
}

void printHeading(const Options &options, int cpu) {
    std::printf("%d rounds of %d round trips per link, clients sharing for %d ms, %s\n",
                options.rounds, options.trips, options.shareMs,
                options.pinned ? ("all pinned to CPU " + std::to_string(cpu)).c_str()
                               : "free-running");
    std::printf("%5s %8s %8s %6s %8s %8s %6s %11s", "", "direct", "broker", "", "direct", "broker",
                "median", "switches");
    for (int clients : kSharingClients) {
        std::printf(" | %2d clients %24s", clients, "");
    }
    std::printf("\n%5s %8s %8s %6s %8s %8s %6s %5s %5s", "round", "mean us", "mean us", "ratio",
                "med us", "med us", "ratio", "dir.", "brok.");
    for (size_t kind = 0; kind < std::size(kSharingClients); ++kind) {
        std::printf(" | %6s %6s %5s %6s %6s", "fewest", "most", "f/m", "spread", "per ms");
    }
    std::printf("\n");
}

void printSummary(const Figures &figures) {
    std::printf("\n");
    printSpread("direct mean trip", figures.directMean, " us");
    printSpread("broker mean trip", figures.brokerMean, " us");
    printSpread("ratio broker/direct", figures.ratio, "   ");
    printSpread("direct median trip", figures.directMedian, " us");
    printSpread("broker median trip", figures.brokerMedian, " us");
    printSpread("median ratio", figures.medianRatio, "   ");
    printSpread("direct switches/trip", figures.directSwitches, "   ");
    printSpread("broker switches/trip", figures.brokerSwitches, "   ");
    for (size_t kind = 0; kind < std::size(kSharingClients); ++kind) {
        const std::string clients = std::to_string(kSharingClients[kind]) + " clients";
        printSpread((clients + " fewest/most").c_str(), figures.completionBalance[kind], "   ");
        printSpread((clients + " lat spread").c_str(), figures.latencySpread[kind], "   ");
    }
    std::printf("(fewest/most: the fewest requests one client completed over the most; spread: "
                "the slowest client's median round trip over the fastest's)\n");
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: broker_bench [--pinned] [--rounds N] [--trips N] [--share-ms N]\n");
        return 2;
    }
    int cpu = -1;
    if (!startBenchmarkInPrivateNetwork(argc, argv, options.pinned, &cpu)) {
        return 1;
    }
    SimDeviceProcess device{SimDeviceProcess::Transport::usb,
                            {"--address", std::to_string(kAddress)}};
    vPacket *request = vPacket_CreateWithData(kAddress, sizeof kRequest, kRequest);
    printHeading(options, cpu);
    Figures figures;
    bool completed = true;
    for (int round = 0; round < options.rounds && completed; ++round) {
        completed = runRound(round, options, request, &figures);
    }
    vPacket_Destroy(&request);
    if (!completed) {
        return 1;
    }
    printSummary(figures);
    return 0;
}
