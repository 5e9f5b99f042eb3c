#include "platform/platform.h"

namespace platform {

// The library reaches no local socket on Windows: the simulated USB bus, its only user, listens
// on loopback TCP there.
SocketResult localSocketConnect(const char *, Descriptor *socket) {
    *socket = kNoDescriptor;
    return SocketResult::failed;
}

} // namespace platform
