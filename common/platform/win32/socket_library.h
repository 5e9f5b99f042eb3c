#pragma once
// Winsock, started once for the process on the first call that needs it and kept until the
// process ends (as the sockets of other systems need no start at all).

namespace platform {

bool socketLibraryStarted();

} // namespace platform
