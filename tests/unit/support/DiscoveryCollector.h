#pragma once
#include <quillmark/vDiscovery.h>

#include <algorithm>
#include <cstdint>
#include <vector>

// A discovery callback that keeps every spec it is offered. It takes them (sets found) unless
// told not to, and asks the search to stop after stopAfter specs (0: never).
struct DiscoveryCollector {
    std::vector<linkSpec> specs;
    size_t stopAfter = 0;
    bool take = true;

    static bool callback(const linkSpec *spec, bool *found, void *reference) {
        auto *self = static_cast<DiscoveryCollector *>(reference);
        self->specs.push_back(*spec);
        *found = self->take;
        return self->stopAfter == 0 || self->specs.size() < self->stopAfter;
    }

    std::vector<uint32_t> sortedSerials() const {
        std::vector<uint32_t> serials;
        for (const linkSpec &spec : specs) {
            serials.push_back(spec.serial_num);
        }
        std::sort(serials.begin(), serials.end());
        return serials;
    }
};
