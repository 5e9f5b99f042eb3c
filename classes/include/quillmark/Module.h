#pragma once
#include <quillmark/Link.h>
#include <quillmark/vErr.h>
#include <quillmark/vLinkSpec.h>

#include <cstdint>

namespace Veltrona::Quillmark {

// One addressed module: a device, or a device behind a routing device on the I2C network. It
// owns one Link exclusively, so it is neither copied nor assigned.
class QM_CLASS_API Module {
  public:
    Module(uint8_t address, uint8_t model);
    Module(uint8_t address, bool networking, uint8_t model);
    virtual ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    Link *getLink() const { return link_; }
    uint8_t getModuleAddress() const { return moduleAddress_; }
    void setModuleAddress(uint8_t address) { moduleAddress_ = address; }
    // With networking on, every direct connection learns the module's own address.
    void setNetworkingMode(bool networking) { networking_ = networking; }

    // vErrParam for serial 0; otherwise discoverAndConnect.
    vErr connect(linkType type, uint32_t serial);
    // Serial 0 takes the first device of this module's model (any model when it is 0).
    vErr discoverAndConnect(linkType type, uint32_t serial);
    vErr connectFromSpec(const linkSpec &spec);
    // Shares the router's link; this module keeps the address it was given.
    vErr connectThroughLinkModule(Module &router);
    vErr reconnect();
    vErr disconnect();

    bool isConnected() const;
    linkStatus getStatus() const;
    vErr getLinkSpecifier(linkSpec *spec) const;
    // The Link's sharing settings; vErrNotReady without a Link, vErrMode while it runs.
    vErr getConfig(vEtherConfig *config) const;
    vErr setConfig(const vEtherConfig &config);

    // Module information queries: plain packets, not UEIs.
    vErr getBuild(uint32_t *build);
    // The module's code for the UEI: vErrNone when it implements it. flags: 0, 0x40 or 0x80.
    vErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    vErr classQuantity(uint8_t entityClass, uint8_t *count);
    vErr subClassQuantity(uint8_t entityClass, uint8_t selector, uint8_t *count);
    vErr entityGroup(uint8_t entityClass, uint8_t selector, uint8_t *group);
    // Echo test of 0 to 27 bytes.
    vErr debug(const uint8_t *data, uint8_t length);

    vErr enablePacketLog(const char *path);
    vErr disablePacketLog();

  private:
    vErr _autoNetwork();
    vErr exchange(uint8_t command, const uint8_t *request, uint8_t length, const uint8_t *match,
                  uint32_t matchLength, uint8_t *reply, uint32_t *replySize);
    vErr infoQuery(const uint8_t *request, uint8_t length, uint8_t replyLength, uint8_t *value);

    Link *link_;
    uint8_t moduleAddress_;
    bool networking_;
    uint8_t model_;
};

} // namespace Veltrona::Quillmark
