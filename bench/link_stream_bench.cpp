// Stream samples delivered to a Link callback from the simulated device over loopback TCP, next
// to the rate at which the same device's stream frames arrive on a bare socket in the same run.
#include "support/BareSocket.h"
#include "support/SimDeviceProcess.h"

#include <quillmark/Link.h>
#include <quillmark/vCommands.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using Veltrona::Quillmark::Link;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kAddress = 8;
constexpr uint8_t kCommand = 0x12;
constexpr uint8_t kOption = 3;
constexpr uint8_t kIndex = 1;
// A u32 sample frame: address, size, then 17 data bytes.
constexpr size_t kSampleFrameSize = 19;
// The device's reply to a stream enable: [address, 7, 93, 0xC1, 0, key].
constexpr size_t kEnableReplySize = 9;
constexpr long kSamples = 100000;
constexpr int kRounds = 3;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string startCommand() {
    return "stream start 0 " + std::to_string(kSamples);
}

// Frames per second of the device's stream read straight off a socket; 0 on failure.
double bareSocketRate(SimDeviceProcess &device) {
    const int socket = connectBareSocket(device.port());
    if (socket < 0) {
        return 0;
    }
    const uint8_t enable[] = {kAddress, 7,        cmdSTREAM, 0x81,  0x20,
                              kAddress, kCommand, kOption,   kIndex};
    double rate = 0;
    if (send(socket, enable, sizeof enable, 0) == sizeof enable &&
        receiveExactly(socket, kEnableReplySize)) {
        const auto start = Clock::now();
        device.command(startCommand());
        if (receiveExactly(socket, kSamples * kSampleFrameSize)) {
            rate = kSamples / secondsSince(start);
        }
    }
    close(socket);
    return rate;
}

struct Delivery {
    std::atomic<long> delivered{0};
};

uint8_t countDelivery(const vPacket *, void *ref) {
    static_cast<Delivery *>(ref)->delivered.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

struct LinkFigures {
    double rate = 0;
    long delivered = 0;
    uint64_t dropped = 0;
};

// Samples per second that reach a callback on a Link, with the deliveries the ring dropped.
LinkFigures linkRate(SimDeviceProcess &device) {
    LinkFigures figures;
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.ip_address = loopbackAddress();
    spec.port = device.port();
    Link link(spec, "Bench");
    Delivery delivery;
    if (link.connect() != vErrNone ||
        link.registerStreamCallback(kAddress, kCommand, kOption, kIndex, true, countDelivery,
                                    &delivery) != vErrNone) {
        return figures;
    }
    const auto start = Clock::now();
    device.command(startCommand());
    const auto deadline = start + std::chrono::seconds(60);
    while (delivery.delivered + static_cast<long>(link.getDroppedStreamDeliveries()) < kSamples &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    figures.rate = delivery.delivered / secondsSince(start);
    figures.delivered = delivery.delivered;
    figures.dropped = link.getDroppedStreamDeliveries();
    return figures;
}

} // namespace

int main() {
    SimDeviceProcess device(SimDeviceProcess::Transport::tcp,
                            {"--address", std::to_string(kAddress)});
    if (!device.running()) {
        std::fprintf(stderr, "the simulated device did not start\n");
        return 1;
    }
    double bestBare = 0;
    LinkFigures bestLink;
    for (int round = 0; round < kRounds; ++round) {
        bestBare = std::max(bestBare, bareSocketRate(device));
        LinkFigures figures = linkRate(device);
        if (figures.rate > bestLink.rate) {
            bestLink = figures;
        }
    }
    if (bestBare == 0 || bestLink.rate == 0) {
        std::fprintf(stderr, "a stream did not arrive\n");
        return 1;
    }
    std::printf("stream of %ld u32 samples from the simulated device over loopback TCP, best of "
                "%d\n",
                kSamples, kRounds);
    std::printf("bare socket frames        %10.0f /s\n", bestBare);
    std::printf("Link callback deliveries  %10.0f /s  (ring capacity %u, delivered %ld, "
                "dropped %llu)\n",
                bestLink.rate, Link::kStreamQueueCapacity, bestLink.delivered,
                static_cast<unsigned long long>(bestLink.dropped));
    std::printf("ratio Link / bare socket  %10.2f\n", bestLink.rate / bestBare);
    return 0;
}
