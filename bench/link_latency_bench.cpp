// The link engine's request/reply round trip against a native device on loopback TCP, next to
// a bare socket doing the same exchange with the same device. Engine and bare blocks alternate
// over many rounds (each round swaps which goes first), so that both see the same machine; each
// round gives the ratio of the two blocks' median round trips.
//
// usage: link_latency_bench [--pinned] [--rounds N] [--trips N] [--only engine|bare]
//   --pinned   runs the whole process tree (device included) on one CPU
//   --only     runs one kind alone, for counting its system calls with strace -c -f
#include "support/BareSocket.h"
#include "support/CpuPinning.h"
#include "support/PeerProcess.h"
#include "support/SimDeviceProcess.h"
#include "support/Spread.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The engine and the bare socket send the same bytes: the engine packet is built from kRequest
// minus its first two bytes (address and size), and the link adds those itself. The fourth byte is
// kModelOption | 0x40 = 0x48, which matches the model request the native device answers.
constexpr uint8_t kAddress = 8;
constexpr uint8_t kModelOption = 8;
const uint8_t kRequest[] = {kAddress, 3, cmdSYSTEM, kModelOption | 0x40, 0x20};
// The reply is 2 header bytes plus 4 data bytes, the dataSize that isModelReply checks for.
constexpr size_t kReplySize = 6;
constexpr int kWarmUpTrips = 500;

struct Options {
    bool pinned = false;
    int rounds = 30;
    int trips = 2000;
    std::string only;
};

// Returns false on an unknown word, or on a value flag with nothing after it. A non-numeric count
// becomes 0 through atoi and is then raised to 1. An --only value other than engine or bare is
// also rejected.
bool parse(int argc, char **argv, Options *options) {
    for (int index = 1; index < argc; ++index) {
        const std::string word = argv[index];
        const bool hasValue = index + 1 < argc;
        if (word == "--pinned") {
            options->pinned = true;
        } else if (word == "--rounds" && hasValue) {
            options->rounds = std::max(1, std::atoi(argv[++index]));
        } else if (word == "--trips" && hasValue) {
            options->trips = std::max(1, std::atoi(argv[++index]));
        } else if (word == "--only" && hasValue) {
            options->only = argv[++index];
        } else {
            return false;
        }
    }
    return options->only.empty() || options->only == "engine" || options->only == "bare";
}

// Used as the wait predicate, so the engine only accepts the model reply from this address and no
// other packet that reaches the link.
uint8_t isModelReply(const vPacket *packet, const void *) {
    return packet->address == kAddress && packet->dataSize == 4 && packet->data[0] == cmdSYSTEM &&
           packet->data[1] == kModelOption;
}

// One request and its reply; false when the reply did not come.
using RoundTrip = std::function<bool()>;

// Context switches of this process's threads (the device's are not counted): voluntary ones
// (a thread waits) and involuntary ones (a thread it woke, or the device, takes its CPU).
struct Switches {
    long voluntary = 0;
    long involuntary = 0;
};

Switches contextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_nvcsw, usage.ru_nivcsw};
}

struct Block {
    double medianUs = 0;
    double switchesPerTrip = 0;
    double involuntaryPerTrip = 0;
};

// Returns false at the first unanswered trip, leaving block untouched. Otherwise it stores the
// median time, plus per-trip context switches with involuntary ones included in the total. For
// example, 2000 trips with 3000 voluntary and 400 involuntary switches give 1.7 switches per trip,
// 0.2 of them involuntary.
bool runBlock(const RoundTrip &trip, int trips, Block *block) {
    std::vector<double> times;
    times.reserve(static_cast<size_t>(trips));
    const Switches before = contextSwitches();
    for (int index = 0; index < trips; ++index) {
        const Clock::time_point start = Clock::now();
        if (!trip()) {
            return false;
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const Switches after = contextSwitches();
    const auto perTrip = [trips](long count) {
        return static_cast<double>(count) / static_cast<double>(trips);
    };
    block->involuntaryPerTrip = perTrip(after.involuntary - before.involuntary);
    block->switchesPerTrip =
        perTrip(after.voluntary - before.voluntary) + block->involuntaryPerTrip;
    block->medianUs = median(std::move(times));
    return true;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: link_latency_bench [--pinned] [--rounds N] [--trips N] "
                             "[--only engine|bare]\n");
        return 2;
    }
    // Pinning comes before the device starts, because --pinned is meant to cover the device as
    // well.
    const int cpu = options.pinned ? pinToOneCpu() : -1;
    if (options.pinned && cpu < 0) {
        std::fprintf(stderr, "could not pin to one CPU\n");
        return 1;
    }
    PeerProcess device({QM_NATIVE_PEER, std::to_string(kAddress)});
    const std::string ready = device.firstLine();
    // rfind with position 0 is a prefix test. The port is parsed from the text after the six
    // characters of "ready ".
    if (ready.rfind("ready ", 0) != 0) {
        std::fprintf(stderr, "the native device did not start\n");
        return 1;
    }
    const auto port = static_cast<uint16_t>(std::atoi(ready.c_str() + 6));
    int bareSocket = connectBareSocket(port);
    int32_t link = vLink_CreateTCPIP(loopbackAddress(), port);
    // A link id of 0 means the link could not be created.
    if (bareSocket < 0 || link == 0) {
        std::fprintf(stderr, "the native device could not be reached\n");
        return 1;
    }
    // One request packet is reused for every engine trip, and it is destroyed only at the end.
    vPacket *request = vPacket_CreateWithData(kAddress, sizeof kRequest - 2, kRequest + 2);
    const RoundTrip bare = [bareSocket] {
        return send(bareSocket, kRequest, sizeof kRequest, 0) ==
                   static_cast<ssize_t>(sizeof kRequest) &&
               receiveExactly(bareSocket, kReplySize);
    };
    // Each trip waits up to 1000 for the matching reply and destroys it, so replies do not pile up
    // across trips.
    const RoundTrip engine = [link, request] {
        vLink_PutPacket(link, request);
        vPacket *reply = vLink_AwaitFirst(link, isModelReply, nullptr, 1000);
        const bool answered = reply != nullptr;
        vPacket_Destroy(&reply);
        return answered;
    };
    // Both kinds run here so that later blocks start from a warmed connection. The warm-up figures
    // are thrown away, which is why one Block serves both runs.
    Block warmUp;
    if (!runBlock(engine, kWarmUpTrips, &warmUp) || !runBlock(bare, kWarmUpTrips, &warmUp)) {
        std::fprintf(stderr, "the native device did not answer\n");
        return 1;
    }
    std::printf("%d rounds of %d round trips each, %s\n", options.rounds, options.trips,
                options.pinned ? ("all pinned to CPU " + std::to_string(cpu)).c_str()
                               : "free-running");
    std::vector<double> bareTimes, engineTimes, ratios, bareSwitches, engineSwitches;
    std::vector<double> bareInvoluntary, engineInvoluntary;
    if (options.only.empty()) {
        std::printf("%5s %12s %12s %8s\n", "round", "bare us", "engine us", "ratio");
    }
    for (int round = 0; round < options.rounds; ++round) {
        Block bareBlock, engineBlock;
        // Round 0 runs bare then engine, round 1 runs engine then bare, and so on. This works
        // because engineTurn is true exactly when "turn is 0" matches engineFirst.
        const bool engineFirst = round % 2 != 0;
        bool answered = true;
        for (int turn = 0; turn < 2 && answered; ++turn) {
            const bool engineTurn = (turn == 0) == engineFirst;
            const std::string kind = engineTurn ? "engine" : "bare";
            // With --only, the other kind's Block keeps its zeros and is pushed as zeros, but
            // those vectors are never printed.
            if (!options.only.empty() && options.only != kind) {
                continue;
            }
            answered = engineTurn ? runBlock(engine, options.trips, &engineBlock)
                                  : runBlock(bare, options.trips, &bareBlock);
        }
        if (!answered) {
            std::fprintf(stderr, "a reply did not come in round %d\n", round);
            return 1;
        }
        bareTimes.push_back(bareBlock.medianUs);
        engineTimes.push_back(engineBlock.medianUs);
        bareSwitches.push_back(bareBlock.switchesPerTrip);
        engineSwitches.push_back(engineBlock.switchesPerTrip);
        bareInvoluntary.push_back(bareBlock.involuntaryPerTrip);
        engineInvoluntary.push_back(engineBlock.involuntaryPerTrip);
        // Ratios exist only when both kinds ran, so bareBlock.medianUs is a measured value and not
        // the zero default.
        if (options.only.empty()) {
            ratios.push_back(engineBlock.medianUs / bareBlock.medianUs);
            std::printf("%5d %12.2f %12.2f %8.2f\n", round, bareBlock.medianUs,
                        engineBlock.medianUs, ratios.back());
        }
    }
    std::printf("\n");
    if (options.only != "engine") {
        printSpread("bare round trip", bareTimes, " us");
        printSpread("bare switches/trip", bareSwitches, "   ");
        printSpread("  of which involuntary", bareInvoluntary, "   ");
    }
    if (options.only != "bare") {
        printSpread("engine round trip", engineTimes, " us");
        printSpread("engine switches/trip", engineSwitches, "   ");
        printSpread("  of which involuntary", engineInvoluntary, "   ");
    }
    if (options.only.empty()) {
        printSpread("ratio engine/bare", ratios, "   ");
    }
    // Cleanup runs only on the success path; every early return leaves these to process exit.
    vPacket_Destroy(&request);
    vLink_Destroy(&link);
    close(bareSocket);
    return 0;
}
