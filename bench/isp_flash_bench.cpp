// 64 KiB flashed through the simulated LPC boot ROM throttled to 115200 baud, by this project's
// ISP client and by Debian's lpc21isp against the same simulator in the same run. The line
// itself sets the floor: a UU-encoded byte takes 4/3 characters of 10 bits each.
#include "support/BirdWriter.h"
#include "support/PeerProcess.h"
#include "support/SilentDisplay.h"
#include "support/TemporaryDirectory.h"

#include "BirdFile.h"
#include "recovery/NXPSerialISP.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kImageBytes = 64 * 1024;
constexpr uint32_t kBaud = 115200;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the simulator's first output line; when it begins with "ready pty " the rest is the device
// path, otherwise the path is empty and the flash run that uses it is expected to fail.
std::string chipPath(const PeerProcess &chip) {
    const std::string prefix = "ready pty ";
    const std::string &line = chip.firstLine();
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

std::vector<std::string> throttledChip() {
    return {"--baud", std::to_string(kBaud)};
}

// The project's way: identify the chip, then the whole flash flow.
double projectSeconds(const BirdFile &bird) {
    PeerProcess chip("lpc_isp_sim.py", throttledChip());
    std::string path = chipPath(chip);
    SilentDisplay display;
    std::array<uint32_t, 4> words{};
    // The clock starts only after the simulator is up, so its start-up is not counted in either
    // figure.
    Clock::time_point start = Clock::now();
    // Both the sync and identify step and the full flash are timed; a failure returns 0, which
    // main treats as a failed run.
    if (!syncAndReadSerial(path, kBaud, words) || !ispFlashFirmware(&display, bird, path, kBaud)) {
        return 0;
    }
    return secondsSince(start);
}

double lpc21ispSeconds(const std::string &binary) {
    PeerProcess chip("lpc_isp_sim.py", throttledChip());
    // lpc21isp's output is discarded, so only its exit status tells success.
    std::string command = "lpc21isp -bin " + binary + " " + chipPath(chip) + " " +
                          std::to_string(kBaud) + " 14746 >/dev/null 2>&1";
    Clock::time_point start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        return 0;
    }
    return secondsSince(start);
}

} // namespace

int main() {
    TemporaryDirectory directory;
    const std::string birdPath = directory.file("image.bird");
    writeBirdFiles({{birdPath, "{\"objects\": [{\"kind\": \"firmware\", \"address\": 0, "
                               "\"size\": " +
                                   std::to_string(kImageBytes) + "}]}"}});
    BirdFile bird(birdPath);
    // at(0) throws if the written BIRD file yields no firmware object.
    const BirdObject image = bird.getObjects(BIRD_OBJ_FIRMWARE).at(0);
    const std::string binary = directory.file("image.bin");
    // lpc21isp gets the object's data without its first four bytes, so both clients flash the same
    // image bytes.
    writeWholeFile(binary,
                   std::string(reinterpret_cast<const char *>(image.data + 4), image.length - 4));

    // Each client gets a fresh simulator of its own.
    const double theirs = lpc21ispSeconds(binary);
    if (theirs <= 0) {
        std::fprintf(stderr, "lpc21isp did not flash the simulated chip (is it installed?)\n");
        return 1;
    }
    const double ours = projectSeconds(bird);
    if (ours <= 0) {
        std::fprintf(stderr, "the ISP client did not flash the simulated chip\n");
        return 1;
    }
    // For 65536 bytes: 65536 × 4/3 × 10 = 873813 bits, which at 115200 baud takes about 7.59 s;
    // this counts data characters only, no commands or replies.
    const double lineFloor = kImageBytes * 4.0 / 3.0 * 10.0 / kBaud;
    std::printf("line floor (UU data alone at %u baud) %8.2f s\n", kBaud, lineFloor);
    std::printf("lpc21isp, 64 KiB                      %8.2f s  ratio to floor %.2f\n", theirs,
                theirs / lineFloor);
    std::printf("ISP client (sync, N, flash), 64 KiB   %8.2f s  ratio to floor %.2f\n", ours,
                ours / lineFloor);
    // Below 1 means the project's client finished first.
    std::printf("ISP client / lpc21isp                 %8.2f\n", ours / theirs);
    return 0;
}
