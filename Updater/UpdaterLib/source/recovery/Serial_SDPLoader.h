#pragma once
#include "recovery/SDPLoader_Interface.h"

#include <quillmark/vSerialPort.h>

#include <string>

// The boot ROM on a serial line: the reports go without their id, the replies come as bare
// bytes. The ROM takes every 16 bytes as one command, whatever sent them.
class Serial_SDPLoader final : public SDPLoader_Interface {
  public:
    explicit Serial_SDPLoader(std::string portName);
    ~Serial_SDPLoader() override;

    // Opens the port and brings the ROM's framing back onto a command boundary.
    bool open() override;
    // The whole report gets one time-out: a line that stalls part way fails the report then,
    // instead of waiting that long again for every remainder.
    long write(const std::vector<uint8_t> &report) override;
    // Waits timeoutMs, then takes bytes until the line stays quiet, for at most as long as the
    // largest report takes.
    long read(std::vector<uint8_t> &buffer, uint32_t timeoutMs) override;
    bool parseStatus(const std::vector<uint8_t> &reply, size_t index, uint32_t &word) override;

    const std::string &portName() const { return portName_; }

  private:
    // Bytes sent before (another boot loader's probe, an aborted run) may have begun a frame,
    // which would swallow the start of every command after them. Drops what they left unread,
    // then sends filler bytes one at a time until the ROM answers: it answers every frame it
    // takes, a meaningless one with its HAB word, so the answer marks a frame boundary.
    void alignFraming();

    std::string portName_;
    vSerialPort *port_ = nullptr;
};
