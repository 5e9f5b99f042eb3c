// What an i.MX boot ROM answers over its serial download protocol, as the protocol takes it:
// status replies over HID (report 3, then report 4) and over serial (bare bytes), answers during
// and after a file's data, and reports of other ids and lengths. A transport the input scripts
// stands in for the device: each read hands over the input's next reply, HID reports pass
// through the HID loader's own report handling, and the real loaders parse the status words.
#include "FuzzInput.h"

#include "recovery/HID_SDPLoader.h"
#include "recovery/SdpProtocol.h"
#include "recovery/Serial_SDPLoader.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

namespace {

// Two full data chunks plus a partial third, so written files can cross chunk boundaries and end
// mid-chunk.
constexpr size_t kLargestFile = 2 * sdp::kDataChunk + 100;
// Four past the largest valid status index, so parseReply also asks for indices the parser must
// refuse.
constexpr size_t kLargestIndex = sdp::kMaxStatusIndex + 4;
// Each write consumes one input byte. This value makes that write fail with -1, as a transport
// failure would.
constexpr uint8_t kRefusedWrite = 0xFF;

// Stands in for the boot ROM. It records every report written, feeds reads from the input, and
// parses status words with the real HID or serial loader chosen at construction.
class ScriptedRom final : public SDPLoader_Interface {
  public:
    ScriptedRom(FuzzInput &input, bool hid) : input_(input), hid_(hid) {}

    const std::vector<std::vector<uint8_t>> &writes() const { return writes_; }
    const std::vector<uint8_t> &lastReply() const { return lastReply_; }

    bool open() override { return true; }

    // The report is recorded before the refusal is decided, so failed writes still count in
    // countCommands.
    long write(const std::vector<uint8_t> &report) override {
        writes_.push_back(report);
        return input_.byte() == kRefusedWrite ? -1 : static_cast<long>(report.size());
    }

    // Up to three reports (HID) or pieces (serial) of the input.
    long read(std::vector<uint8_t> &buffer, uint32_t) override {
        // The caller's buffer is appended to. The return value counts only the new bytes, while
        // lastReply_ keeps the whole buffer.
        size_t before = buffer.size();
        // Zero to three parts; zero models a read that yields nothing.
        for (int parts = input_.byte() % 4; parts > 0; --parts) {
            if (hid_) {
                // The report is zeroed to full capacity and its first byte is the report id. Its
                // received length runs from 1 to kHidReportCapacity. If the input runs short, the
                // unfilled bytes stay zero.
                std::array<uint8_t, sdp::kHidReportCapacity> report{};
                report[0] = input_.byte();
                uint32_t received = 1 + input_.byte() % sdp::kHidReportCapacity;
                std::string_view bytes = input_.bytes(received - 1);
                std::copy(bytes.begin(), bytes.end(), report.begin() + 1);
                // The received count is passed on, so the HID loader itself decides how much of
                // the report joins the buffer.
                HID_SDPLoader::appendReport(buffer, report, received);
            } else {
                // Serial pieces are bare bytes, with a length byte of 0 to 255.
                std::string_view bytes = input_.bytes(input_.byte());
                buffer.insert(buffer.end(), bytes.begin(), bytes.end());
            }
        }
        lastReply_ = buffer;
        return static_cast<long>(buffer.size() - before);
    }

    // A parse counts as valid only if its shape matches the transport. HID needs the exact reply
    // size with report 3 at the start and report 4 after the status report. Serial needs four
    // bytes at the status offset.
    bool parseStatus(const std::vector<uint8_t> &reply, size_t index, uint32_t &word) override {
        // A copy of exactly the reply's size, so that a read past it is caught.
        std::vector<uint8_t> exact(reply.begin(), reply.end());
        bool parsed = hid_ ? hidParser_.parseStatus(exact, index, word)
                           : serialParser_.parseStatus(exact, index, word);
        if (parsed && hid_) {
            fuzzExpect(exact.size() == sdp::kHidReplySize && exact[0] == sdp::kHidStatusReportId &&
                           exact[sdp::kHidStatusReportCount] == sdp::kHidReplyReportId,
                       "a HID status word comes from report 3 followed by report 4");
        }
        if (parsed && !hid_) {
            fuzzExpect(exact.size() >= sdp::kSerialStatusOffset + 4,
                       "a serial status word lies within the reply");
        }
        return parsed;
    }

  private:
    FuzzInput &input_;
    bool hid_;
    HID_SDPLoader hidParser_{sdp::kVendorId, sdp::kProductId};
    Serial_SDPLoader serialParser_{""};
    std::vector<std::vector<uint8_t>> writes_;
    std::vector<uint8_t> lastReply_;
};

// Counts the reports written since `from` that have a command report's full size and whose first
// three bytes match a command of this type built with zero address and count. Only the head is
// compared, so any address or count matches.
size_t countCommands(const ScriptedRom &rom, uint16_t type, size_t from) {
    const std::vector<uint8_t> head = sdp::buildCommand(type, 0, 0);
    return static_cast<size_t>(
        std::count_if(rom.writes().begin() + static_cast<long>(from), rom.writes().end(),
                      [&head](const std::vector<uint8_t> &report) {
                          return report.size() == sdp::kCommandReportSize &&
                                 std::equal(head.begin(), head.begin() + 3, report.begin());
                      }));
}

void writeFile(SdpProtocol &protocol, const ScriptedRom &rom, FuzzInput &input) {
    static const std::vector<uint8_t> file = fuzzFiller(kLargestFile);
    // Two input bytes form a 16-bit value reduced modulo kLargestFile + 1, so any size from zero
    // to kLargestFile can occur.
    size_t size = (size_t{input.byte()} << 8 | input.byte()) % (kLargestFile + 1);
    uint32_t address = input.word();
    // The file is a prefix of a fixed filler, so the data that was sent can be compared with it.
    std::vector<uint8_t> bytes(file.begin(), file.begin() + static_cast<long>(size));
    // Writes from earlier steps are excluded from the checks below.
    size_t from = rom.writes().size();
    int result = protocol.writeFile(bytes, address);
    fuzzExpect(result == sdp::kWriteOk || result == sdp::kNoStatusBefore ||
                   result == sdp::kAnsweredDuringData || result == sdp::kBadCompletion ||
                   result == sdp::kTransportFailed,
               "a file write ends in one of its results");
    fuzzExpect(countCommands(rom, sdp::kErrorStatus, from) <= size_t{sdp::kStatusAttempts},
               "the status is asked for a bounded number of times");
    // Only a write reported as successful is checked in detail.
    if (result != sdp::kWriteOk) {
        return;
    }
    // The announcement must carry this exact address and size. Every report written after it is
    // treated as file data.
    auto command =
        std::find(rom.writes().begin() + static_cast<long>(from), rom.writes().end(),
                  sdp::buildCommand(sdp::kWriteFile, address, static_cast<uint32_t>(size)));
    fuzzExpect(command != rom.writes().end(), "a written file was announced with its size");
    std::vector<uint8_t> sent;
    // Each report after the announcement must be a data report holding at most one chunk. On
    // success, therefore, no other report may follow the data.
    for (auto report = command + 1; report != rom.writes().end(); ++report) {
        fuzzExpect(!report->empty() && report->front() == sdp::kDataReportId &&
                       report->size() <= sdp::kDataChunk + 1,
                   "file data goes in data reports the ROM takes");
        sent.insert(sent.end(), report->begin() + 1, report->end());
    }
    fuzzExpect(sent == bytes, "a file reported complete went whole and in order");
    // The four-byte completion pattern must appear somewhere in the last reply read.
    const std::array<uint8_t, 4> complete = {0x88, 0x88, 0x88, 0x88};
    fuzzExpect(std::search(rom.lastReply().begin(), rom.lastReply().end(), complete.begin(),
                           complete.end()) != rom.lastReply().end(),
               "a file is complete only when the ROM said so");
}

// Parses a freshly read reply outside any protocol step. Success is allowed only for indices up to
// kMaxStatusIndex.
void parseReply(ScriptedRom &rom, FuzzInput &input) {
    size_t index = input.byte() % (kLargestIndex + 1);
    std::vector<uint8_t> reply;
    // The reply starts empty, so it holds exactly what this one read produced.
    rom.read(reply, sdp::kReplyWaitMs);
    uint32_t word = 0;
    if (rom.parseStatus(reply, index, word)) {
        fuzzExpect(index <= sdp::kMaxStatusIndex, "a status index stays within the reply's words");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    // The low bit of the first byte picks HID or serial.
    auto owned = std::make_unique<ScriptedRom>(input, (input.byte() & 1) != 0);
    // The reference is taken before ownership moves to the protocol, which then keeps the ROM
    // alive for the loop.
    ScriptedRom &rom = *owned;
    SdpProtocol protocol;
    protocol.setLoader(std::move(owned));
    for (int steps = 0; steps < 4 && !input.empty(); ++steps) {
        switch (input.byte() % 4) {
        case 0: {
            size_t from = rom.writes().size();
            (void)protocol.readStatus();
            fuzzExpect(countCommands(rom, sdp::kErrorStatus, from) <= size_t{sdp::kStatusAttempts},
                       "the status is asked for a bounded number of times");
            break;
        }
        case 1:
            writeFile(protocol, rom, input);
            break;
        case 2:
            // The jump's outcome is not checked; the step only has to complete.
            protocol.jumpAddress(input.word());
            break;
        default:
            parseReply(rom, input);
            break;
        }
    }
    return 0;
}
