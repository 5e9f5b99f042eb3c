#pragma once
#include "support/PeerProcess.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Runs the simulated i.MX boot ROM (tests/peers/imx_sdp_sim.py) for one test: on a pty and as a
// HID device on a simulated USB bus of its own, at which QM_USB_SIM points for the object's
// lifetime. After a jump the live loader takes the ROM's place on that bus.
class ImxRomSimulator {
  public:
    // extraArguments: further options, e.g. {"--fault", "no-ack:always"}.
    explicit ImxRomSimulator(std::vector<std::string> extraArguments = {});
    ~ImxRomSimulator();
    ImxRomSimulator(const ImxRomSimulator &) = delete;
    ImxRomSimulator &operator=(const ImxRomSimulator &) = delete;

    bool running() const { return peer_ != nullptr && peer_->running(); }
    const std::string &ptyPath() const { return ptyPath_; }
    // A file name in the simulator's own temporary directory.
    std::string file(const std::string &name) const { return directory_ + "/" + name; }

    // Sends one command line and answers the reply line.
    std::string command(const std::string &line);
    // The commands received so far by name ("ERROR_STATUS", ...) and "jumps".
    std::map<std::string, long> stats();
    // Each WRITE_FILE as (address, upper-case hex of the bytes), in order.
    std::vector<std::pair<uint32_t, std::string>> writes();
    std::vector<uint32_t> jumps();

  private:
    std::string directory_;
    std::string ptyPath_;
    std::unique_ptr<PeerProcess> peer_;
};

// Upper-case hex text of the bytes.
std::string hexText(const std::vector<uint8_t> &bytes);
