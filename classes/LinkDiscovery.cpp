/*
 * Finds devices of one link type through the discovery engine and connects a Link to one of them.
 * Callers can get each device through their own callback or collect them all in a list.
 * discoverAndConnect picks a device by serial number or, with serial 0, takes the first of a model
 * (any model when model is 0), stores its specifier and calls connect. When the configuration
 * allows fallback and a USB or VEther attempt ends in vErrNotFound, vErrInitialization or
 * vErrConnection, it tries once more over the other of those two types.
 */
#include "LinkState.h"

namespace Veltrona::Quillmark {

namespace {

// What the search for the first device of a model is looking for, and what it found.
struct ModelSearch {
    uint32_t model;
    std::optional<linkSpec> found;
};

// Returns true to go past a device of another model, and false once one is taken, which ends the
// search.
bool takeFirstOfModel(const linkSpec *spec, bool *found, void *ref) {
    auto &search = *static_cast<ModelSearch *>(ref);
    if (search.model != 0 && spec->model != search.model) {
        return true;
    }
    search.found = *spec;
    *found = true;
    return false;
}

// The device to connect to: the one with this serial number, or with 0 the first of the model.
std::optional<linkSpec> findDevice(linkType type, uint32_t serialNumber, uint32_t model,
                                   uint32_t networkInterface) {
    if (serialNumber != 0) {
        linkSpec *spec = vDiscovery_FindModule(type, serialNumber, networkInterface);
        if (spec == nullptr) {
            return std::nullopt;
        }
        std::optional<linkSpec> found = *spec;
        // The engine's specifier is released once it has been copied into the optional.
        vLinkSpec_Destroy(&spec);
        return found;
    }
    ModelSearch search{model, std::nullopt};
    vDiscovery_EnumerateModules(type, takeFirstOfModel, &search, networkInterface);
    return search.found;
}

bool mayFallBack(linkType type, vErr result) {
    return (type == linkTypeUSB || type == linkTypeVEther) &&
           (result == vErrNotFound || result == vErrInitialization || result == vErrConnection);
}

} // namespace

vErr Link::sDiscover(linkType type, vDiscoveryCallback callback, void *ref,
                     uint32_t networkInterface) {
    if (callback == nullptr) {
        return vErrParam;
    }
    // A positive count of enumerated devices is success; zero reads as vErrNotFound.
    return vDiscovery_EnumerateModules(type, callback, ref, networkInterface) > 0 ? vErrNone
                                                                                  : vErrNotFound;
}

vErr Link::sDiscover(linkType type, std::list<linkSpec> *list, uint32_t networkInterface) {
    if (list == nullptr) {
        return vErrParam;
    }
    return sDiscover(type, sFindAll, list, networkInterface);
}

bool Link::sFindAll(const linkSpec *spec, bool *found, void *list) {
    static_cast<std::list<linkSpec> *>(list)->push_back(*spec);
    *found = true;
    return true;
}

vErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint32_t model) {
    const vEtherConfig config = configOf(*state);
    auto attempt = [&](linkType tried) {
        std::optional<linkSpec> found =
            findDevice(tried, serialNumber, model, config.networkInterface);
        if (!found) {
            return vErrNotFound;
        }
        // A nonzero code from storing the specifier ends the attempt before any connect.
        if (vErr stored = setLinkSpecifier(*found)) {
            return stored;
        }
        return connect();
    };
    const vErr result = attempt(type);
    // Example: fallback on and a USB attempt giving vErrNotFound retries over VEther;
    // vErrPermission is returned as it is.
    if (!config.fallback || !mayFallBack(type, result)) {
        return result;
    }
    return attempt(type == linkTypeUSB ? linkTypeVEther : linkTypeUSB);
}

} // namespace Veltrona::Quillmark
