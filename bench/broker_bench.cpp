// Request and reply through the link-sharing broker, next to a direct link to the same simulated
// USB device in the same run, and with several clients asking at once. A broker listens for
// discovery beacons, so the benchmark runs itself inside a private network namespace.
#include "support/SimDeviceProcess.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 8;
constexpr uint8_t kModelOption = 8;
const uint8_t kRequest[] = {cmdSYSTEM, kModelOption | 0x40, 0x20};
constexpr int kMostClients = 16;
const int kClientCounts[] = {1, 4, kMostClients};

uint8_t isModelReply(const vPacket *packet, const void *) {
    return packet->address == kAddress && packet->dataSize == 4 && packet->data[0] == cmdSYSTEM &&
           packet->data[1] == kModelOption;
}

// The links of the run: a direct USB link first, then the broker with its clients; the device
// can be opened by one owner at a time.
struct Links {
    SimDeviceProcess device{SimDeviceProcess::Transport::usb,
                            {"--address", std::to_string(kAddress)}};
    int32_t direct = 0;
    int32_t owner = 0;
    std::vector<int32_t> clients;

    int32_t directLink() {
        if (direct == 0 && owner == 0) {
            direct = vLink_CreateUSB(kSerial);
        }
        return direct;
    }
    void startBroker() {
        if (owner == 0) {
            vLink_Destroy(&direct);
            uint16_t port = 0;
            uint32_t networkInterface = 0;
            owner = vLink_CreateServer(kSerial, &port, &networkInterface, 1);
            for (int i = 0; i < kMostClients && owner != 0; ++i) {
                clients.push_back(vLink_CreateClient(networkInterface, port, 0));
            }
        }
    }
    int32_t client(int index) const {
        return index < static_cast<int>(clients.size()) ? clients[index] : 0;
    }
    ~Links() {
        for (int32_t &id : clients) {
            vLink_Destroy(&id);
        }
        vLink_Destroy(&owner);
        vLink_Destroy(&direct);
    }
};
Links *links = nullptr;

void roundTrips(benchmark::State &state, int32_t link) {
    if (link == 0) {
        state.SkipWithError("no link");
        return;
    }
    vPacket *request = vPacket_CreateWithData(kAddress, sizeof kRequest, kRequest);
    for (auto _ : state) {
        vLink_PutPacket(link, request);
        vPacket *reply = vLink_AwaitFirst(link, isModelReply, nullptr, 1000);
        if (reply == nullptr) {
            state.SkipWithError("no reply");
            break;
        }
        vPacket_Destroy(&reply);
    }
    vPacket_Destroy(&request);
}

void BM_RoundTrip_Direct(benchmark::State &state) {
    roundTrips(state, links->directLink());
}

// One client per benchmark thread; the clients' links exist before the threads start.
void BM_RoundTrip_Broker(benchmark::State &state) {
    roundTrips(state, links->client(state.thread_index()));
}

BENCHMARK(BM_RoundTrip_Direct)->UseRealTime();
BENCHMARK(BM_RoundTrip_Broker)
    ->Setup([](const benchmark::State &) { links->startBroker(); })
    ->Threads(1)
    ->Threads(4)
    ->Threads(kMostClients)
    ->UseRealTime();

// Keeps every run's time per iteration by name, so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

constexpr const char *kInsideVariable = "QM_INSIDE_PRIVATE_NETWORK";

// Runs this program again inside scripts/netns-run; returns only when that cannot be done.
void reenterInPrivateNetwork(int argc, char **argv) {
    std::vector<char *> command = {const_cast<char *>(QM_NETNS_RUN), const_cast<char *>("env"),
                                   const_cast<char *>("QM_INSIDE_PRIVATE_NETWORK=1")};
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        return;
    }
    command.push_back(self);
    command.insert(command.end(), argv + 1, argv + argc);
    command.push_back(nullptr);
    execv(QM_NETNS_RUN, command.data());
}

} // namespace

int main(int argc, char **argv) {
    const char *inside = std::getenv(kInsideVariable);
    if (inside == nullptr || std::string(inside) != "1") {
        reenterInPrivateNetwork(argc, argv);
        std::fprintf(stderr, "could not enter a private network namespace\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    Links all;
    links = &all;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double direct = reporter.times["BM_RoundTrip_Direct/real_time"];
    std::printf("\n%-40s %10.1f us\n", "direct USB link round trip", direct / 1e3);
    for (int clients : kClientCounts) {
        const std::string name = "BM_RoundTrip_Broker/real_time/threads:" + std::to_string(clients);
        // With several threads the figure is the wall time per request served, all clients
        // together; each client waits for the others' requests in between its own.
        const double perRequest = reporter.times[name];
        const double perClient = perRequest * clients;
        std::printf("broker, %2d client(s): %10.1f us per round trip per client, %10.1f us per "
                    "request served; ratio to direct %.2f\n",
                    clients, perClient / 1e3, perRequest / 1e3, perClient / direct);
    }
    benchmark::Shutdown();
    return 0;
}
