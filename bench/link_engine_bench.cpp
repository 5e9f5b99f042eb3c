// The link engine's receive throughput and idle cost against the simulated device over loopback
// TCP, next to a bare socket taking the same burst from the same kind of device in the same run.
// The round trip is link_latency_bench's: this device takes too long to answer to show it.
#include "support/BareSocket.h"
#include "support/SimDeviceProcess.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr uint8_t kAddress = 8;
// Frames of an unsolicited burst: [address, 3, 0x5D, n, 0].
constexpr uint8_t kBurstCommand = 0x5D;
constexpr size_t kBurstFrameSize = 5;
constexpr int kBurstFrames = 2000;
constexpr auto kIdleTime = std::chrono::seconds(10);

std::vector<std::string> deviceOptions() {
    return {"--address", std::to_string(kAddress)};
}

std::string burstCommand() {
    std::ostringstream hex;
    hex << "send ";
    char frame[16];
    for (int index = 0; index < kBurstFrames; ++index) {
        std::snprintf(frame, sizeof frame, "%02X03%02X%02X00", kAddress, kBurstCommand,
                      index & 0xFF);
        hex << frame;
    }
    return hex.str();
}

uint8_t countBurstFrame(const vPacket *packet, void *ref) {
    if (packet->dataSize != 3 || packet->data[0] != kBurstCommand) {
        return 0;
    }
    static_cast<std::atomic<int> *>(ref)->fetch_add(1);
    return 1;
}

struct Devices {
    SimDeviceProcess bare{SimDeviceProcess::Transport::tcp, deviceOptions()};
    SimDeviceProcess engine{SimDeviceProcess::Transport::tcp, deviceOptions()};
    int bareSocket = -1;
    int32_t link = 0;
};
Devices *devices = nullptr;

void BM_Receive_BareSocket(benchmark::State &state) {
    const std::string command = burstCommand();
    for (auto _ : state) {
        devices->bare.command(command);
        if (!receiveExactly(devices->bareSocket, kBurstFrames * kBurstFrameSize)) {
            state.SkipWithError("burst lost");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBurstFrames);
}

void BM_Receive_Engine(benchmark::State &state) {
    const std::string command = burstCommand();
    std::atomic<int> received{0};
    vLink_InstallUserPacketFilter(devices->link, countBurstFrame, &received);
    for (auto _ : state) {
        received = 0;
        devices->engine.command(command);
        while (received < kBurstFrames) {
            std::this_thread::yield();
        }
    }
    vLink_InstallUserPacketFilter(devices->link, nullptr, nullptr);
    state.SetItemsProcessed(state.iterations() * kBurstFrames);
}

BENCHMARK(BM_Receive_BareSocket)->UseRealTime();
BENCHMARK(BM_Receive_Engine)->UseRealTime();

// Keeps every run's time per iteration, so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // The name without its "/real_time" suffix.
            std::string name = run.benchmark_name();
            times[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU seconds the process uses while it sleeps for `duration`.
double idleCpuSeconds(std::chrono::seconds duration) {
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(duration);
    return processCpuSeconds() - before;
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Devices all;
    devices = &all;
    // The process's own idle cost before any link exists: the floor of the idle figure.
    const double floorCpu = idleCpuSeconds(std::chrono::seconds(2)) * 5;
    all.bareSocket = connectBareSocket(all.bare.port());
    all.link = vLink_CreateTCPIP(loopbackAddress(), all.engine.port());
    if (all.bareSocket < 0 || all.link == 0) {
        std::fprintf(stderr, "the simulated devices could not be reached\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n");
    const double perBurst = static_cast<double>(kBurstFrames);
    const double enginePps = perBurst / (reporter.times.at("BM_Receive_Engine") / 1e9);
    const double barePps = perBurst / (reporter.times.at("BM_Receive_BareSocket") / 1e9);
    std::printf("%-34s engine %10.0f /s  bare socket %10.0f /s  ratio %.2f\n",
                "packets received per second", enginePps, barePps, enginePps / barePps);

    const double linkCpu = idleCpuSeconds(kIdleTime);
    std::printf("%-34s %.4f s CPU over %lld s (%.3f%% of one core); before any link "
                "%.4f s (2 s scaled to 10)\n",
                "idle open link", linkCpu, static_cast<long long>(kIdleTime.count()),
                100.0 * linkCpu / static_cast<double>(kIdleTime.count()), floorCpu);

    vLink_Destroy(&all.link);
    close(all.bareSocket);
    benchmark::Shutdown();
    return 0;
}
