#include "PacketFromModule.h"

#include <quillmark/Link.h>
#include <quillmark/Module.h>
#include <quillmark/vTime.h>

#include <cstring>

namespace Veltrona::Quillmark {

namespace {

// Module information queries share one command byte; the second data byte names the query.
constexpr uint8_t cmdINFO = 73;
constexpr uint8_t kInfoBuild = 0xFF;
constexpr uint8_t kInfoUEIPresence = 1;
constexpr uint8_t kInfoClassQuantity = 4;
constexpr uint8_t kInfoSubClassQuantity = 5;
constexpr uint8_t kInfoEntityGroup = 6;
constexpr uint8_t kBuildReplySize = 6;
// The echo command: the module sends back what it was given.
constexpr uint8_t cmdDEBUG = 23;
constexpr uint8_t kMaxEchoBytes = 27;

constexpr int kAddressAttempts = 4;
constexpr uint32_t kAddressRetryMs = 5;

constexpr uint8_t kUEIFlagMask = 0x3F;
constexpr uint8_t kUEIBothFlags = 0xC0;

} // namespace

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networking, uint8_t model)
    : link_(new Link("Link")), moduleAddress_(address), networking_(networking), model_(model) {}

Module::~Module() {
    delete link_;
}

vErr Module::connectFromSpec(const linkSpec &spec) {
    if (link_ == nullptr) {
        return vErrInitialization;
    }
    if (link_->isConnected()) {
        return vErrBusy;
    }
    vErr result = link_->setLinkSpecifier(spec);
    if (result == vErrNone) {
        result = link_->connect();
    }
    return result == vErrNone ? _autoNetwork() : result;
}

vErr Module::connectThroughLinkModule(Module &router) {
    if (link_ == nullptr) {
        return vErrInitialization;
    }
    if (link_->isConnected()) {
        return vErrNone;
    }
    if (router.link_ == nullptr) {
        return vErrInitialization;
    }
    linkSpec spec{};
    if (router.link_->getLinkSpecifier(&spec) != vErrNone) {
        return vErrNotFound;
    }
    vEtherConfig config{};
    router.link_->getConfig(&config);
    vErr result = link_->setConfig(config);
    if (result != vErrNone) {
        return result;
    }
    if (config.enabled && spec.type == linkTypeUSB) {
        // The router's USB device is shared through this process's broker: this module joins as
        // its client. Every other router keeps its own transport, which reconnecting opens again.
        spec.type = linkTypeVEther;
        spec.ip_address = config.networkInterface;
        spec.port = config.port;
    }
    result = link_->setLinkSpecifier(spec);
    if (result == vErrNone) {
        result = link_->connectThroughLinkModule(*router.link_);
    }
    if (result == vErrNone) {
        // The address given is the module's place on the router's bus; learning would only
        // find the router's own.
        networking_ = false;
    }
    return result;
}

vErr Module::reconnect() {
    if (link_ == nullptr) {
        return vErrInitialization;
    }
    vErr result = link_->connect();
    return result == vErrNone ? _autoNetwork() : result;
}

vErr Module::disconnect() {
    if (link_ != nullptr) {
        link_->disconnect();
    }
    return vErrNone;
}

bool Module::isConnected() const {
    return link_ != nullptr && link_->isConnected();
}

linkStatus Module::getStatus() const {
    return link_ == nullptr ? linkStatusError : link_->getStatus();
}

vErr Module::getLinkSpecifier(linkSpec *spec) const {
    return link_ == nullptr ? vErrNotReady : link_->getLinkSpecifier(spec);
}

vErr Module::getConfig(vEtherConfig *config) const {
    if (link_ == nullptr) {
        return vErrNotReady;
    }
    return config == nullptr ? vErrParam : link_->getConfig(config);
}

vErr Module::setConfig(const vEtherConfig &config) {
    return link_ == nullptr ? vErrNotReady : link_->setConfig(config);
}

vErr Module::_autoNetwork() {
    if (!networking_) {
        return vErrNone;
    }
    uint8_t learned = 0;
    vErr result = vErrNotReady;
    for (int attempt = 0; attempt < kAddressAttempts && result != vErrNone; ++attempt) {
        if (attempt > 0) {
            vTime_MSSleep(kAddressRetryMs);
        }
        result = link_->getModuleAddress(&learned);
    }
    if (result == vErrNone && learned != 0) {
        moduleAddress_ = learned;
    }
    return result == vErrNone ? vErrNone : vErrNotReady;
}

// Sends [command, request...] to the module and takes the first reply from it whose data begin
// with `match`; reply has room for a whole packet's data. A late reply of another module on the
// same link (one behind the same router) is none of this module's.
vErr Module::exchange(uint8_t command, const uint8_t *request, uint8_t length, const uint8_t *match,
                      uint32_t matchLength, uint8_t *reply, uint32_t *replySize) {
    if (link_ == nullptr) {
        return vErrInitialization;
    }
    if (!link_->isConnected()) {
        return vErrConnection;
    }
    if (vErr result = link_->sendPacket(moduleAddress_, command, length, request);
        result != vErrNone) {
        return result;
    }
    *replySize = matchLength;
    return receivePacketFrom(link_->getLinkId(), moduleAddress_, match, replySize, reply);
}

vErr Module::getBuild(uint32_t *build) {
    if (build == nullptr) {
        return vErrParam;
    }
    const uint8_t request[] = {kInfoBuild};
    const uint8_t match[] = {cmdINFO, kInfoBuild};
    uint8_t reply[V_PACKET_MAX_DATA] = {};
    uint32_t size = 0;
    vErr result = exchange(cmdINFO, request, sizeof request, match, sizeof match, reply, &size);
    if (result != vErrNone) {
        return result;
    }
    if (size != kBuildReplySize) {
        return vErrSize;
    }
    *build = static_cast<uint32_t>(reply[2]) << 24 | static_cast<uint32_t>(reply[3]) << 16 |
             static_cast<uint32_t>(reply[4]) << 8 | reply[5];
    return vErrNone;
}

// Sends [cmdINFO, request...] and takes the reply that starts with cmdINFO: it must be
// replyLength bytes long and echo the request, and its last byte is the value.
vErr Module::infoQuery(const uint8_t *request, uint8_t length, uint8_t replyLength,
                       uint8_t *value) {
    const uint8_t match[] = {cmdINFO};
    uint8_t reply[V_PACKET_MAX_DATA] = {};
    uint32_t size = 0;
    vErr result = exchange(cmdINFO, request, length, match, sizeof match, reply, &size);
    if (result != vErrNone) {
        return result;
    }
    uint8_t echoed = replyLength - 2; // the request bytes the reply repeats after cmdINFO
    if (size != replyLength || std::memcmp(reply + 1, request, echoed) != 0) {
        return vErrUnknown;
    }
    *value = reply[replyLength - 1];
    return vErrNone;
}

vErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    if ((flags & kUEIFlagMask) != 0 || (flags & kUEIBothFlags) == kUEIBothFlags) {
        return vErrParam;
    }
    const uint8_t request[] = {kInfoUEIPresence, command, option, index, flags};
    uint8_t code = 0;
    vErr result = infoQuery(request, sizeof request, 6, &code);
    return result == vErrNone ? static_cast<vErr>(code) : result;
}

vErr Module::classQuantity(uint8_t entityClass, uint8_t *count) {
    if (count == nullptr) {
        return vErrParam;
    }
    *count = 0;
    const uint8_t request[] = {kInfoClassQuantity, entityClass};
    return infoQuery(request, sizeof request, 4, count);
}

vErr Module::subClassQuantity(uint8_t entityClass, uint8_t selector, uint8_t *count) {
    if (count == nullptr) {
        return vErrParam;
    }
    *count = 0;
    const uint8_t request[] = {kInfoSubClassQuantity, entityClass, selector};
    return infoQuery(request, sizeof request, 5, count);
}

vErr Module::entityGroup(uint8_t entityClass, uint8_t selector, uint8_t *group) {
    if (group == nullptr) {
        return vErrParam;
    }
    *group = 0;
    const uint8_t request[] = {kInfoEntityGroup, entityClass, selector};
    return infoQuery(request, sizeof request, 5, group);
}

vErr Module::debug(const uint8_t *data, uint8_t length) {
    if (length > kMaxEchoBytes || (data == nullptr && length > 0)) {
        return vErrParam;
    }
    const uint8_t match[] = {cmdDEBUG};
    uint8_t reply[V_PACKET_MAX_DATA] = {};
    uint32_t size = 0;
    vErr result = exchange(cmdDEBUG, data, length, match, sizeof match, reply, &size);
    if (result != vErrNone) {
        return result;
    }
    bool echoed = size == length + 1u && (length == 0 || std::memcmp(reply + 1, data, length) == 0);
    return echoed ? vErrNone : vErrIO;
}

vErr Module::enablePacketLog(const char *path) {
    return link_ == nullptr ? vErrConfiguration : link_->enablePacketLog(path);
}

vErr Module::disablePacketLog() {
    return link_ == nullptr ? vErrConfiguration : link_->disablePacketLog();
}

} // namespace Veltrona::Quillmark
