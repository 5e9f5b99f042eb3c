// What an LPC boot ROM sends back, as the serial ISP client reads it: synchronisation, status
// lines with and without echo, serial-number words, checksum answers and the line reads
// themselves. The client talks to a chip the input scripts: each write makes the input's next
// reply readable, optionally after the echo of what was written. A chip with nothing more to say
// is silent at once, so every idle poll passes without waiting.
#include "FuzzInput.h"

#include "recovery/NXPSerialISP.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

// Layout of a reply's head byte: the top bit asks for the written bytes to be echoed first, and
// the low seven bits give the reply length. 0x83 echoes, then sends 3 bytes.
constexpr uint8_t kEchoFlag = 0x80;
constexpr uint8_t kLengthMask = 0x7F;
// Buffers for line and response reads range from 0 to this size, so a zero-size buffer is tried
// too.
constexpr uint32_t kLargestCapacity = 64;
// Two checksum blocks and a part: room for an answered, a resent and a last block.
constexpr uint32_t kLargestWrite = 2 * NXPIsp::kBytesPerLine * NXPIsp::kLinesPerChecksum + 100;

// Plays the boot ROM behind a vStream's read, write and wait callbacks. Each write queues a reply
// in pending_, and reads hand those bytes out in order and record them in sent_.
class ScriptedChip {
  public:
    explicit ScriptedChip(FuzzInput &input) : input_(input) {}

    // The next reply of the input: a head byte (the echo flag and a length), then its bytes.
    void answer(const uint8_t *written, uint32_t length) {
        // A zero head, which an exhausted input gives, means no echo and an empty reply, so the
        // chip goes silent.
        uint8_t head = input_.byte();
        if ((head & kEchoFlag) != 0) {
            pending_.insert(pending_.end(), written, written + length);
        }
        // bytes() returns fewer than asked at the end of the input, so the reply is cut short
        // there.
        std::string_view reply = input_.bytes(head & kLengthMask);
        pending_.insert(pending_.end(), reply.begin(), reply.end());
    }

    uint32_t writes() const { return writes_; }
    // Whether the chip sent a 0 since the mark was taken: no command succeeds without one.
    size_t mark() const { return sent_.size(); }
    // Searches only the bytes the client has read since the mark, for the character '0' rather
    // than a zero byte.
    bool sentZeroSince(size_t mark) const {
        return std::find(sent_.begin() + static_cast<long>(mark), sent_.end(), '0') != sent_.end();
    }

    static vErr get(uint8_t *byte, void *ref) {
        auto *chip = static_cast<ScriptedChip *>(ref);
        // Once every queued byte is read the chip answers vErrNotReady at once rather than
        // blocking.
        if (chip->taken_ == chip->pending_.size()) {
            return vErrNotReady;
        }
        *byte = chip->pending_[chip->taken_++];
        chip->sent_.push_back(*byte);
        return vErrNone;
    }

    // Every write, of any length, takes one reply from the input.
    static vErr write(const uint8_t *buffer, uint32_t length, void *ref) {
        auto *chip = static_cast<ScriptedChip *>(ref);
        ++chip->writes_;
        chip->answer(buffer, length);
        return vErrNone;
    }

    // Never sleeps: it reports a timeout as soon as nothing is queued.
    static vErr wait(uint32_t, void *ref) {
        auto *chip = static_cast<ScriptedChip *>(ref);
        return chip->taken_ < chip->pending_.size() ? vErrNone : vErrTimeout;
    }

  private:
    FuzzInput &input_;
    std::vector<uint8_t> pending_;
    // Read position in pending_. pending_ only grows, so the index stays valid.
    size_t taken_ = 0;
    std::vector<uint8_t> sent_;
    uint32_t writes_ = 0;
};

// A command the client refuses before the chip hears of it.
void expectRefused(vErr result, const ScriptedChip &chip, uint32_t writesBefore) {
    // vErrParam with an unchanged write count shows the client checked its arguments before
    // sending.
    fuzzExpect(result == vErrParam, "a command the chip cannot take is refused");
    fuzzExpect(chip.writes() == writesBefore, "a refused command sends nothing");
}

void readLine(NXPSerialISP &isp, ScriptedChip &chip, FuzzInput &input) {
    // The capacity ranges over 0..64 and the try count over 0..255.
    uint32_t capacity = input.byte() % (kLargestCapacity + 1);
    uint32_t tries = input.byte();
    // Queues a reply with no echo, as if the chip spoke unprompted, before the read.
    chip.answer(nullptr, 0);
    std::vector<char> line(capacity);
    uint32_t count = 0;
    isp.GetLine(line.data(), capacity, count, tries);
    // A nonzero buffer must hold the line and its terminator, so count stays below capacity.
    if (capacity > 0) {
        fuzzExpect(count < capacity && line[count] == '\0', "a line ends inside its buffer");
    } else {
        fuzzExpect(count == 0, "no line goes into no room");
    }
}

void readResponse(NXPSerialISP &isp, ScriptedChip &chip, FuzzInput &input) {
    uint32_t capacity = input.byte() % (kLargestCapacity + 1);
    uint32_t length = input.byte();
    std::string expected(input.piece());
    // An empty expected piece asks Response to accept anything, by passing null.
    bool anything = expected.empty();
    chip.answer(nullptr, 0);
    std::vector<char> reply(capacity);
    uint32_t count = 0;
    isp.Response(reply.data(), capacity, count, anything ? nullptr : expected.c_str(), length);
    if (capacity > 0) {
        fuzzExpect(count < capacity && reply[count] == '\0', "a response ends inside its buffer");
        fuzzExpect(anything || count <= std::min<size_t>(length, expected.size()),
                   "a response is no longer than the reply it expects");
    } else {
        fuzzExpect(count == 0, "no response goes into no room");
    }
}

void readEcho(NXPSerialISP &isp, ScriptedChip &chip, FuzzInput &input) {
    std::string text(input.piece());
    // The count ranges over 0..text size, so GetEcho is never asked to match past the text.
    auto count = static_cast<uint32_t>(input.byte() % (text.size() + 1));
    chip.answer(nullptr, 0);
    uint32_t matched = 0;
    isp.GetEcho(text.c_str(), count, matched);
    fuzzExpect(matched <= count, "an echo matches no more than was sent");
}

// A command answered by a status line: it succeeds only on a 0 from the chip.
void statusCommand(NXPSerialISP &isp, ScriptedChip &chip, FuzzInput &input, uint8_t operation) {
    // Sector numbers go up to kLastSector + 2, so ranges reaching past the last sector are tried
    // too.
    uint32_t first = input.byte() % (NXPIsp::kLastSector + 3);
    uint32_t last = input.byte() % (NXPIsp::kLastSector + 3);
    uint32_t writesBefore = chip.writes();
    size_t mark = chip.mark();
    bool refusable = false;
    vErr result = vErrNone;
    switch (operation) {
    case 0:
        result = isp.Unlock();
        break;
    case 1:
        result = isp.Prepare(first, last);
        // Only a reversed range must be refused, and other ranges may still fail at the chip.
        refusable = last < first;
        break;
    case 2:
        result = isp.Erase(first, last);
        refusable = last < first;
        break;
    default: {
        uint8_t shape = input.byte();
        // The flash address lies below kFlashEnd. Shape bit 0 keeps its low bits, otherwise it is
        // rounded down to 256 bytes. Shape bit 1 draws any count, otherwise one of kCopySizes.
        uint32_t flash = input.word() % NXPIsp::kFlashEnd & ((shape & 1) != 0 ? ~0u : ~0xFFu);
        uint32_t count = (shape & 2) != 0 ? input.word() : NXPIsp::kCopySizes[first % 4];
        result = isp.Copy(flash, NXPIsp::kRamBuffer, count);
        // Refusal is expected for an address off a 256-byte boundary or a count outside
        // kCopySizes.
        refusable = (flash & 0xFF) != 0 ||
                    std::find(NXPIsp::kCopySizes.begin(), NXPIsp::kCopySizes.end(), count) ==
                        NXPIsp::kCopySizes.end();
        break;
    }
    }
    if (refusable) {
        expectRefused(result, chip, writesBefore);
    }
    // Success of any status command, refusable or not, needs a '0' from the chip.
    if (result == vErrNone) {
        fuzzExpect(chip.sentZeroSince(mark), "a command succeeds only on the chip's status 0");
    }
}

void writeData(NXPSerialISP &isp, ScriptedChip &chip, FuzzInput &input) {
    // Built once and reused, since only the count varies.
    static const std::vector<uint8_t> data = fuzzFiller(kLargestWrite);
    // Two input bytes, high byte first, give 0..65535, which is then reduced to 0..kLargestWrite.
    uint32_t count = (uint32_t{input.byte()} << 8 | input.byte()) % (kLargestWrite + 1);
    uint32_t writesBefore = chip.writes();
    size_t mark = chip.mark();
    vErr result = isp.Write(NXPIsp::kRamBuffer, count, data.data());
    // A zero count or one that is not a multiple of 4 must be refused before anything is sent.
    if (count == 0 || count % 4 != 0) {
        expectRefused(result, chip, writesBefore);
    } else if (result == vErrNone) {
        fuzzExpect(chip.sentZeroSince(mark), "a write succeeds only on the chip's status 0");
    }
}

void step(NXPSerialISP &isp, ScriptedChip &chip, FuzzInput &input) {
    uint8_t operation = input.byte();
    // The value mod 10 picks the action, and bits of the same byte set its options. 0x2B is 43,
    // which gives case 3, and (43 >> 4) & 3 is 2, which makes it an Erase. Bit 7 chooses the echo
    // setting and SendRaw's flag.
    switch (operation % 10) {
    case 0:
        (void)isp.Synchronize();
        break;
    case 1: {
        // A snapshot of the four serial-number words, so a failed read can be shown to leave them
        // unchanged.
        std::array<uint32_t, 4> before = isp.serialNumber();
        if (isp.ReadSerialNumber() != vErrNone) {
            fuzzExpect(isp.serialNumber() == before, "a failed read keeps the serial number");
        }
        break;
    }
    case 2: {
        bool on = (operation & 0x80) != 0;
        bool before = isp.echo();
        size_t mark = chip.mark();
        vErr result = isp.SetEcho(on);
        // After SetEcho the client's flag holds the requested value on success and the old value
        // on failure.
        fuzzExpect(isp.echo() == (result == vErrNone ? on : before),
                   "the echo setting follows the chip's answer");
        fuzzExpect(result != vErrNone || chip.sentZeroSince(mark),
                   "the echo changes only on the chip's status 0");
        break;
    }
    case 3:
        statusCommand(isp, chip, input, static_cast<uint8_t>(operation >> 4 & 3));
        break;
    case 4:
        writeData(isp, chip, input);
        break;
    case 5:
        (void)isp.Go(input.word());
        break;
    case 6:
        readLine(isp, chip, input);
        break;
    case 7:
        readResponse(isp, chip, input);
        break;
    case 8:
        readEcho(isp, chip, input);
        break;
    default:
        (void)isp.SendRaw(std::string(input.piece()).c_str(), (operation & 0x80) != 0);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    // Chip and steps draw from the same FuzzInput, in the order the client asks, so step choices
    // and replies interleave.
    ScriptedChip chip(input);
    vStream *stream =
        vStream_Create(ScriptedChip::get, nullptr, ScriptedChip::write, nullptr, &chip);
    vStream_SetWaitProc(stream, ScriptedChip::wait);
    NXPSerialISP isp;
    // The first input byte picks the baud rate from kBaudRates.
    isp.useStream(stream, NXPIsp::kBaudRates[input.byte() % NXPIsp::kBaudRates.size()]);
    // At most 8 steps run per input, which keeps each run short.
    for (int steps = 0; steps < 8 && !input.empty(); ++steps) {
        step(isp, chip, input);
    }
    return 0;
}
