#pragma once
#include "recovery/SDPLoader_Interface.h"

#include <quillmark/vSerialPort.h>

#include <string>

// The boot ROM on a serial line: the reports go without their id, the replies come as bare
// bytes.
class Serial_SDPLoader final : public SDPLoader_Interface {
  public:
    explicit Serial_SDPLoader(std::string portName);
    ~Serial_SDPLoader() override;

    bool open() override;
    // Retries a write the port does not take a second apart, a bounded number of times: a port
    // nobody reads fails the write instead of holding the caller for ever.
    long write(const std::vector<uint8_t> &report) override;
    // Waits timeoutMs, then takes bytes until the line stays quiet.
    long read(std::vector<uint8_t> &buffer, uint32_t timeoutMs) override;
    bool parseStatus(const std::vector<uint8_t> &reply, size_t index, uint32_t &word) override;

    const std::string &portName() const { return portName_; }

  private:
    std::string portName_;
    vSerialPort *port_ = nullptr;
};
