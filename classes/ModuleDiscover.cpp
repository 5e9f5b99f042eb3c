// Connecting a Module by discovery: the one part of Module that searches for its device.
#include <quillmark/Link.h>
#include <quillmark/Module.h>

namespace Veltrona::Quillmark {

vErr Module::connect(linkType type, uint32_t serial) {
    if (link_ == nullptr) {
        return vErrInitialization;
    }
    if (serial == 0) {
        return vErrParam;
    }
    return discoverAndConnect(type, serial);
}

vErr Module::discoverAndConnect(linkType type, uint32_t serial) {
    if (link_ == nullptr) {
        return vErrInitialization;
    }
    vErr result = link_->discoverAndConnect(type, serial, model_);
    return result == vErrNone ? _autoNetwork() : result;
}

} // namespace Veltrona::Quillmark
