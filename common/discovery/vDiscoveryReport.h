#pragma once
// What every discovery search does with the specs it finds: hands each to the caller's callback,
// counts the ones it takes, and stops when it asks to.

#include <quillmark/vDiscovery.h>

#include <cstdint>
#include <set>

class DiscoveryReport {
  public:
    DiscoveryReport(vDiscoveryCallback callback, void *reference)
        : callback_(callback), reference_(reference) {}

    // Offers the linkSpec; false once the callback has asked to stop (nothing is offered then).
    bool offer(const linkSpec &spec);
    // As offer, for a device met before in this search: one the caller has already seen is
    // passed over, so a device that answers more than once is reported once.
    bool offerOnce(const linkSpec &spec);
    bool stopped() const { return stopped_; }
    uint8_t count() const { return count_; }

  private:
    vDiscoveryCallback callback_;
    void *reference_;
    std::set<uint32_t> offeredSerials_;
    uint8_t count_ = 0;
    bool stopped_ = false;
};

// The three searches behind vDiscovery_EnumerateModules.
uint8_t vDiscovery_EnumerateUSBModules(vDiscoveryCallback callback, void *reference);
uint8_t vDiscovery_EnumerateTCPIPModules(vDiscoveryCallback callback, void *reference);
