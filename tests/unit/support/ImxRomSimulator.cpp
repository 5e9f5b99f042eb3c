/*
 * Makes a fresh temporary directory and starts the imx_sdp_sim.py peer with a USB socket file
 * inside it. It reads the peer's first line and exports the bus path from it as QM_USB_SIM for the
 * object's lifetime. The query methods each send one command line and split the reply into
 * whitespace-separated words. If the directory cannot be made, no peer is started; if the ready
 * line is malformed, the peer is killed.
 */
#include "support/ImxRomSimulator.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <unistd.h>

namespace {

// Splits on runs of whitespace, so empty input gives no words.
std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

} // namespace

ImxRomSimulator::ImxRomSimulator(std::vector<std::string> extraArguments) {
    char pattern[] = "/tmp/qm-imxsim-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return;
    }
    directory_ = pattern;
    std::vector<std::string> arguments{"--usb-socket", file("usb.sock")};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    peer_ = std::make_unique<PeerProcess>("imx_sdp_sim.py", arguments);
    std::vector<std::string> ready = words(peer_->firstLine());
    // The ready line must have exactly five words starting "ready pty". The third is the pty path
    // and the fifth becomes QM_USB_SIM; the fourth is not used.
    if (ready.size() != 5 || ready[0] != "ready" || ready[1] != "pty") {
        peer_->kill();
        return;
    }
    ptyPath_ = ready[2];
    setenv("QM_USB_SIM", ready[4].c_str(), 1);
}

ImxRomSimulator::~ImxRomSimulator() {
    // The variable is removed first, then the peer is stopped, and only then is the directory
    // holding its socket file deleted.
    unsetenv("QM_USB_SIM");
    peer_.reset();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

std::string ImxRomSimulator::command(const std::string &line) {
    // With no running peer every query sees an empty reply and so returns an empty result.
    return running() ? peer_->command(line) : std::string();
}

std::map<std::string, long> ImxRomSimulator::stats() {
    std::map<std::string, long> counts;
    // Only words of the form name=number are counted; others are skipped. std::stol throws if the
    // value is not a number.
    for (const std::string &word : words(command("stats"))) {
        size_t equals = word.find('=');
        if (equals != std::string::npos) {
            counts[word.substr(0, equals)] = std::stol(word.substr(equals + 1));
        }
    }
    return counts;
}

std::vector<std::pair<uint32_t, std::string>> ImxRomSimulator::writes() {
    std::vector<std::pair<uint32_t, std::string>> out;
    std::vector<std::string> reply = words(command("writes"));
    // The first reply word is skipped. Each remaining word is address:bytes with the address in
    // hex, so "80000000:0AFF" becomes (0x80000000, "0AFF").
    for (size_t i = 1; i < reply.size(); ++i) {
        size_t colon = reply[i].find(':');
        out.emplace_back(static_cast<uint32_t>(std::stoul(reply[i].substr(0, colon), nullptr, 16)),
                         reply[i].substr(colon + 1));
    }
    return out;
}

std::vector<uint32_t> ImxRomSimulator::jumps() {
    std::vector<uint32_t> out;
    std::vector<std::string> reply = words(command("jumps"));
    // The first reply word is skipped; each remaining word is a hex address.
    for (size_t i = 1; i < reply.size(); ++i) {
        out.push_back(static_cast<uint32_t>(std::stoul(reply[i], nullptr, 16)));
    }
    return out;
}

// Two upper-case hex digits per byte, so {0x0A, 0xFF} gives "0AFF".
std::string hexText(const std::vector<uint8_t> &bytes) {
    std::string text;
    char pair[3];
    for (uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}
