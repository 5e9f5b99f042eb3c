/*
 * Connects a stream socket to a Unix-domain path, retrying on EINTR, and tells a path with no
 * listener or no file (refused) apart from other failures.
 */
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

SocketResult localSocketConnect(const char *path, Descriptor *socket) {
    *socket = kNoDescriptor;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path plus its terminating NUL must fit sun_path, so a path exactly sun_path's size is
    // rejected.
    if (std::strlen(path) >= sizeof address.sun_path) {
        return SocketResult::failed;
    }
    std::strcpy(address.sun_path, path);
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return SocketResult::failed;
    }
    int result = 0;
    do {
        result = ::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        int reason = errno;
        ::close(descriptor);
        return reason == ECONNREFUSED || reason == ENOENT ? SocketResult::refused
                                                          : SocketResult::failed;
    }
    *socket = descriptor;
    return SocketResult::ok;
}

} // namespace platform
