// A USB link's open and a firmware update ("Updater -U -f FILE") over the simulated USB bus,
// each next to its floor measured against the same simulated device in the same run by a bare
// client: a program that speaks to the bus through the platform's USB functions alone, with the
// same request and reply frames and nothing in between.
//
//   open:   the link's creation and its first query, against the bare client's enumeration,
//           claim, pipe clears and one query; printed as the margin between them
//   update: the update's time against its floor: the upgrade requests the device answered in it
//           times the bare round trip of a data packet, plus the time the device is configured to
//           stay away in its reboot; printed as the ratio, with the time of each phase
//
// Runs itself inside scripts/netns-run (an update looks for its device on the network too when
// USB does not know it); "--pinned" runs the whole process tree on one CPU. Rounds interleave the
// image sizes, so that the machine's changing moods spread over both.
#include "support/BenchmarkStart.h"
#include "support/BirdWriter.h"
#include "support/SimDeviceProcess.h"
#include "support/Spread.h"
#include "support/TemporaryDirectory.h"

#include "UpdaterApp.h"
#include "UpdaterEntity.h"
#include "platform/platform.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>
#include <quillmark/vUsbIdentity.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char *kSerialText = "40F5849A";
constexpr uint8_t kAddress = 6;
constexpr int kRebootMs = 250;
// The simulated device drops its link this long after the reboot request (sim_upgrade.py), and
// is away for the reboot time after that.
constexpr double kDeviceAwayMs = 50 + kRebootMs;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kLoaderBytes = 2048;
constexpr uint32_t kImageSizes[] = {64 * 1024, 1024 * 1024};
constexpr int kRounds = 3;
constexpr int kOpenTrials = 5;
constexpr int kBareRoundTrips = 200;
constexpr int kBareBatches = 5;
constexpr uint32_t kWaitMs = 1000;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---- the bare client ----

struct BarePipes {
    uint64_t location = 0;
    uint8_t interfaceNumber = 0;
    uint8_t in = 0;
    uint8_t out = 0;
    bool found = false;
};

bool findFamilyInterface(const platform::UsbDeviceInfo &device, void *reference) {
    auto *pipes = static_cast<BarePipes *>(reference);
    if (std::strcmp(device.serialNumber, kSerialText) != 0) {
        return true;
    }
    for (uint8_t i = 0; i < device.interfaceCount; ++i) {
        const platform::UsbInterfaceInfo &interface = device.interfaces[i];
        if (interface.interfaceClass != V_FAMILY_INTERFACE_CLASS) {
            continue;
        }
        for (uint8_t e = 0; e < interface.endpointCount; ++e) {
            const platform::UsbEndpointInfo &endpoint = interface.endpoints[e];
            if (endpoint.type == platform::UsbEndpointType::bulk) {
                ((endpoint.address & 0x80) != 0 ? pipes->in : pipes->out) = endpoint.address;
            }
        }
        pipes->location = device.location;
        pipes->interfaceNumber = interface.number;
        pipes->found = true;
    }
    return !pipes->found;
}

class BareClient {
  public:
    // Enumerates, claims and clears both pipes, as any host opening the device does.
    bool open() {
        if (platform::usbEnumerate(V_FAMILY_VENDOR_ID, findFamilyInterface, &pipes_) != vErrNone ||
            !pipes_.found) {
            return false;
        }
        return platform::usbOpen(pipes_.location, pipes_.interfaceNumber, &handle_) == vErrNone &&
               platform::usbResetPipe(handle_, pipes_.in) == vErrNone &&
               platform::usbResetPipe(handle_, pipes_.out) == vErrNone;
    }
    ~BareClient() { close(); }
    void close() {
        if (handle_ != nullptr) {
            platform::usbClose(handle_);
            handle_ = nullptr;
        }
    }

    // Writes one frame and reads IN packets until its reply frame is whole.
    bool exchange(uint8_t address, const std::vector<uint8_t> &data) {
        uint8_t frame[2 + 255] = {address, static_cast<uint8_t>(data.size())};
        std::copy_n(data.data(), std::min<size_t>(data.size(), 255), frame + 2);
        size_t sent = 0;
        if (platform::usbBulkWrite(handle_, pipes_.out, frame, 2 + data.size(), &sent, kWaitMs) !=
            vErrNone) {
            return false;
        }
        uint8_t reply[512];
        size_t have = 0;
        while (have < 2 || have < 2u + reply[1]) {
            size_t got = 0;
            if (platform::usbBulkRead(handle_, pipes_.in, reply + have, sizeof reply - have, &got,
                                      kWaitMs) != vErrNone) {
                return false;
            }
            have += got;
        }
        return true;
    }

  private:
    BarePipes pipes_;
    platform::UsbHandle *handle_ = nullptr;
};

const std::vector<uint8_t> kAddressQuery{};

// Milliseconds of the bare client's open and first query (the address query a link asks too).
double bareOpenAndQuery() {
    Clock::time_point start = Clock::now();
    BareClient client;
    bool ok = client.open() && client.exchange(cmdSYNC, kAddressQuery);
    return ok ? msSince(start) : -1;
}

// Milliseconds of one data packet's round trip: the quickest of several batches' means.
double bareDataRoundTrip() {
    BareClient client;
    std::vector<uint8_t> data(2 + UpgradeProtocol::kMaxDataBytes, 0x5A);
    data[0] = cmdUPGRADE;
    data[1] = UpgradeProtocol::val_UPGRADE_DATA;
    bool ok = client.open() &&
              client.exchange(kAddress, {cmdUPGRADE, UpgradeProtocol::val_UPGRADE_INIT}) &&
              client.exchange(kAddress,
                              {cmdUPGRADE, UpgradeProtocol::val_UPGRADE_PREPARE, 0, 0, 0, 0x80, 0});
    double quickest = 0;
    for (int batch = 0; ok && batch < kBareBatches; ++batch) {
        Clock::time_point start = Clock::now();
        for (int i = 0; ok && i < kBareRoundTrips; ++i) {
            ok = client.exchange(kAddress, data);
        }
        double mean = msSince(start) / kBareRoundTrips;
        quickest = batch == 0 ? mean : std::min(quickest, mean);
    }
    return ok ? quickest : -1;
}

// ---- the library ----

uint8_t isAddressAnswer(const vPacket *packet, const void *) {
    return packet->dataSize == 0;
}

struct LinkTimes {
    double open = -1;  // creation and the first query's answer
    double close = -1; // destruction
};

LinkTimes linkOpenAndQuery() {
    LinkTimes times;
    Clock::time_point start = Clock::now();
    int32_t id = vLink_CreateUSB(kSerial);
    if (id == 0) {
        return times;
    }
    vPacket *query = vPacket_CreateWithData(cmdSYNC, 0, reinterpret_cast<const uint8_t *>(""));
    vPacket *answer = nullptr;
    if (query != nullptr && vLink_PutPacket(id, query) == vErrNone) {
        answer = vLink_AwaitFirst(id, isAddressAnswer, nullptr, kWaitMs);
    }
    if (answer != nullptr) {
        times.open = msSince(start);
    }
    vPacket_Destroy(&query);
    vPacket_Destroy(&answer);
    Clock::time_point closing = Clock::now();
    vLink_Destroy(&id);
    times.close = msSince(closing);
    return times;
}

// ---- the update ----

// Notes when each image's transfer starts and ends (the protocol clears the progress line at
// both), and draws nothing.
class TimingDisplay final : public UpdaterDisplayInterface {
  public:
    void clearLine(bool) override { marks.push_back(Clock::now()); }
    void showProgress(double, const char *) override {}
    void showActivity(bool, const char *) override {}
    void showMessage(const char *) override {}
    void showError(const char *) override {}

    std::vector<Clock::time_point> marks;
};

std::string birdPlan(uint32_t imageBytes) {
    return "{\"objects\": [{\"kind\": \"loader\", \"address\": 4096, \"size\": " +
           std::to_string(kLoaderBytes) +
           "}, {\"kind\": \"firmware\", \"address\": 32768, \"size\": " +
           std::to_string(imageBytes) +
           "}, {\"kind\": \"descriptor\", \"version\": \"1.10.0\", \"model\": \"Alder\"}, "
           "{\"kind\": \"offsets\", \"serial_address\": 32832}]}";
}

struct Sample {
    double openBare = -1;
    LinkTimes link;
    double roundTrip = -1; // ms
    double total = -1;     // ms
    long exchanges = 0;
    double phases[5] = {}; // connect, loader, start, firmware, return
};

constexpr const char *kPhaseNames[] = {"connect", "loader", "start", "firmware", "return"};

double floorMs(const Sample &sample) {
    return sample.exchanges * sample.roundTrip + kRebootMs;
}

// The upgrade requests the device has answered so far (every one but the reboot, which has no
// answer), from the counts of its dump.
long upgradeExchanges(SimDeviceProcess &device, const std::string &dumpPath) {
    if (device.command("upgrade-dump " + dumpPath) != "ok") {
        return 0;
    }
    std::ifstream file(dumpPath);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    size_t at = text.find('{', text.find("\"counts\""));
    const size_t end = text.find('}', at);
    long total = 0;
    while (at != std::string::npos && (at = text.find('"', at + 1)) < end) {
        const size_t close = text.find('"', at + 1);
        const std::string name = text.substr(at + 1, close - at - 1);
        const long count = std::strtol(text.c_str() + text.find(':', close) + 1, nullptr, 10);
        total += name == "reboot" ? 0 : count;
        at = text.find_first_of(",}", close);
    }
    return total;
}

Sample measure(const std::string &birdPath, const std::string &storeRoot,
               const std::string &dumpPath) {
    Sample sample;
    SimDeviceProcess device(SimDeviceProcess::Transport::usb,
                            {"--address", std::to_string(kAddress), "--block-size",
                             std::to_string(kBlockSize), "--reboot-ms", std::to_string(kRebootMs),
                             "--bird", birdPath});
    if (!device.running()) {
        return sample;
    }
    std::vector<double> openBare;
    std::vector<double> linkOpen;
    std::vector<double> linkClose;
    for (int trial = 0; trial < kOpenTrials; ++trial) {
        // Interleaved, so that both see the same moments of the machine.
        openBare.push_back(bareOpenAndQuery());
        LinkTimes times = linkOpenAndQuery();
        linkOpen.push_back(times.open);
        linkClose.push_back(times.close);
    }
    sample.openBare = median(openBare);
    sample.link = {median(linkOpen), median(linkClose)};
    const double before = bareDataRoundTrip();

    TimingDisplay display;
    UpdaterApp app("http://127.0.0.1:9/cgi/u", storeRoot, &display);
    const long exchangesBefore = upgradeExchanges(device, dumpPath);
    Clock::time_point start = Clock::now();
    const bool updated = app.Update_Firmware(kSerial, 0, birdPath, 0, false);
    Clock::time_point end = Clock::now();
    sample.exchanges = upgradeExchanges(device, dumpPath) - exchangesBefore;
    const double after = bareDataRoundTrip();
    if (!updated || display.marks.size() != 4 || before <= 0 || after <= 0) {
        std::fprintf(stderr, "the update failed (%zu marks)\n", display.marks.size());
        return sample;
    }
    sample.roundTrip = std::min(before, after);
    sample.total = msBetween(start, end);
    const Clock::time_point bounds[] = {
        start, display.marks[0], display.marks[1], display.marks[2], display.marks[3], end};
    for (int phase = 0; phase < 5; ++phase) {
        sample.phases[phase] = msBetween(bounds[phase], bounds[phase + 1]);
    }
    return sample;
}

void printOpen(int round, const Sample &sample) {
    std::printf("round %d  open+first query (median of %d): link %7.2f ms  bare %6.2f ms  margin "
                "%+7.2f ms  (link close %.2f ms)\n",
                round, kOpenTrials, sample.link.open, sample.openBare,
                sample.link.open - sample.openBare, sample.link.close);
}

void printUpdate(int round, uint32_t imageBytes, const Sample &sample) {
    const double floor = floorMs(sample);
    std::printf("round %d  update %4u KiB: %8.1f ms  floor %8.1f ms (%ld exchanges x %.1f us + "
                "reboot %d ms)  ratio %.2f\n        ",
                round, imageBytes / 1024, sample.total, floor, sample.exchanges,
                sample.roundTrip * 1000, kRebootMs, sample.total / floor);
    for (int phase = 0; phase < 5; ++phase) {
        std::printf(" %s %.1f", kPhaseNames[phase], sample.phases[phase]);
    }
    std::printf(" ms (back noticed %.1f ms after the device was)\n",
                sample.phases[4] - kDeviceAwayMs);
}

} // namespace

int main(int argc, char **argv) {
    const bool pinned = argc > 1 && std::strcmp(argv[1], "--pinned") == 0;
    int cpu = -1;
    if (!startBenchmarkInPrivateNetwork(argc, argv, pinned, &cpu)) {
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    TemporaryDirectory directory;
    std::vector<std::pair<std::string, std::string>> birds;
    for (uint32_t size : kImageSizes) {
        birds.emplace_back(directory.file(std::to_string(size) + ".bird"), birdPlan(size));
    }
    writeBirdFiles(birds);
    if (pinned) {
        std::printf("USB link and update over the simulated USB bus (pinned to CPU %d)\n", cpu);
    } else {
        std::printf("USB link and update over the simulated USB bus (free-running)\n");
    }
    std::vector<double> margins;
    std::vector<double> ratios[2];
    for (int round = 1; round <= kRounds; ++round) {
        for (size_t size = 0; size < 2; ++size) {
            Sample sample =
                measure(birds[size].first, directory.file("store"), directory.file("dump.json"));
            if (sample.total < 0) {
                return 1;
            }
            printOpen(round, sample);
            printUpdate(round, kImageSizes[size], sample);
            margins.push_back(sample.link.open - sample.openBare);
            ratios[size].push_back(sample.total / floorMs(sample));
        }
    }
    printSpread("open+first query margin", margins, " ms");
    printSpread("update 64 KiB ratio to floor", ratios[0], "x");
    printSpread("update 1 MiB ratio to floor", ratios[1], "x");
    return 0;
}
