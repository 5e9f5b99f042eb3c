// A 1 MiB firmware image into the simulated device over loopback TCP, next to the protocol's own
// limit measured against the same device in the same run: one data packet carries 26 image
// bytes and waits for its reply, so no transfer can beat 26 bytes per bare round trip.
#include "support/BareSocket.h"
#include "support/BirdWriter.h"
#include "support/SimDeviceProcess.h"
#include "support/TemporaryDirectory.h"

#include "BirdFile.h"
#include "UpdaterApp.h"
#include "UpdaterEntity.h"

#include <quillmark/Module.h>
#include <quillmark/vCommands.h>
#include <quillmark/vLinkSpec.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using Veltrona::Quillmark::Module;

namespace {

constexpr uint8_t kAddress = 6;
constexpr uint32_t kImageBytes = 1024 * 1024;
constexpr uint32_t kBlockSize = 4096;
constexpr int kBareRoundTrips = 500;
constexpr int kBareBatches = 8;
// The device is away this long after its reboot before it is measured again.
constexpr auto kRebootAway = std::chrono::milliseconds(1500);

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Notes when the firmware image's transfer starts and ends (the protocol clears the progress
// line at both), and draws nothing.
class TimingDisplay final : public UpdaterDisplayInterface {
  public:
    void clearLine(bool starting) override {
        (starting ? transferStart : transferEnd) = Clock::now();
    }
    void showProgress(double, const char *) override {}
    void showActivity(bool, const char *) override {}
    void showMessage(const char *) override {}
    void showError(const char *) override {}

    Clock::time_point transferStart;
    Clock::time_point transferEnd;
};

// Sends one frame and reads its reply frame whole.
bool sendAndAwaitReply(int socket, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> frame{kAddress, static_cast<uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    if (send(socket, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) {
        return false;
    }
    uint8_t head[2];
    if (recv(socket, head, 2, MSG_WAITALL) != 2) {
        return false;
    }
    uint8_t body[32];
    return recv(socket, body, head[1], MSG_WAITALL) == head[1];
}

// Seconds of one data packet's round trip on a bare socket: the same packets the protocol
// sends, with nothing in between. The machine is shared, so the floor is the quickest of
// several batches' means.
double bareDataRoundTrip(uint16_t port) {
    int socket = connectBareSocket(port);
    if (socket < 0) {
        return 0;
    }
    std::vector<uint8_t> data(2 + UpgradeProtocol::kMaxDataBytes, 0x5A);
    data[0] = cmdUPGRADE;
    data[1] = UpgradeProtocol::val_UPGRADE_DATA;
    bool ok = sendAndAwaitReply(socket, {cmdUPGRADE, UpgradeProtocol::val_UPGRADE_INIT}) &&
              sendAndAwaitReply(
                  socket, {cmdUPGRADE, UpgradeProtocol::val_UPGRADE_PREPARE, 0, 0, 0, 0x80, 0});
    double quickest = 0;
    for (int batch = 0; ok && batch < kBareBatches; ++batch) {
        Clock::time_point start = Clock::now();
        for (int i = 0; ok && i < kBareRoundTrips; ++i) {
            ok = sendAndAwaitReply(socket, data);
        }
        double mean = secondsSince(start) / kBareRoundTrips;
        quickest = batch == 0 ? mean : std::min(quickest, mean);
    }
    close(socket);
    return ok ? quickest : 0;
}

std::string firmwarePlan() {
    return "{\"objects\": [{\"kind\": \"firmware\", \"address\": 32768, \"size\": " +
           std::to_string(kImageBytes) +
           "}, {\"kind\": \"descriptor\", \"version\": \"1.10.0\", \"model\": \"Alder\"}, "
           "{\"kind\": \"offsets\", \"serial_address\": 32832}]}";
}

} // namespace

int main() {
    TemporaryDirectory directory;
    const std::string birdPath = directory.file("1001.bird");
    writeBirdFiles({{birdPath, firmwarePlan()}});
    BirdFile bird(birdPath);
    SimDeviceProcess device(SimDeviceProcess::Transport::tcp,
                            {"--address", std::to_string(kAddress), "--block-size",
                             std::to_string(kBlockSize), "--reboot-ms", "1000"});

    const double roundTripBefore = bareDataRoundTrip(device.port());
    if (roundTripBefore <= 0) {
        std::fprintf(stderr, "the simulated device could not be reached\n");
        return 1;
    }
    bird.setSerialNumber(0x40F5849A);

    TimingDisplay display;
    Clock::time_point start = Clock::now();
    Module module(0, uint8_t{0});
    vErr result = UpdaterApp::applyUpdaterConfig(module, &display);
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.serial_num = 0x40F5849A;
    spec.ip_address = loopbackAddress();
    spec.port = device.port();
    if (result == vErrNone) {
        result = module.connectFromSpec(spec);
    }
    if (result == vErrNone && !UpdateFirmware(&display, bird, module, 0x40F5849A)) {
        result = vErrInvalidOption;
    }
    if (result == vErrNone) {
        result = transferLoaderImages(&display, module, bird);
    }
    if (result == vErrNone) {
        result = transferFirmwareImages(&display, module, bird, false, false);
    }
    const double total = secondsSince(start);
    if (result != vErrNone) {
        std::fprintf(stderr, "the transfer failed with %d\n", result);
        return 1;
    }
    module.disconnect(); // its link would take the device's one connection back
    std::this_thread::sleep_for(kRebootAway);
    const double roundTripAfter = bareDataRoundTrip(device.port());
    const double roundTrip = std::min(roundTripBefore, roundTripAfter > 0 ? roundTripAfter : 1.0);
    const double transfer =
        std::chrono::duration<double>(display.transferEnd - display.transferStart).count();
    const double rate = kImageBytes / transfer;
    const double limit = UpgradeProtocol::kMaxDataBytes / roundTrip;
    std::printf("bare data-packet round trip        %10.1f us (before %.1f, after %.1f)\n",
                roundTrip * 1e6, roundTripBefore * 1e6, roundTripAfter * 1e6);
    std::printf("protocol limit (26 B per trip)     %10.0f B/s\n", limit);
    std::printf("firmware transfer of %u B     %10.0f B/s in %.2f s  ratio to limit %.2f\n",
                kImageBytes, rate, transfer, rate / limit);
    std::printf("per data packet                    %10.1f us (bare round trip %.1f us)\n",
                transfer / (kImageBytes / UpgradeProtocol::kMaxDataBytes) * 1e6, roundTrip * 1e6);
    std::printf("time around the transfer           %10.3f s (connect, checks, loader start, "
                "reboot wait) of %.2f s in all\n",
                total - transfer, total);
    return 0;
}
