// Device replies as Module and the entity classes decode them. A device in this process answers
// the link over loopback TCP: each request gets the run of reply packets the input describes,
// their headers echoing the request (so the library's filters take them) and the rest fuzzed.
#include "FuzzInput.h"

#include <quillmark/EntityClass.h>
#include <quillmark/Module.h>
#include <quillmark/vCommands.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using Veltrona::Quillmark::EntityClass;
using Veltrona::Quillmark::Module;

namespace {

constexpr uint8_t kDeviceAddress = 6;
// The module query command, as the device knows it.
constexpr uint8_t kModuleQuery = 73;

using Frame = std::vector<uint8_t>;

bool readAll(int socket, uint8_t *buffer, size_t length) {
    while (length > 0) {
        ssize_t got = ::read(socket, buffer, length);
        if (got <= 0) {
            return false;
        }
        buffer += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// A reply's head as a device writes it. A module query is echoed whole, as its
// answer repeats it. A UEI reply has the request's command, its option code (with both flags
// for a set), and its plain index, of which the input chooses only the error flag. Any other
// head would make a reply that no request waits for, and every such request would wait its
// whole time-out.
void echoHeader(Frame &frame, const uint8_t *request, uint8_t size) {
    bool query = size > 0 && request[0] == kModuleQuery;
    size_t echoed = std::min<size_t>(
        {frame.size(), size_t{size}, query ? size_t{size} : size_t{UEI_HEADER_SIZE}});
    uint8_t errorFlag = frame.size() > 2 ? frame[2] & UEI_INDEX_ERROR : 0;
    std::copy(request, request + echoed, frame.begin());
    if (!query && echoed == UEI_HEADER_SIZE) {
        bool set = (request[1] & UEI_OPTION_SET) != 0;
        frame[1] =
            static_cast<uint8_t>((request[1] & UEI_OPTION_MASK) | (set ? UEI_OPTION_SET_REPLY : 0));
        frame[2] = static_cast<uint8_t>((request[2] & UEI_INDEX_MASK) | errorFlag);
    }
}

class LoopbackDevice {
  public:
    LoopbackDevice() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    uint16_t port() const { return port_; }

    // The reply runs for the next requests; requests beyond them are answered with their echo.
    void script(std::deque<std::vector<Frame>> runs) {
        std::lock_guard guard(mutex_);
        runs_ = std::move(runs);
    }

  private:
    void serve() {
        for (;;) {
            int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) {
                continue;
            }
            uint8_t header[2];
            uint8_t data[256];
            while (readAll(connection, header, 2) && readAll(connection, data, header[1])) {
                for (const Frame &frame : answer(header[0], data, header[1])) {
                    (void)!::write(connection, frame.data(), frame.size());
                }
            }
            ::close(connection);
        }
    }

    std::vector<Frame> answer(uint8_t address, const uint8_t *data, uint8_t size) {
        if (address == cmdFORCEROUTE) {
            return {};
        }
        if (address == cmdSYNC || size == 0) {
            return {{kDeviceAddress, 0}};
        }
        std::vector<Frame> run;
        {
            std::lock_guard guard(mutex_);
            if (!runs_.empty()) {
                run = std::move(runs_.front());
                runs_.pop_front();
            }
        }
        if (run.empty()) {
            run.push_back(Frame(data, data + size));
        }
        for (Frame &frame : run) {
            echoHeader(frame, data, size);
            frame.insert(frame.begin(), {address, static_cast<uint8_t>(frame.size())});
        }
        return run;
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::deque<std::vector<Frame>> runs_;
};

// One device and one module connected to it for the whole run: connecting costs far more than
// an input.
struct Fixture {
    LoopbackDevice device;
    Module module{kDeviceAddress, uint8_t{4}};

    Fixture() {
        Veltrona::Quillmark::vEtherConfig config;
        config.enabled = 0;
        config.fallback = 0;
        module.setConfig(config);
        linkSpec spec{};
        spec.type = linkTypeTCPIP;
        spec.ip_address = htonl(INADDR_LOOPBACK);
        spec.port = device.port();
        fuzzExpect(module.connectFromSpec(spec) == vErrNone, "the loopback device connects");
    }
};

// A run of one to three reply packets: per packet a size byte, index flag bits, and the data.
std::vector<Frame> replyRun(FuzzInput &input) {
    std::vector<Frame> run(1 + input.byte() % 3);
    for (Frame &frame : run) {
        size_t size = UEI_HEADER_SIZE + input.byte() % (V_PACKET_MAX_DATA - UEI_HEADER_SIZE + 1);
        uint8_t flags = input.byte();
        std::string_view bytes = input.bytes(size);
        frame.assign(bytes.begin(), bytes.end());
        frame.resize(size);
        if (size > 2) {
            frame[2] = flags;
        }
    }
    return run;
}

// Each step: an operation byte, its arguments, and the replies the device gives to it.
void step(Fixture &fixture, EntityClass &entity, FuzzInput &input) {
    uint8_t operation = input.byte();
    uint8_t option = input.byte() & UEI_OPTION_MASK;
    uint8_t argument = input.byte();
    std::deque<std::vector<Frame>> runs;
    runs.push_back(replyRun(input));
    fixture.device.script(std::move(runs));
    Module &module = fixture.module;
    uint8_t byte = 0;
    uint16_t shortValue = 0;
    uint32_t word = 0;
    switch (operation % 9) {
    case 0:
        (void)module.getBuild(&word);
        break;
    case 1:
        (void)module.hasUEI(argument, option, argument & UEI_INDEX_MASK, argument);
        break;
    case 2:
        (void)module.classQuantity(argument, &byte);
        break;
    case 3:
        (void)module.entityGroup(argument, option, &byte);
        break;
    case 4:
        (void)entity.getUEI8(option, &byte);
        break;
    case 5:
        (void)entity.getUEI16(option, &shortValue);
        break;
    case 6:
        (void)entity.getUEI32(option, argument, &word);
        break;
    case 7: {
        std::vector<uint8_t> buffer(argument * 13u);
        uint32_t received = 0;
        if (entity.getUEIBytes(option, buffer.data(), static_cast<uint32_t>(buffer.size()),
                               &received) == vErrNone) {
            fuzzExpect(received <= buffer.size(), "a byte sequence fits the caller's buffer");
        }
        break;
    }
    default:
        (void)entity.setUEI32(option, word);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture *fixture = new Fixture;
    FuzzInput input(data, size);
    EntityClass entity;
    entity.init(&fixture->module, input.byte(), input.byte() & UEI_INDEX_MASK);
    for (int steps = 0; steps < 4 && !input.empty(); ++steps) {
        step(*fixture, entity, input);
    }
    fixture->device.script({});
    return 0;
}
