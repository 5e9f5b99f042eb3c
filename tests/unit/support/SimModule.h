#pragma once
#include "support/SimDeviceProcess.h"

#include <quillmark/Module.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// A simulated device over loopback TCP and a Module connected to it, with helpers to shape the
// device's entities and to read what it received.
class SimModule {
  public:
    static constexpr uint8_t kDeviceAddress = 6;

    explicit SimModule(std::vector<std::string> deviceArguments = {});
    ~SimModule();

    Veltrona::Quillmark::Module &module() { return *module_; }
    SimDeviceProcess &device() { return device_; }
    bool connected() const { return module_->isConnected(); }

    // Adds an option to the device ("define" of the simulated device); false on refusal.
    bool define(uint8_t command, uint8_t index, uint8_t option, const std::string &kind,
                const std::string &value, bool writable);
    // Forgets what the device received so far.
    void clearFrames();
    // The data bytes of every frame the device received for its own address, oldest first.
    std::vector<std::vector<uint8_t>> requests();

  private:
    SimDeviceProcess device_;
    std::unique_ptr<Veltrona::Quillmark::Module> module_;
};

// A spec for a TCP device on the loopback address.
linkSpec loopbackSpec(uint16_t port);
// A Module's sharing settings as the updater sets them: private links, no broker.
Veltrona::Quillmark::vEtherConfig privateConfig();

// Test suites that share one simulated device and the module connected to it; every test starts
// with the device answering.
class SimModuleSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim_ = std::make_unique<SimModule>(); }
    static void TearDownTestSuite() { sim_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(sim_->connected());
        sim_->device().command("resume");
    }

    static inline std::unique_ptr<SimModule> sim_;
};
