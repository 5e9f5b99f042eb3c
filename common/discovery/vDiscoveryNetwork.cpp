// Network discovery: a UDP multicast probe from every address of the host, answered by each
// device with one datagram to the prober's reply port.

#include "discovery/vDiscoveryReport.h"
#include "platform/platform.h"
#include "support/vIPv4Text.h"
#include "support/vLoopbackAddress.h"

#include <cstdlib>

namespace {

// The probe: 16 bytes to the group's probe port, byte 0 set to 1, the rest left 0.
constexpr const char *kProbeGroup = "232.2.2.2";
constexpr uint16_t kProbePort = 9888;
constexpr size_t kProbeSize = 16;
constexpr uint8_t kProbeMark = 1;

// The reply, to the prober's reply port: 16 bytes.
constexpr uint16_t kReplyPort = 9889;
constexpr size_t kReplySize = 16;
constexpr size_t kReplyModule = 1;
constexpr size_t kReplyTcpPort = 2; // 2 bytes, least significant first
constexpr size_t kReplySerial = 4;  // 4 bytes, least significant first
constexpr size_t kReplyModel = 12;

// Replies are taken for this long after the probes went out, however many arrive: devices
// answer at once, and anything may send to the reply port.
constexpr uint32_t kReplyWaitMs = 2000;
// Tests shorten the wait through this variable; it is read here only.
constexpr const char *kReplyWaitVariable = "QM_DISCOVERY_REPLY_WAIT_MS";

// Devices answer to the reply port of the prober's address, so only one socket of the host can
// receive them: another search listening there at the same time is waited for, up to this many
// of its reply waits, before this one gives up.
constexpr uint32_t kSearchesWaitedFor = 4;
constexpr uint32_t kReplyPortRetryMs = 20;

constexpr size_t kMostHostAddresses = 64;
constexpr uint32_t kAnyAddress = 0;

uint32_t replyWaitMs() {
    const char *text = platform::environmentValue(kReplyWaitVariable);
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? static_cast<uint32_t>(value) : kReplyWaitMs;
}

platform::Descriptor openReplySocket(uint32_t waitMs) {
    platform::UdpSocketSettings settings{};
    settings.bind = true;
    settings.bindPort = kReplyPort;
    settings.broadcast = true;
    // Bounds a receive even should a datagram announced as ready turn out not to be there.
    settings.receiveTimeoutMs = waitMs;
    const uint64_t giveUpAt = platform::monotonicMilliseconds() + kSearchesWaitedFor * waitMs;
    platform::Descriptor socket = platform::udpOpen(settings);
    while (socket == platform::kNoDescriptor && platform::monotonicMilliseconds() < giveUpAt) {
        platform::sleepMilliseconds(kReplyPortRetryMs);
        socket = platform::udpOpen(settings);
    }
    return socket;
}

// One probe through the interface with this address (0: the system's choice).
bool sendProbe(uint32_t group, uint32_t interfaceAddress) {
    platform::UdpSocketSettings settings{};
    settings.multicastInterface = interfaceAddress;
    settings.multicastLoop = true;
    platform::Descriptor socket = platform::udpOpen(settings);
    if (socket == platform::kNoDescriptor) {
        return false;
    }
    uint8_t probe[kProbeSize] = {kProbeMark};
    const bool sent =
        platform::udpSendTo(socket, group, kProbePort, probe, sizeof probe) == sizeof probe;
    platform::closeDescriptor(socket);
    return sent;
}

// Probes through every interface address but the unset and the loopback one; the number sent.
size_t sendProbes() {
    uint32_t group = 0;
    if (!parseDottedIPv4(kProbeGroup, &group)) {
        return 0;
    }
    uint32_t addresses[kMostHostAddresses];
    size_t count = 0;
    if (!platform::hostIPv4Addresses(addresses, kMostHostAddresses, &count)) {
        return sendProbe(group, kAnyAddress) ? 1 : 0;
    }
    size_t sent = 0;
    for (size_t i = 0; i < count; ++i) {
        if (addresses[i] != kAnyAddress && addresses[i] != kLoopbackAddress &&
            sendProbe(group, addresses[i])) {
            ++sent;
        }
    }
    return sent;
}

uint32_t littleEndian(const uint8_t *bytes, size_t count) {
    uint32_t value = 0;
    for (size_t i = count; i-- > 0;) {
        value = value << 8 | bytes[i];
    }
    return value;
}

linkSpec replySpec(const uint8_t *reply, uint32_t sender) {
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.serial_num = littleEndian(reply + kReplySerial, 4);
    spec.module = reply[kReplyModule];
    spec.router = reply[kReplyModule];
    spec.router_serial = spec.serial_num;
    spec.model = reply[kReplyModel];
    spec.ip_address = sender;
    spec.port = static_cast<uint16_t>(littleEndian(reply + kReplyTcpPort, 2));
    return spec;
}

// Offers every reply that arrives until the deadline or until the callback asks to stop.
void takeReplies(platform::Descriptor replies, uint64_t deadline, DiscoveryReport &report) {
    for (uint64_t now = platform::monotonicMilliseconds(); now < deadline && !report.stopped();
         now = platform::monotonicMilliseconds()) {
        if (platform::waitReadable(replies, static_cast<uint32_t>(deadline - now)) != vErrNone) {
            return;
        }
        // One byte more than a reply: a longer datagram shows itself by filling it.
        uint8_t reply[kReplySize + 1];
        uint32_t sender = 0;
        const long received = platform::udpReceiveFrom(replies, reply, sizeof reply, &sender);
        if (received < 0) {
            return;
        }
        // A device answers each probe; with several host addresses it answers several.
        if (static_cast<size_t>(received) == kReplySize) {
            report.offerOnce(replySpec(reply, sender));
        }
    }
}

} // namespace

uint8_t vDiscovery_EnumerateTCPIPModules(vDiscoveryCallback callback, void *reference) {
    const uint32_t waitMs = replyWaitMs();
    platform::Descriptor replies = openReplySocket(waitMs);
    if (replies == platform::kNoDescriptor) {
        return 0;
    }
    DiscoveryReport report(callback, reference);
    if (sendProbes() > 0) {
        takeReplies(replies, platform::monotonicMilliseconds() + waitMs, report);
    }
    platform::closeDescriptor(replies);
    return report.count();
}
