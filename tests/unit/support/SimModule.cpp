/*
 * Connects a Module, given private sharing settings, to a simulated device process over loopback
 * TCP, and drives the device through its line commands. requests decodes the hex frames the device
 * reports into bytes. It keeps only those whose first byte is kDeviceAddress and removes the first
 * two bytes of each.
 */
#include "support/SimModule.h"

#include <sstream>

using Veltrona::Quillmark::Module;
using Veltrona::Quillmark::vEtherConfig;

linkSpec loopbackSpec(uint16_t port) {
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.ip_address = loopbackAddress();
    spec.port = port;
    return spec;
}

vEtherConfig privateConfig() {
    vEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    return config;
}

// device_ is declared before module_, so it is built first and its port is known by the time the
// constructor body connects.
SimModule::SimModule(std::vector<std::string> deviceArguments)
    : device_(SimDeviceProcess::Transport::tcp, std::move(deviceArguments)),
      module_(std::make_unique<Module>(2, 0)) {
    module_->setConfig(privateConfig());
    module_->connectFromSpec(loopbackSpec(device_.port()));
}

SimModule::~SimModule() {
    module_->disconnect();
}

bool SimModule::define(uint8_t command, uint8_t index, uint8_t option, const std::string &kind,
                       const std::string &value, bool writable) {
    std::ostringstream line;
    // Example: define(3, 0, 1, "int", "5", true) sends "define 3 0 1 int 5 rw". The int() casts
    // print the bytes as numbers rather than as characters.
    line << "define " << int(command) << ' ' << int(index) << ' ' << int(option) << ' ' << kind
         << ' ' << value << (writable ? " rw" : "");
    return device_.command(line.str()) == "ok";
}

void SimModule::clearFrames() {
    device_.command("clear");
}

std::vector<std::vector<uint8_t>> SimModule::requests() {
    std::vector<std::vector<uint8_t>> frames;
    for (const std::string &hex : device_.frames()) {
        std::vector<uint8_t> bytes;
        // Takes two hex digits per byte; an odd final digit is dropped, and stoul throws on a pair
        // that is not hex.
        for (size_t at = 0; at + 1 < hex.size(); at += 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
        }
        // Frames shorter than two bytes, or whose first byte is another address, are skipped.
        if (bytes.size() >= 2 && bytes[0] == kDeviceAddress) {
            frames.emplace_back(bytes.begin() + 2, bytes.end());
        }
    }
    return frames;
}
