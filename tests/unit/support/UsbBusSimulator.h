#pragma once
#include "support/PeerProcess.h"

#include <memory>
#include <string>

// How the library reaches the simulated bus: its Unix socket, or a loopback TCP port (the form
// Windows has).
enum class UsbBusTransport { unixSocket, loopbackTcp };

// Runs the simulated USB bus (tests/peers/usb_bus_sim.py) in a child process, on a Unix socket in
// a fresh temporary directory or on a loopback TCP port, and points the library at it through
// QM_USB_SIM for the object's lifetime.
class UsbBusSimulator {
  public:
    explicit UsbBusSimulator(UsbBusTransport transport = UsbBusTransport::unixSocket);
    UsbBusSimulator(const UsbBusSimulator &) = delete;
    UsbBusSimulator &operator=(const UsbBusSimulator &) = delete;
    ~UsbBusSimulator();

    bool running() const { return peer_ != nullptr && peer_->running(); }
    // What QM_USB_SIM names the bus by: the socket's path or "tcp:127.0.0.1:PORT".
    const std::string &address() const { return address_; }
    // Sends one control line ("add 40F5849A", "unplug 40F5849A", ...); true when it answered ok.
    bool command(const std::string &line);

  private:
    void startOnUnixSocket();
    void startOnLoopbackTcp();

    std::string directory_;
    std::string address_;
    std::unique_ptr<PeerProcess> peer_;
};
