/*
 * Talks to a chip's serial in-system-programming boot ROM over a vStream port, to identify it and
 * to rewrite its flash. Byte reads wait in idle slices (readByte, awaitByte, silentSlice);
 * GetEcho, GetLine and Response build lines from those bytes; the command methods format ISP
 * commands and turn the numeric status line into a vErr, leaving a readable reason in
 * lastFailure_. openPort comes first, then Synchronize, before any command; echo_ must match the
 * chip's echo setting, because every send reads back what the chip repeats. flashPlanProblem
 * checks a BirdFile's images, and ispFlashFirmware erases the whole flash and writes them chunk by
 * chunk through a RAM buffer.
 */
#include "recovery/NXPSerialISP.h"

#include "Messages.h"

#include <quillmark/vTime.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace NXPIsp;

namespace {

constexpr const char *kSynchronized = "Synchronized\r\n";
// The length of kSynchronized with its CR LF; Synchronize passes one less when reading its own
// echo, so the final line feed stays unread.
constexpr uint32_t kSynchronizedLength = 14;
constexpr const char *kOk = "OK\r\n";
constexpr const char *kResend = "RESEND\r\n";
// Includes the terminator: GetLine keeps at most 63 bytes of a line in a buffer of this size.
constexpr uint32_t kLineCapacity = 64;
// A serial-number word line is read into a buffer of this capacity, so at most 32 of its bytes are
// kept.
constexpr uint32_t kSerialWordCapacity = 33;
// Limits only the text form of a traced command; the hex form shows every byte.
constexpr uint32_t kMaxTracedCommand = 1023;
// Response waits for this many 1/9000 s per byte (a byte plus margin at the rate) and then a
// fixed allowance for the chip to turn round.
constexpr uint32_t kResponseBitTime = 9000;
constexpr uint32_t kResponseTurnaroundMs = 21;
// uuCharacter writes the value 0 as this character rather than as a space.
constexpr uint8_t kGraveAccent = 0x60;
// Lines read for one status when probing a chip in command mode: the echo of what was sent
// (when the chip's echo is on) comes first.
constexpr int kProbeLines = 4;
// An image of this size is the end marker: it and every image after it are not written.
constexpr uint32_t kEndMarkerSize = 4;

bool tracing(uint32_t mask) {
    return (debugMask() & mask) != 0;
}

// Two hex digits per byte, separated by single spaces: bytes 0x41 0x0D give "41 0D". hex holds a
// space, two digits and the terminator.
std::string hexBytes(const char *bytes, size_t count) {
    std::string text;
    char hex[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X",
                      static_cast<uint8_t>(bytes[i]) & 0xFFu);
        text += hex;
    }
    return text;
}

// The bytes as text: carriage return and line feed spelt out when showLineEnds is set, every
// other unprintable byte as a space.
std::string printable(const char *bytes, size_t count, bool showLineEnds) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        char c = bytes[i];
        if (showLineEnds && c == '\r') {
            text += "\\r";
        } else if (showLineEnds && c == '\n') {
            text += "\\n";
        } else {
            text += std::isprint(static_cast<unsigned char>(c)) ? c : ' ';
        }
    }
    return text;
}

// Tracks how much of the two-byte line end CR LF the latest bytes matched.
struct LineEnd {
    int matched = 0;
    void see(uint8_t byte) {
        if (matched == 1 && byte == '\n') {
            matched = 2;
        } else {
            matched = byte == '\r' ? 1 : 0;
        }
    }
    bool complete() const { return matched == 2; }
};

// The status number ends the reply line; leftovers of an echo may stand before it.
const char *statusText(const char *line, uint32_t count) {
    uint32_t end = count;
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) {
        --end;
    }
    uint32_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1]))) {
        --start;
    }
    return line + start;
}

// Success needs at least one digit at the status position and a value of zero: "0\r\n" succeeds,
// "OK\r\n" and an empty line do not.
bool statusIsSuccess(const char *line, uint32_t count) {
    const char *status = statusText(line, count);
    return std::isdigit(static_cast<unsigned char>(*status)) &&
           std::strtol(status, nullptr, 10) == 0;
}

// Values 1 to 63 become the characters 33 to 95; only zero is written differently, so no encoded
// character is a space.
uint8_t uuCharacter(uint32_t value) {
    return value == 0 ? kGraveAccent : static_cast<uint8_t>(value + 32);
}

// The smallest copy length the boot ROM accepts that holds count bytes.
uint32_t copyLengthFor(uint32_t count) {
    // Assumes kCopySizes ascending; a count above every size is returned as it is, and Copy then
    // refuses it.
    for (uint32_t size : kCopySizes) {
        if (count <= size) {
            return size;
        }
    }
    return count;
}

// The index of the table rate nearest above baudRate.
uint32_t baudIndexFor(uint32_t baudRate) {
    // The first rate at or above baudRate; kFallbackBaudIndex when baudRate exceeds every rate in
    // the table.
    auto found = std::find_if(kBaudRates.begin(), kBaudRates.end(),
                              [baudRate](uint32_t rate) { return rate >= baudRate; });
    return found == kBaudRates.end() ? kFallbackBaudIndex
                                     : static_cast<uint32_t>(found - kBaudRates.begin());
}

// Sums data[from] to data[to - 1], wrapping at 32 bits.
uint32_t byteSum(const uint8_t *data, uint32_t from, uint32_t to) {
    uint32_t sum = 0;
    for (uint32_t i = from; i < to; ++i) {
        sum += data[i];
    }
    return sum;
}

} // namespace

// The flash starts with kSmallSectors sectors of kSmallSectorSize bytes, then sectors of
// kLargeSectorSize up to kFlashEnd. Example: the address kSmallSectors * kSmallSectorSize +
// kLargeSectorSize is in sector kSmallSectors + 1. Any address at or past kFlashEnd gives
// kLastSector + 1, one past the last sector.
uint32_t lpcSectorOf(uint32_t address) {
    const uint32_t smallEnd = kSmallSectors * kSmallSectorSize;
    if (address < smallEnd) {
        return address / kSmallSectorSize;
    }
    if (address < kFlashEnd) {
        return kSmallSectors + (address - smallEnd) / kLargeSectorSize;
    }
    return kLastSector + 1;
}

const char *ispStatusName(const char *text) {
    char *end = nullptr;
    // Base 0 lets the text carry any C number prefix; text with no number, a negative code or one
    // past the table gives "Unknown error".
    long code = std::strtol(text, &end, 0);
    if (end == text || code < 0 || code >= static_cast<long>(kStatusNames.size())) {
        return "Unknown error";
    }
    return kStatusNames[static_cast<size_t>(code)];
}

std::string uuEncodeLine(const uint8_t *data, uint32_t count) {
    // The first character gives the byte count. Example: the bytes 0x41 0x42 0x43 give '#' (3 +
    // 32), then the 6-bit values 16, 20, 9, 3 as "04)#", so the line is "#04)#". A short last
    // group is padded with zero bytes, which come out as grave accents.
    std::string line(1, static_cast<char>(uuCharacter(count % 64 == 0 ? 0 : count)));
    for (uint32_t i = 0; i < count; i += 3) {
        uint32_t group = uint32_t{data[i]} << 16;
        group |= i + 1 < count ? uint32_t{data[i + 1]} << 8 : 0;
        group |= i + 2 < count ? data[i + 2] : 0;
        for (int shift = 18; shift >= 0; shift -= 6) {
            line += static_cast<char>(uuCharacter((group >> shift) & 0x3F));
        }
    }
    return line;
}

NXPSerialISP::~NXPSerialISP() {
    if (stream_ != nullptr) {
        vStream_Destroy(&stream_);
    }
}

// The requested rate is turned into a table index for the port and into the table rate stored for
// timing; the new stream replaces any held one whatever the creation result, and portName_ is only
// recorded on success.
vErr NXPSerialISP::openPort(const char *portName, uint32_t baudRate) {
    uint32_t index = baudIndexFor(baudRate);
    debugPrint(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", portName,
               static_cast<int>(index), static_cast<int>(kBaudRates[index]));
    vStream *stream = nullptr;
    vErr result = vStream_CreateSerial(portName, index, 0, 0, 0, &stream);
    useStream(stream, baudRate);
    if (result != vErrNone) {
        debugPrint(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s\n", portName,
                   vError_GetErrorText(result));
        return result;
    }
    portName_ = portName;
    return vErrNone;
}

// Any stream already held is destroyed first, so the object owns at most one; baudRate_ is the
// table rate at or above the request, which Response uses to size its first wait.
void NXPSerialISP::useStream(vStream *stream, uint32_t baudRate) {
    if (stream_ != nullptr) {
        vStream_Destroy(&stream_);
    }
    stream_ = stream;
    baudRate_ = kBaudRates[baudIndexFor(baudRate)];
}

vErr NXPSerialISP::writeText(const char *text, uint32_t length) {
    vErr result = vStream_Write(stream_, reinterpret_cast<const uint8_t *>(text), length);
    if (result != vErrNone) {
        debugPrint(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", vError_GetErrorText(result));
    }
    return result;
}

// A successful read clears wokeForNothing_, so the two-wake rule of silentSlice starts over after
// every byte.
bool NXPSerialISP::readByte(uint8_t &byte, vErr &result) {
    result = vStream_Read(stream_, &byte, 1);
    if (result == vErrNone) {
        wokeForNothing_ = false;
    }
    return result == vErrNone;
}

void NXPSerialISP::awaitByte(uint32_t milliseconds) {
    // Watching the port rather than sleeping takes a byte as soon as it comes.
    wokeForNothing_ = vStream_WaitReadable(stream_, milliseconds) == vErrNone;
}

bool NXPSerialISP::silentSlice() {
    // Only a slice in which nothing came counts against the chip's patience, so that a slow
    // line's bytes, each ending a wait early, do not use it up. A port that wakes twice with
    // nothing to read (one that hung up is always readable) counts too, so waiting always ends.
    bool wokeBefore = wokeForNothing_;
    awaitByte(NXPIsp::kIdleSliceMs);
    // Example: a wait that times out counts; a first wake that finds nothing to read does not, and
    // a second such wake in a row does.
    return !wokeForNothing_ || wokeBefore;
}

// Returns only the write's result; when readEcho is set, the echo of every byte but the last is
// read back and its outcome ignored.
vErr NXPSerialISP::SendRaw(const char *text, bool readEcho) {
    auto length = static_cast<uint32_t>(std::strlen(text));
    if (tracing(DEBUG_NXPSerial_SR)) {
        debugPrint(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", hexBytes(text, length).c_str(),
                   printable(text, length, true).c_str());
    }
    vErr result = writeText(text, length);
    if (readEcho && length > 0) {
        uint32_t matched = 0;
        GetEcho(text, length - 1, matched);
    }
    return result;
}

// The write's result decides the return value; a short or wrong echo is only traced, since the
// status line that follows tells whether the command was taken.
vErr NXPSerialISP::SendCommand(const char *text) {
    auto length = static_cast<uint32_t>(std::strlen(text));
    if (tracing(DEBUG_NXPSerial_SR)) {
        size_t shown = std::min<size_t>(length, kMaxTracedCommand);
        debugPrint(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", hexBytes(text, length).c_str(),
                   printable(text, shown, false).c_str());
    }
    vErr result = writeText(text, length);
    if (result != vErrNone) {
        debugPrint(DEBUG_NXPSerial, "Error Write Serial [%s]\n", vError_GetErrorText(result));
        return result;
    }
    if (echo_ && length > 0) {
        // The echo's final line feed stays unread; GetLine skips it.
        uint32_t matched = 0;
        GetEcho(text, length - 1, matched);
        if (matched + 1 != length) {
            debugPrint(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n",
                       static_cast<int>(matched), static_cast<int>(length));
        }
    }
    return result;
}

// A byte that differs from the next expected one is dropped and matching goes on with the same
// expected byte; only silent slices count toward kEchoTries. The result is that of the last read
// tried, and matched tells how many bytes were confirmed.
vErr NXPSerialISP::GetEcho(const char *text, uint32_t count, uint32_t &matched) {
    if (tracing(DEBUG_NXPSerial_E)) {
        debugPrint(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n",
                   hexBytes(text, std::strlen(text)).c_str(), static_cast<int>(count));
        debugPrint(DEBUG_NXPSerial_E, "recv Echo:[");
    }
    matched = 0;
    vErr result = vErrNone;
    for (uint32_t polls = 0; matched < count && polls < kEchoTries;) {
        uint8_t byte = 0;
        if (!readByte(byte, result)) {
            debugPrint(DEBUG_NXPSerial_E, ".");
            polls += silentSlice() ? 1 : 0;
        } else if (byte == static_cast<uint8_t>(text[matched])) {
            debugPrint(DEBUG_NXPSerial_E, " %02X", byte);
            ++matched;
        } else {
            debugPrint(DEBUG_NXPSerial_E, " %02X!=%02X", byte, static_cast<uint8_t>(text[matched]));
        }
    }
    debugPrint(DEBUG_NXPSerial_E, "]\n");
    return result;
}

vErr NXPSerialISP::GetLine(char *buffer, uint32_t capacity, uint32_t &count, uint32_t idleTries) {
    count = 0;
    if (capacity == 0) {
        return vErrParam; // not even the terminator fits
    }
    LineEnd end;
    vErr result = vErrNone;
    // Stops at a complete CR LF, at capacity - 1 bytes kept (63 for kLineCapacity), or when
    // idleTries runs out. The buffer is always terminated.
    while (count + 1 < capacity && !end.complete() && idleTries > 0) {
        uint8_t byte = 0;
        if (!readByte(byte, result)) {
            debugPrint(DEBUG_NXPSerial_E, ".");
            idleTries -= silentSlice() ? 1 : 0;
        } else if (byte == '\n' && count == 0) {
            debugPrint(DEBUG_NXPSerial_E, ",");
            --idleTries;
        } else {
            buffer[count++] = static_cast<char>(byte);
            end.see(byte);
        }
    }
    buffer[count] = '\0';
    if (tracing(DEBUG_NXPSerial_SR)) {
        debugPrint(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n",
                   hexBytes(buffer, count).c_str(), printable(buffer, count, false).c_str(),
                   static_cast<int>(count), end.complete() ? "term" : "non-term",
                   vError_GetErrorText(result));
    }
    // vErrNone when the last read succeeded; when the line ended on silence, the failed read's
    // error, which callers such as ReadSerialNumber rely on.
    return result;
}

// expected only makes mismatched bytes visible in the trace and caps the length read; a wrong
// reply still returns vErrNone when its bytes arrived.
vErr NXPSerialISP::Response(char *buffer, uint32_t capacity, uint32_t &count, const char *expected,
                            uint32_t length) {
    count = 0;
    if (capacity == 0) {
        return vErrParam; // not even the terminator fits
    }
    // Example: a 14-byte reply at 115200 baud waits 16 * 9000 / 115200 = 1 ms plus 21, so 22 ms;
    // at 9600 baud, 15 + 21 = 36 ms.
    uint32_t waitMs = (length + 2) * kResponseBitTime / baudRate_ + kResponseTurnaroundMs;
    debugPrint(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
               static_cast<int>(length), static_cast<int>(baudRate_), static_cast<int>(waitMs));
    awaitByte(waitMs);
    uint32_t limit = capacity - 1;
    if (expected != nullptr) {
        // At most length bytes, the buffer less its terminator, or the expected text's length,
        // whichever is least.
        limit = std::min({length, limit, static_cast<uint32_t>(std::strlen(expected))});
    }
    LineEnd end;
    vErr result = vErrNone;
    // A reply late by a USB adapter's latency or a busy host is still a reply: the reading
    // ends on silence only after the same idle time a command's status line gets.
    uint32_t idleTries = kCommandTries;
    while (count < limit && !end.complete() && idleTries > 0) {
        uint8_t byte = 0;
        if (!readByte(byte, result)) {
            debugPrint(DEBUG_NXPSerial_E, ".");
            idleTries -= silentSlice() ? 1 : 0;
            continue;
        }
        // Leading line ends are dropped without costing an idle try, so an echo's line feed or an
        // earlier reply's CR LF does not end this reply at once.
        if (count == 0 && (byte == '\n' || byte == '\r')) {
            debugPrint(DEBUG_NXPSerial_E, byte == '\n' ? "Response ignoring leading \\n\n"
                                                       : "Response ignoring leading \\r\n");
            continue;
        }
        // Zero bytes are dropped while fewer than three bytes are kept, so they never take one of
        // the first places of the reply.
        if (count < 3 && byte == 0) {
            debugPrint(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        if (expected != nullptr && byte != static_cast<uint8_t>(expected[count])) {
            auto shown = [](uint8_t c) { return std::isprint(c) ? c : ' '; };
            auto wanted = static_cast<uint8_t>(expected[count]);
            debugPrint(DEBUG_NXPSerial_E,
                       "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c "
                       "!= %c [%02X]]\n",
                       static_cast<int>(count), byte, shown(byte), shown(wanted), wanted);
        }
        buffer[count++] = static_cast<char>(byte);
        end.see(byte);
    }
    buffer[count] = '\0';
    if (tracing(DEBUG_NXPSerial_SR)) {
        debugPrint(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", hexBytes(buffer, count).c_str(),
                   printable(buffer, count, true).c_str());
    }
    return result;
}

// Sends "?", expects "Synchronized", echoes it back, waits for OK, then sends the crystal
// frequency in kHz and waits for OK again. Only read errors fail the exchange; wrong text is
// traced. resumed_ is set when the chip turns out to be synchronised already.
vErr NXPSerialISP::Synchronize() {
    char reply[kLineCapacity] = {};
    uint32_t count = 0;
    resumed_ = false;
    SendRaw("?", false);
    vErr result = Response(reply, sizeof reply, count, kSynchronized, kSynchronizedLength);
    if (result != vErrNone) {
        debugPrint(DEBUG_NXPSerial,
                   "Did not receive correct response to opening sync command: [%s]. Response: "
                   "[%s]\n",
                   kSynchronized, reply);
        // Auto-baud happens once after a reset: a chip that an earlier run synchronised (and
        // nobody reset) took the "?" as the start of a command, echoing it if its echo is on.
        if (recognizeCommandMode()) {
            debugPrint(DEBUG_NXPSerial, "The chip is already synchronised: going on with it\n");
            resumed_ = true;
            return vErrNone;
        }
        lastFailure_ = "no answer to the synchronisation";
        return result;
    }
    if (std::strncmp(reply, kSynchronized, kSynchronizedLength) != 0) {
        debugPrint(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", kSynchronized);
    }
    SendRaw(kSynchronized, false);
    // The chip repeats the line just sent before answering OK; one less than the length leaves its
    // line feed, which the next Response skips as leading.
    Response(reply, sizeof reply, count, kSynchronized, kSynchronizedLength - 1);
    std::memset(reply, 0, sizeof reply);
    Response(reply, sizeof reply, count, kOk, 4);
    if (std::strncmp(reply, kOk, 2) != 0) {
        debugPrint(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, kOk);
    }
    char crystal[16];
    std::snprintf(crystal, sizeof crystal, "%u\r\n", kCrystalKHz);
    SendRaw(crystal, false);
    Response(reply, sizeof reply, count, crystal, static_cast<uint32_t>(std::strlen(crystal)) - 1);
    // The result of this last read is the result of the whole exchange.
    return Response(reply, sizeof reply, count, kOk, 4);
}

// Reads up to kProbeLines lines for one made only of digits followed by exactly CR LF; an empty
// line ends the search at once. echoed is true when the status came on a later line than the
// first, since an echo came before it.
bool NXPSerialISP::awaitStatusLine(std::string &status, bool &echoed) {
    char line[kLineCapacity];
    uint32_t count = 0;
    echoed = false;
    for (int lines = 0; lines < kProbeLines; ++lines, echoed = true) {
        GetLine(line, sizeof line, count, kCommandTries);
        if (count == 0) {
            return false;
        }
        size_t digits = std::strspn(line, "0123456789");
        // "0\r\n" passes; "0 \r\n", or digits followed by other text, do not.
        if (digits > 0 && std::strcmp(line + digits, "\r\n") == 0) {
            status.assign(line, digits);
            return true;
        }
    }
    return false;
}

// True when the chip answered a bare line end as a chip in command mode does, and its echo is on
// afterwards; false leaves echo_ untouched.
bool NXPSerialISP::recognizeCommandMode() {
    // Ending the line the "?" began makes a chip in command mode answer INVALID_COMMAND; a chip
    // waiting for its auto-baud "?" takes these bytes for noise and says nothing.
    std::string status;
    bool echoed = false;
    SendRaw("\r\n", false);
    if (!awaitStatusLine(status, echoed)) {
        return false;
    }
    debugPrint(DEBUG_NXPSerial, "The chip answered as in command mode: [%s], echo %s\n",
               ispStatusName(status.c_str()), echoed ? "on" : "off");
    // Its echo is as the earlier run left it (the line end came back before the status when it
    // is on); every command here expects it on.
    if (!echoed) {
        SendRaw("A 1\r\n", false);
        // The status of "A 1" must be 0; awaitStatusLine may set echoed again, but echo_ is set
        // below either way.
        if (!awaitStatusLine(status, echoed) || std::strtol(status.c_str(), nullptr, 10) != 0) {
            return false;
        }
    }
    echo_ = true;
    return true;
}

// lastFailure_ becomes the status's name when the line ends in digits, otherwise says whether
// nothing or something else came.
void NXPSerialISP::noteFailure(const char *line, uint32_t count) {
    const char *status = statusText(line, count);
    if (std::isdigit(static_cast<unsigned char>(*status))) {
        lastFailure_ = ispStatusName(status);
    } else {
        lastFailure_ = count == 0 ? "no answer" : "an answer that is no status";
    }
}

// On a failed send lastFailure_ holds the port error's text, so every command path leaves a
// reason.
vErr NXPSerialISP::sendCommandLogged(const char *command) {
    vErr result = SendCommand(command);
    if (result != vErrNone) {
        debugPrint(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command,
                   vError_GetErrorText(result));
        lastFailure_ = vError_GetErrorText(result);
    }
    return result;
}

// Sends the command and reads one status line; any status other than 0, or none, gives vErrParam
// with lastFailure_ set. named only decides whether the status name is traced.
vErr NXPSerialISP::commandWithStatus(const char *command, bool named, uint32_t idleTries) {
    if (vErr result = sendCommandLogged(command); result != vErrNone) {
        return result;
    }
    char line[kLineCapacity];
    uint32_t count = 0;
    GetLine(line, sizeof line, count, idleTries);
    if (!statusIsSuccess(line, count)) {
        noteFailure(line, count);
        if (named) {
            debugPrint(DEBUG_NXPSerial, "Error response ==>[%s]\n",
                       ispStatusName(statusText(line, count)));
        }
        return vErrParam;
    }
    return vErrNone;
}

vErr NXPSerialISP::Unlock() {
    char command[kLineCapacity];
    // named is false: a refusal is not traced by name here, but lastFailure_ still names it.
    std::snprintf(command, sizeof command, "U %u\r\n", kUnlockCode);
    return commandWithStatus(command, false);
}

vErr NXPSerialISP::sectorCommand(char letter, uint32_t firstSector, uint32_t lastSector,
                                 uint32_t idleTries) {
    // A reversed range is refused before anything is sent; equal sectors are a range of one.
    if (lastSector < firstSector) {
        lastFailure_ = "a sector range the boot ROM would refuse";
        return vErrParam;
    }
    char command[kLineCapacity];
    std::snprintf(command, sizeof command, "%c %u %u\r\n", letter, firstSector, lastSector);
    return commandWithStatus(command, true, idleTries);
}

vErr NXPSerialISP::Prepare(uint32_t firstSector, uint32_t lastSector) {
    return sectorCommand('P', firstSector, lastSector, kCommandTries);
}

vErr NXPSerialISP::Erase(uint32_t firstSector, uint32_t lastSector) {
    // Bounded by the part's sector count, so that a silly range cannot wait for hours.
    uint32_t sectors = lastSector >= firstSector ? lastSector - firstSector + 1 : 0;
    return sectorCommand('E', firstSector, lastSector,
                         kCommandTries + kEraseTriesPerSector * std::min(sectors, kLastSector + 1));
}

vErr NXPSerialISP::Copy(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
    bool sizeAccepted = std::find(kCopySizes.begin(), kCopySizes.end(), count) != kCopySizes.end();
    // The flash address must be a multiple of 256 (0x1100 passes, 0x1180 does not) and the length
    // one listed in kCopySizes.
    if ((flashAddress & 0xFF) != 0 || !sizeAccepted) {
        lastFailure_ = "a copy the boot ROM would refuse";
        return vErrParam;
    }
    char command[kLineCapacity];
    std::snprintf(command, sizeof command, "C %u %u %u\r\n", flashAddress, ramAddress, count);
    return commandWithStatus(command, true);
}

vErr NXPSerialISP::Go(uint32_t address) {
    char command[kLineCapacity];
    // The jump goes to the decimal address followed by the mode letter T.
    std::snprintf(command, sizeof command, "G %u T\r\n", address);
    if (vErr result = sendCommandLogged(command); result != vErrNone) {
        return result;
    }
    // The boot ROM answers before it jumps; a refusal (locked, protected) keeps it in the ROM.
    // Silence is taken for a start: user code may own the line at once.
    char line[kLineCapacity];
    uint32_t count = 0;
    GetLine(line, sizeof line, count, kCommandTries);
    if (count > 0 && !statusIsSuccess(line, count)) {
        noteFailure(line, count);
        debugPrint(DEBUG_NXPSerial, "Error response ==>[%s]\n", lastFailure_.c_str());
        return vErrParam;
    }
    return vErrNone;
}

// The command goes out under the old setting, so "A 0" is still read back as an echo and "A 1" is
// not; echo_ changes only when the chip accepted, so a refused change keeps matching the chip.
vErr NXPSerialISP::SetEcho(bool on) {
    debugPrint(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    vErr result = commandWithStatus(on ? "A 1\r\n" : "A 0\r\n", false);
    if (result == vErrNone) {
        echo_ = on;
    }
    return result;
}

// Reads the status line and then four lines, each parsed as one word; serialNumber_ changes only
// when all four reads succeeded, and stays as before otherwise.
vErr NXPSerialISP::ReadSerialNumber() {
    vErr result = sendCommandLogged("N\r\n");
    if (result != vErrNone) {
        return result;
    }
    char line[kLineCapacity];
    uint32_t count = 0;
    // The status is not tested: a chip that refused sends no words, and their reads fail.
    result = GetLine(line, sizeof line, count, kCommandTries);
    std::array<uint32_t, 4> words{};
    for (uint32_t &word : words) {
        if (result != vErrNone) {
            return result;
        }
        // The smaller capacity keeps a word line to 32 bytes; strtoul with base 0 takes decimal
        // text and stops at the CR LF.
        result = GetLine(line, kSerialWordCapacity, count, kCommandTries);
        word = static_cast<uint32_t>(std::strtoul(line, nullptr, 0));
    }
    if (result == vErrNone) {
        serialNumber_ = words;
    }
    return result;
}

// Sends data[from] to data[to - 1] as uuencoded lines of at most kBytesPerLine bytes each, reading
// each line's echo when echo_ is on; the first failed write stops it.
vErr NXPSerialISP::sendDataBlock(const uint8_t *data, uint32_t from, uint32_t to) {
    for (uint32_t sent = from; sent < to;) {
        uint32_t count = std::min(kBytesPerLine, to - sent);
        std::string line = uuEncodeLine(data + sent, count) + "\r\n";
        if (vErr result = SendRaw(line.c_str(), echo_); result != vErrNone) {
            return result;
        }
        sent += count;
    }
    return vErrNone;
}

// OK gives vErrNone with resend false, RESEND gives vErrNone with resend true, and anything else,
// silence included, gives vErrIO with lastFailure_ set. The comparisons include CR LF, because
// GetLine keeps them.
vErr NXPSerialISP::awaitChecksumAnswer(uint32_t sent, uint32_t total, bool &resend) {
    char line[kLineCapacity];
    uint32_t count = 0;
    uint32_t started = vTime_GetMSTicks();
    GetLine(line, sizeof line, count, kChecksumTries);
    debugPrint(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n",
               static_cast<int>(vTime_GetMSTicks() - started + 1));
    resend = std::strcmp(line, kResend) == 0;
    if (std::strcmp(line, kOk) == 0) {
        debugPrint(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                   static_cast<int>(sent), static_cast<int>(total), 100.0 * sent / total);
        return vErrNone;
    }
    if (!resend) {
        debugPrint(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
        lastFailure_ =
            count == 0 ? "no answer to a checksum" : "an unexpected answer to a checksum";
        return vErrIO;
    }
    return vErrNone;
}

vErr NXPSerialISP::Write(uint32_t ramAddress, uint32_t count, const uint8_t *data) {
    // Example: 12 bytes pass, 10 or 0 are refused before anything is sent.
    if (count == 0 || count % 4 != 0) {
        lastFailure_ = "a RAM write that is no whole number of words";
        return vErrParam;
    }
    char command[kLineCapacity];
    std::snprintf(command, sizeof command, "W %u %u\r\n", ramAddress, count);
    if (vErr sent = SendCommand(command); sent != vErrNone) {
        debugPrint(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", command,
                   vError_GetErrorText(sent));
        lastFailure_ = vError_GetErrorText(sent);
        return sent;
    }
    char line[kLineCapacity];
    uint32_t lineCount = 0;
    GetLine(line, sizeof line, lineCount, kCommandTries);
    if (!statusIsSuccess(line, lineCount)) {
        noteFailure(line, lineCount);
        debugPrint(DEBUG_NXPSerial_SR, "Write() Error response ==>[%s]\n",
                   ispStatusName(statusText(line, lineCount)));
        return vErrParam;
    }
    uint32_t confirmed = 0;
    uint32_t allowance = kResendAllowance;
    while (confirmed < count) {
        // Each block holds up to kBytesPerLine * kLinesPerChecksum bytes and is confirmed by its
        // own checksum before the next begins.
        uint32_t blockEnd = std::min(count, confirmed + kBytesPerLine * kLinesPerChecksum);
        if (vErr result = sendDataBlock(data, confirmed, blockEnd); result != vErrNone) {
            lastFailure_ = vError_GetErrorText(result);
            return result;
        }
        // The plain sum of the block's bytes, sent in decimal: bytes 1, 2, 3 give the line
        // "6\r\n".
        uint32_t checksum = byteSum(data, confirmed, blockEnd);
        debugPrint(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", checksum,
                   static_cast<int>(checksum));
        char checksumLine[kLineCapacity];
        std::snprintf(checksumLine, sizeof checksumLine, "%u\r\n", checksum);
        if (vErr result = SendRaw(checksumLine, echo_); result != vErrNone) {
            lastFailure_ = vError_GetErrorText(result);
            return result;
        }
        bool resend = false;
        if (vErr result = awaitChecksumAnswer(blockEnd, count, resend); result != vErrNone) {
            return result;
        }
        // A RESEND sends the same block again; allowance is shared by the whole write and not
        // restored by success, so with kResendAllowance 3 the second resend is still made and the
        // third fails.
        if (!resend) {
            confirmed = blockEnd;
        } else if (--allowance == 0) {
            debugPrint(DEBUG_NXPSerial, "Write() exceeded retries\n");
            lastFailure_ = "the chip asked for the data again too often";
            return vErrTimeout;
        }
    }
    return vErrNone;
}

// Opens the port, synchronises and reads the four serial words into words; words is left as it was
// on any failure. The port closes when isp goes out of scope.
bool syncAndReadSerial(const std::string &portName, uint32_t baudRate,
                       std::array<uint32_t, 4> &words) {
    NXPSerialISP isp;
    if (vErr result = isp.openPort(portName.c_str(), baudRate); result != vErrNone) {
        debugPrint(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", result);
        return false;
    }
    debugPrint(DEBUG_APP, "\n\tSync to Device:\n");
    if (vErr result = isp.Synchronize(); result != vErrNone) {
        debugPrint(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                   result);
        return false;
    }
    debugPrint(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.ReadSerialNumber() != vErrNone) {
        debugPrint(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    words = isp.serialNumber();
    return true;
}

namespace {

// The images the flash flow writes: the firmware objects before the first 4-byte one.
std::vector<BirdObject> imagesToWrite(const BirdFile &bird) {
    // Example: payloads of 100, 200, 4 and 50 bytes keep the first two; only the first 4-byte
    // payload marks the end, whatever follows it.
    std::vector<BirdObject> images = bird.getObjects(BIRD_OBJ_FIRMWARE);
    auto marker = std::find_if(images.begin(), images.end(), [](const BirdObject &object) {
        return object.length - 4 == kEndMarkerSize;
    });
    images.erase(marker, images.end());
    return images;
}

// The format attribute checks each call's arguments against its printf format.
std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Text longer than 255 characters is cut short.
std::string formatted(const char *format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// Where the copies of an image end: its last chunk is copied rounded up to a length the boot
// ROM accepts.
uint64_t copiesEnd(const BirdObject &object) {
    // Example: a payload of 2 * kChunkSize + 10 bytes gives lastChunk 2 * kChunkSize and an end of
    // address + 2 * kChunkSize + copyLengthFor(10); a payload of exactly kChunkSize gives
    // lastChunk 0, thanks to the size - 1. The sum is 64-bit so it cannot wrap past the 32-bit
    // space.
    uint32_t size = object.length - 4;
    uint32_t lastChunk = (size - 1) / kChunkSize * kChunkSize;
    return uint64_t{object.address} + lastChunk + copyLengthFor(size - lastChunk);
}

} // namespace

// An empty string means the plan is sound; otherwise the first problem found, worded to follow
// "Cannot recover from the file:". Images are checked in order, each against all before it.
std::string flashPlanProblem(const BirdFile &bird) {
    std::vector<BirdObject> all = bird.getObjects(BIRD_OBJ_FIRMWARE);
    std::vector<BirdObject> images = imagesToWrite(bird);
    if (all.empty()) {
        return "it holds no firmware image";
    }
    if (images.empty()) {
        return "its first firmware image is the 4-byte end marker, so it has nothing to write";
    }
    for (size_t i = 0; i < images.size(); ++i) {
        const BirdObject &object = images[i];
        uint32_t size = object.length - 4;
        int number = static_cast<int>(i + 1);
        // Tested before copiesEnd, whose size - 1 would wrap for an empty image.
        if (size == 0) {
            return formatted("firmware image %d holds no bytes", number);
        }
        if ((object.address & 0xFF) != 0) {
            return formatted("firmware image %d at 0x%08X is not on a 256-byte boundary", number,
                             object.address);
        }
        // Compared with the padded end of the last copy, since the copy writes that far.
        if (copiesEnd(object) > kFlashEnd) {
            return formatted("firmware image %d (%u bytes at 0x%08X) reaches past the end of the "
                             "flash at 0x%08X",
                             number, size, object.address, kFlashEnd);
        }
        for (size_t j = 0; j < i; ++j) {
            // Flash bits are only ever cleared: a second write over the same bytes spoils both.
            uint64_t start = images[j].address;
            uint64_t end = start + images[j].length - 4;
            // Half-open ranges: an image over 0x1000 to 0x10FF and one starting at 0x1100 do not
            // overlap.
            if (object.address < end && start < uint64_t{object.address} + size) {
                return formatted("firmware images %d and %d overlap", static_cast<int>(j + 1),
                                 number);
            }
        }
    }
    return "";
}

namespace {

// One chunk of at most 4096 bytes through the RAM buffer into flash. The buffer is filled with
// erased-flash bytes up to the copy length, so the copy leaves the flash beyond the chunk as it
// was (programming 0xFF changes no bit) and the chunk need not be a multiple of 4. On failure,
// failure says which step failed and why.
bool flashChunk(NXPSerialISP &isp, uint32_t flashAddress, const uint8_t *bytes, uint32_t count,
                std::string &failure) {
    // Example: a 10-byte last chunk becomes the smallest accepted copy length, its other bytes
    // 0xFF.
    uint32_t copyLength = copyLengthFor(count);
    std::vector<uint8_t> buffer(copyLength, 0xFF);
    std::copy(bytes, bytes + count, buffer.begin());
    debugPrint(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
               static_cast<int>(count), flashAddress);
    debugPrint(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copyLength),
               kRamBuffer);
    if (isp.Write(kRamBuffer, copyLength, buffer.data()) != vErrNone) {
        debugPrint(DEBUG_Updater, "\t Write to RAM failed\n");
        failure = "the write to the chip's RAM failed: " + isp.lastFailure();
        return false;
    }
    // Every sector the copy touches is prepared, the padding's included.
    uint32_t first = lpcSectorOf(flashAddress);
    // Computed from the padded length, as the copy covers it all; the plan check keeps this below
    // kFlashEnd.
    uint32_t last = lpcSectorOf(flashAddress + copyLength - 1);
    debugPrint(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
               static_cast<int>(last));
    if (isp.Prepare(first, last) != vErrNone) {
        debugPrint(DEBUG_Updater, "\t Prepare failed\n");
        failure = formatted("preparing sectors %u to %u failed: ", first, last) + isp.lastFailure();
        return false;
    }
    debugPrint(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copyLength),
               kRamBuffer, flashAddress);
    if (isp.Copy(flashAddress, kRamBuffer, copyLength) != vErrNone) {
        debugPrint(DEBUG_Updater, "\t Transfer to flash failed\n");
        failure = "the copy to flash failed: " + isp.lastFailure();
        return false;
    }
    return true;
}

// Writes the object's data after its first four bytes in chunks of kChunkSize, each to its address
// plus offset; the first failure stops it, with the chunk's flash address put before the reason.
bool flashImage(NXPSerialISP &isp, UpdaterDisplayInterface *display, const BirdObject &object,
                uint32_t size, std::string &failure) {
    const uint8_t *image = object.data + 4;
    for (uint32_t offset = 0; offset < size;) {
        uint32_t count = std::min(kChunkSize, size - offset);
        if (!flashChunk(isp, object.address + offset, image + offset, count, failure)) {
            failure = formatted("Could not write 0x%08X: ", object.address + offset) + failure;
            return false;
        }
        offset += count;
        // The fraction of this image written, from just above 0 to 1.
        display->showProgress(static_cast<double>(offset) / size, nullptr);
    }
    return true;
}

// Unlocked, and the whole flash prepared and erased; each failure shown to the user.
bool eraseWholeFlash(NXPSerialISP &isp, UpdaterDisplayInterface *display) {
    debugPrint(DEBUG_Updater, "\n\tUnlock Memory:\n");
    // Unlock, Prepare and Erase run in this order, each only after the one before succeeded; only
    // a failed Erase may have changed the flash.
    if (isp.Unlock() != vErrNone) {
        debugPrint(DEBUG_Network, "Could not unlock\n");
        displayMessage(display, 1, "Could not unlock the chip: %s; its flash was not changed",
                       isp.lastFailure().c_str());
        return false;
    }
    debugPrint(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (isp.Prepare(0, kLastSector) != vErrNone) {
        debugPrint(DEBUG_Network, "Could not prepare\n");
        displayMessage(display, 1,
                       "Could not prepare the chip's flash for erasing: %s; its flash was not "
                       "changed",
                       isp.lastFailure().c_str());
        return false;
    }
    debugPrint(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (isp.Erase(0, kLastSector) != vErrNone) {
        debugPrint(DEBUG_Network, "Could not erase\n");
        displayMessage(display, 1,
                       "Could not erase the chip's flash: %s; it may be partly erased, run the "
                       "recovery again",
                       isp.lastFailure().c_str());
        return false;
    }
    return true;
}

} // namespace

// Checks the plan, opens the port, synchronises, erases the whole flash, writes every image, turns
// echo back on and starts the chip at address 0. Each failure is shown on the display and returns
// false; true only when the chip accepted the start or said nothing.
bool ispFlashFirmware(UpdaterDisplayInterface *display, const BirdFile &bird,
                      const std::string &portName, uint32_t baudRate) {
    // Nothing is erased that cannot be written: the whole plan is checked before the port is
    // even opened.
    if (std::string problem = flashPlanProblem(bird); !problem.empty()) {
        displayMessage(display, 1, "Cannot recover from %s: %s; the chip was not changed",
                       bird.getFilename().c_str(), problem.c_str());
        return false;
    }
    NXPSerialISP isp;
    if (isp.openPort(portName.c_str(), baudRate) != vErrNone) {
        debugPrint(DEBUG_Network, "Could not connect to %s\n", portName.c_str());
        displayMessage(display, 1, "Could not open serial port %s", portName.c_str());
        return false;
    }
    // The chip is still synchronised from the identification at this same rate, unless
    // something reset it since: either way it must answer before anything is changed.
    if (isp.Synchronize() != vErrNone) {
        debugPrint(DEBUG_Network, "Could not synchronise\n");
        displayMessage(display, 1, "Could not synchronise with the chip on %s at %u baud: %s",
                       portName.c_str(), isp.baudRate(), isp.lastFailure().c_str());
        return false;
    }
    if (!eraseWholeFlash(isp, display)) {
        return false;
    }
    isp.SetEcho(false); // the data goes faster without; a chip that keeps echoing still works
    debugPrint(DEBUG_Updater, "Updating device firmware: \n");
    debugPrint(DEBUG_Updater, "Transferring firmware to device from [%s]\n",
               bird.getFilename().c_str());
    // Counts every firmware object but one, taken to be the end marker, for the progress text.
    int blocks = static_cast<int>(bird.getObjects(BIRD_OBJ_FIRMWARE).size()) - 1;
    std::vector<BirdObject> images = imagesToWrite(bird);
    uint32_t total = 0;
    for (size_t i = 0; i < images.size(); ++i) {
        const BirdObject &object = images[i];
        uint32_t size = object.length - 4;
        displayMessage(display, 0, "Transferring firmware block %d of %d, %d bytes",
                       static_cast<int>(i + 1), blocks, static_cast<int>(size));
        // Progress lines for one image are drawn between clearLine(true) and clearLine(false),
        // which runs whether or not the writing succeeded.
        display->clearLine(true);
        debugPrint(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                   static_cast<int>(size), object.address);
        std::string failure;
        bool written = flashImage(isp, display, object, size, failure);
        display->clearLine(false);
        if (!written) {
            displayMessage(display, 1, "%s", failure.c_str());
            displayMessage(display, 1,
                           "The chip's flash was erased and is only partly written: run the "
                           "recovery again");
            return false;
        }
        total += size;
    }
    displayMessage(display, 0, "Transferred %d blocks, %d total bytes", blocks,
                   static_cast<int>(total));
    // Echo goes back on before Go, while the ROM still answers commands; a refusal leaves the chip
    // unstarted.
    if (isp.SetEcho(true) != vErrNone) {
        displayMessage(display, 1,
                       "Flash complete, but the chip was not started: it did not switch its echo "
                       "back on (%s)",
                       isp.lastFailure().c_str());
        return false;
    }
    displayMessage(display, 0, "Rebooting Device");
    if (isp.Go(0) != vErrNone) {
        displayMessage(display, 1, "Flash complete, but the chip was not started: %s",
                       isp.lastFailure().c_str());
        return false;
    }
    return true;
}
