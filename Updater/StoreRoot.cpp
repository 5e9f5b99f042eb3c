/*
 * Decides on the directory the updater keeps its store in and creates it. That is the given
 * storage directory, or .veltrona under the home directory when none is given, with updater joined
 * on and ensured with mode 0755. Each failure is shown as an error through the display and yields
 * no value, so callers only need to test the optional.
 */
#include "StoreRoot.h"

#include "Messages.h"

#include <quillmark/vDirectory.h>
#include <quillmark/vErr.h>

#include <cerrno>
#include <cstring>

namespace {

// Every path is built in a fixed buffer of this size, and a join that does not fit is reported as
// a path too long.
constexpr size_t kPathCapacity = 2048;
constexpr uint32_t kStoreDirectoryMode = 0755;

std::optional<std::string> defaultStorageDirectory(UpdaterDisplayInterface *display) {
    char home[kPathCapacity];
    vErr result = vDirectory_GetHomeDirectory(home, sizeof home);
    if (result != vErrNone) {
        debugPrint(DEBUG_APP, "Updater: FailedvDirectory_GetHomeDirectory()==> %d\n", result);
        // An unset or empty HOME gets its own message pointing at -i, since only an explicit
        // storage directory avoids the home lookup.
        if (result == vErrNotFound) {
            displayMessage(display, 1,
                           "Could not find the home directory: HOME is not set or empty "
                           "(name the storage directory with -i)");
        } else {
            displayMessage(display, 1, "Could not read the home directory: %s",
                           vError_GetErrorDescription(result));
        }
        return std::nullopt;
    }
    char storage[kPathCapacity];
    if (vDirectory_JoinPath(storage, sizeof storage, home, ".veltrona") != vErrNone) {
        displayMessage(display, 1, "Could not find updater directory at %s: path too long", home);
        return std::nullopt;
    }
    return std::string(storage);
}

// Why the system refused the folder, as it says it; empty when it gave no reason.
std::string systemReason(int error) {
    return error == 0 ? std::string() : std::string(": ") + std::strerror(error);
}

} // namespace

std::optional<std::string> prepareStoreRoot(UpdaterDisplayInterface *display,
                                            const std::string &storageDirectory) {
    std::optional<std::string> storage =
        storageDirectory.empty() ? defaultStorageDirectory(display) : storageDirectory;
    if (!storage) {
        return std::nullopt;
    }
    char root[kPathCapacity];
    if (vDirectory_JoinPath(root, sizeof root, storage->c_str(), "updater") != vErrNone) {
        displayMessage(display, 1, "Could not find updater directory at %s/updater: path too long",
                       storage->c_str());
        return std::nullopt;
    }
    // Cleared first so that a failure which leaves errno unset prints no stale reason, because
    // systemReason gives an empty text for 0.
    errno = 0;
    if (vDirectory_Ensure(root, kStoreDirectoryMode) != vErrNone) {
        displayMessage(display, 1, "Could not find updater directory at %s%s", root,
                       systemReason(errno).c_str());
        return std::nullopt;
    }
    return std::string(root);
}
