/*
 * Starts the bus simulator peer and publishes its address in QM_USB_SIM only when the peer prints
 * the ready line its transport expects; otherwise the peer is killed, running() is false and the
 * variable is left alone. The destructor removes the variable and ends the peer, then deletes the
 * socket and the temporary directory when one was made.
 */
#include "support/UsbBusSimulator.h"

#include <cstdlib>
#include <unistd.h>

UsbBusSimulator::UsbBusSimulator(UsbBusTransport transport) {
    if (transport == UsbBusTransport::unixSocket) {
        startOnUnixSocket();
    } else {
        startOnLoopbackTcp();
    }
    if (running()) {
        setenv("QM_USB_SIM", address_.c_str(), 1);
    }
}

void UsbBusSimulator::startOnUnixSocket() {
    // mkdtemp replaces the X's in place and creates the directory. When it fails, no peer starts
    // and running() stays false.
    char pattern[] = "/tmp/qm-usbsim-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return;
    }
    directory_ = pattern;
    address_ = directory_ + "/usb.sock";
    peer_ = std::make_unique<PeerProcess>("usb_bus_sim.py",
                                          std::vector<std::string>{"--socket", address_});
    // On a Unix socket the peer must print exactly "ready", since the path is already known here.
    if (peer_->firstLine() != "ready") {
        peer_->kill();
    }
}

// The simulator picks a free port and names its address in its ready line.
void UsbBusSimulator::startOnLoopbackTcp() {
    const std::string ready = "ready ";
    // Port "0" asks the simulator to pick a free port itself.
    peer_ = std::make_unique<PeerProcess>("usb_bus_sim.py", std::vector<std::string>{"--tcp", "0"});
    const std::string &line = peer_->firstLine();
    if (line.rfind(ready, 0) != 0) {
        peer_->kill();
        return;
    }
    address_ = line.substr(ready.size());
}

UsbBusSimulator::~UsbBusSimulator() {
    unsetenv("QM_USB_SIM");
    // The peer is ended before its socket file is unlinked; rmdir then succeeds only if the
    // directory is empty.
    peer_.reset();
    if (!directory_.empty()) {
        unlink(address_.c_str());
        rmdir(directory_.c_str());
    }
}

bool UsbBusSimulator::command(const std::string &line) {
    return running() && peer_->command(line) == "ok";
}
