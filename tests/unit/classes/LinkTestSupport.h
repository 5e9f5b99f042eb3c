#pragma once
// A Link connected to a simulated device, for the tests of the Link class.
#include "support/SimDeviceProcess.h"

#include <quillmark/Link.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The simulated device answers from this module address.
inline constexpr uint8_t kDeviceAddress = 8;
inline constexpr uint32_t kDeviceSerial = 0x40F5849A;
inline constexpr uint8_t kDeviceModel = 13;

inline std::vector<std::string> deviceArguments(std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {"--address", std::to_string(kDeviceAddress), "--model",
                                          std::to_string(kDeviceModel)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// How to reach the simulated device over each transport.
inline linkSpec specFor(SimDeviceProcess::Transport transport, const SimDeviceProcess &device) {
    linkSpec spec{};
    spec.serial_num = kDeviceSerial;
    switch (transport) {
    case SimDeviceProcess::Transport::tcp:
        spec.type = linkTypeTCPIP;
        spec.ip_address = loopbackAddress();
        spec.port = device.port();
        break;
    case SimDeviceProcess::Transport::pty:
        spec.type = linkTypeSerial;
        spec.baud_rate = 115200;
        std::strncpy(spec.serial_port, device.ptyPath().c_str(), sizeof spec.serial_port - 1);
        break;
    case SimDeviceProcess::Transport::usb:
        spec.type = linkTypeUSB;
        break;
    }
    return spec;
}

// Names the parameter of tests repeated over the transports.
inline std::string
transportName(const ::testing::TestParamInfo<SimDeviceProcess::Transport> &info) {
    switch (info.param) {
    case SimDeviceProcess::Transport::tcp:
        return "tcp";
    case SimDeviceProcess::Transport::pty:
        return "pty";
    case SimDeviceProcess::Transport::usb:
        return "usb";
    }
    return "unknown";
}

// Sharing through a broker is not wanted by these tests: the link is the object's own.
inline Veltrona::Quillmark::vEtherConfig privateConfig() {
    Veltrona::Quillmark::vEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    return config;
}

// A simulated device and a Link connected to it, made for each test.
class ConnectedLinkTest : public ::testing::Test {
  protected:
    explicit ConnectedLinkTest(
        SimDeviceProcess::Transport transport = SimDeviceProcess::Transport::tcp,
        std::vector<std::string> more = {})
        : transport(transport), device(transport, deviceArguments(std::move(more))) {}

    void SetUp() override {
        ASSERT_TRUE(device.running());
        ASSERT_EQ(link.setConfig(privateConfig()), vErrNone);
        ASSERT_EQ(link.setLinkSpecifier(specFor(transport, device)), vErrNone);
        ASSERT_EQ(link.connect(), vErrNone);
        // Frames the device is told to send before it has taken the link's connection go nowhere.
        ASSERT_TRUE(device.awaitStat("connections", 1, 3000));
    }

    SimDeviceProcess::Transport transport;
    SimDeviceProcess device;
    Veltrona::Quillmark::Link link;
};

// Upper-case hex text of the bytes, as the device's command line takes and shows them.
inline std::string hexText(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}
