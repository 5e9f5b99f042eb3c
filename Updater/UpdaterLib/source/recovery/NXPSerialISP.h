#pragma once
#include "BirdFile.h"
#include "UpdaterDisplayInterface.h"

#include <quillmark/vErr.h>
#include <quillmark/vStream.h>

#include <array>
#include <cstdint>
#include <string>

// The host side of the NXP LPC boot ROM's in-system-programming text protocol on a serial
// port: synchronise, read the chip's serial number, and write firmware into flash through a RAM
// buffer.
namespace NXPIsp {

// Sent as the crystal frequency in kHz during synchronisation (14.7456 MHz).
constexpr uint32_t kCrystalKHz = 14746;
// The boot ROM's unlock code for erase, copy and go.
constexpr uint32_t kUnlockCode = 23130;
constexpr uint32_t kBytesPerLine = 45;
constexpr uint32_t kLinesPerChecksum = 20;
// "RESEND" answers a Write tolerates is one less than this.
constexpr uint32_t kResendAllowance = 3;
constexpr uint32_t kRamBuffer = 0x10001000;
constexpr uint32_t kChunkSize = 4096;
constexpr uint32_t kLastSector = 29;
// Idle 1 ms polls before a reply line counts as missing; the checksum answer is slower.
constexpr uint32_t kCommandTries = 100;
constexpr uint32_t kChecksumTries = 2000;
constexpr uint32_t kEchoTries = 100;
// The pause between two looks at a silent port; the tries above count these.
constexpr uint32_t kIdleSliceMs = 1;
// An erase answers only when done, and parts take up to 400 ms per sector: a whole-chip erase
// can be silent for seconds.
constexpr uint32_t kEraseTriesPerSector = 400;
// Sectors 0-15 are 4 KiB from 0, sectors 16-29 32 KiB from 0x10000.
constexpr uint32_t kSmallSectors = 16;
constexpr uint32_t kSmallSectorSize = 0x1000;
constexpr uint32_t kLargeSectorSize = 0x8000;
constexpr uint32_t kFlashEnd = 0x80000;
// The copy lengths the boot ROM accepts.
constexpr std::array<uint32_t, 4> kCopySizes = {256, 512, 1024, 4096};
constexpr std::array<uint32_t, 8> kBaudRates = {2400,  4800,  9600,   19200,
                                                38400, 57600, 115200, 230400};
// A request above the table's top falls back to this rate.
constexpr uint32_t kFallbackBaudIndex = 2;
constexpr std::array<const char *, 20> kStatusNames = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
};

} // namespace NXPIsp

// The flash sector holding address; 30 beyond the last sector.
uint32_t lpcSectorOf(uint32_t address);
// The name of the status code at the start of text (any base strtol accepts); "Unknown error"
// outside 0..19.
const char *ispStatusName(const char *text);
// One UU-encoded line of at most 45 bytes, without a line end.
std::string uuEncodeLine(const uint8_t *data, uint32_t count);

class NXPSerialISP {
  public:
    NXPSerialISP() = default;
    ~NXPSerialISP();
    NXPSerialISP(const NXPSerialISP &) = delete;
    NXPSerialISP &operator=(const NXPSerialISP &) = delete;

    // Opens the port at the table rate nearest above baudRate.
    vErr openPort(const char *portName, uint32_t baudRate);
    // Talks over stream, which the client destroys, as over a port openPort opened at baudRate:
    // any transport (a scripted chip in a test) can stand in for the serial port.
    void useStream(vStream *stream, uint32_t baudRate);

    vErr SendRaw(const char *text, bool readEcho);
    vErr SendCommand(const char *text);
    // GetLine and Response store at most capacity - 1 bytes and a terminator; vErrParam for a
    // capacity of 0.
    vErr GetLine(char *buffer, uint32_t capacity, uint32_t &count, uint32_t idleTries);
    vErr GetEcho(const char *text, uint32_t count, uint32_t &matched);
    // expected may be null: then up to capacity - 1 bytes are read.
    vErr Response(char *buffer, uint32_t capacity, uint32_t &count, const char *expected,
                  uint32_t length);

    // Synchronises with a chip in auto-baud; a chip that an earlier run synchronised and left in
    // command mode (echo on or off) is recognised as it is, and its echo switched on.
    vErr Synchronize();
    vErr Unlock();
    vErr Prepare(uint32_t firstSector, uint32_t lastSector);
    vErr Erase(uint32_t firstSector, uint32_t lastSector);
    vErr Write(uint32_t ramAddress, uint32_t count, const uint8_t *data);
    vErr Copy(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    vErr Go(uint32_t address);
    vErr SetEcho(bool on);
    vErr ReadSerialNumber();

    const std::array<uint32_t, 4> &serialNumber() const { return serialNumber_; }
    bool echo() const { return echo_; }
    uint32_t baudRate() const { return baudRate_; }
    // The last Synchronize found the chip already in command mode.
    bool resumed() const { return resumed_; }
    // Why the last command that failed failed, in words for the user: the boot ROM's status
    // name, "no answer", or what went wrong with the data.
    const std::string &lastFailure() const { return lastFailure_; }

  private:
    vErr writeText(const char *text, uint32_t length);
    // Sends a command and reads its status line; a status other than 0 logs its name when
    // named is set.
    vErr commandWithStatus(const char *command, bool named,
                           uint32_t idleTries = NXPIsp::kCommandTries);
    // SendCommand, with a failure logged.
    vErr sendCommandLogged(const char *command);
    // Prepare and Erase: a sector range, the first not above the last.
    vErr sectorCommand(char letter, uint32_t firstSector, uint32_t lastSector, uint32_t idleTries);
    bool readByte(uint8_t &byte, vErr &result);
    // Waits at most milliseconds for the chip's next byte.
    void awaitByte(uint32_t milliseconds);
    // Waits one idle slice; true when it counts as silence.
    bool silentSlice();
    // After a "?" that brought no "Synchronized": true when the chip answers as one in command
    // mode does; its echo is then on (switched on if it was off).
    bool recognizeCommandMode();
    // Reads reply lines until a line that is only a status number; false when none comes.
    // echoed: other lines (an echo) came first.
    bool awaitStatusLine(std::string &status, bool &echoed);
    void noteFailure(const char *line, uint32_t count);
    vErr sendDataBlock(const uint8_t *data, uint32_t from, uint32_t to);
    vErr awaitChecksumAnswer(uint32_t sent, uint32_t total, bool &resend);

    vStream *stream_ = nullptr;
    bool echo_ = true;
    uint32_t baudRate_ = 0;
    // The last wait said the port was readable, and no byte has been read since.
    bool wokeForNothing_ = false;
    bool resumed_ = false;
    std::string lastFailure_;
    std::string portName_;
    std::array<uint32_t, 4> serialNumber_{};
};

// Why the flash flow cannot write bird's firmware into the chip's flash, or empty when it can:
// no image before the end marker (a 4-byte image), an empty image, an image not on a 256-byte
// boundary, one whose copies would reach past the end of the flash, or two that overlap.
std::string flashPlanProblem(const BirdFile &bird);

// Synchronises with the chip on port and reads its serial number into words; the port is
// closed again in every case.
bool syncAndReadSerial(const std::string &portName, uint32_t baudRate,
                       std::array<uint32_t, 4> &words);
// Checks the file's images first (flashPlanProblem: refused with a message before the port is
// opened), then synchronises, unlocks, erases the whole flash and writes the images, then
// restarts the chip. True only when the chip was started; every failure is shown to the user.
bool ispFlashFirmware(UpdaterDisplayInterface *display, const BirdFile &bird,
                      const std::string &portName, uint32_t baudRate);
