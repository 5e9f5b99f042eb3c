/*
 * Produces the build lists behind -B and -L: the builds the server offers for a device, and the
 * device's entries in the local store. The server list comes as an optional, so listServerBuilds
 * can print an empty list and still fail. Get_BuildList flattens it for callers that want only a
 * list. Local entries are keyed by name with .bird cut off and paired with the version read from
 * each file.
 */
#include "BirdFile.h"
#include "Messages.h"
#include "PathJoin.h"
#include "PrintBuildList.h"
#include "UpdaterApp.h"
#include "UpdaterStore.h"

#include <optional>
#include <stdexcept>
#include <vector>

namespace {

constexpr const char *kBirdSuffix = ".bird";

// Cuts at the first ".bird", so "1234.bird" gives "1234". Without the suffix, find returns npos
// and the whole name is kept.
std::string listingKey(const std::string &name) {
    return name.substr(0, name.find(kBirdSuffix));
}

// The version a stored entry announces; empty for anything that is no readable BIRD file.
std::string storedVersion(const StoreItem &item) {
    if (item.getParent().empty() || item.getName().empty()) {
        return {};
    }
    std::string path = joinPath(item.getParent(), {item.getName()});
    if (!BirdFile::isBirdFile(path)) {
        debugPrint(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
        return {};
    }
    try {
        std::string version = BirdFile(path).getVersion();
        if (!version.empty()) {
            debugPrint(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: %s\n", path.c_str(),
                       version.c_str());
        }
        return version;
    } catch (const std::runtime_error &error) {
        // A damaged file still belongs in the listing; only its version is unknown.
        debugPrint(DEBUG_Updater, "Could NOT load birdfile: %s - %s\n", path.c_str(), error.what());
        return {};
    }
}

} // namespace

std::optional<BuildList> UpdaterApp::fetchServerBuildList(uint32_t serial) {
    ServerCommClass server = serverClient();
    // The ping comes first so that an unreachable server, or one whose certificate fails, is told
    // apart from a device whose builds cannot be fetched.
    if (!server.ping(serverUrl_.c_str())) {
        reportUntrustedServer(server);
        displayMessage(display_, 1, "Server request failed for %s", serverUrl_.c_str());
        return std::nullopt;
    }
    BuildList builds;
    if (!server.GetBuildList(serial, builds, serverUrl_.c_str())) {
        displayMessage(display_, 1, "Failed to retrieve builds for %08X", serial);
        return std::nullopt;
    }
    return builds;
}

BuildList UpdaterApp::Get_BuildList(uint32_t serial) {
    return fetchServerBuildList(serial).value_or(BuildList{});
}

BuildList UpdaterApp::Get_BuildListLocal(uint32_t serial) {
    BuildList builds;
    std::optional<UpdaterStore> store = OpenStore(display_, storeRoot_, "Get_BuildListLocal");
    if (!store) {
        return builds;
    }
    std::vector<StoreItem> items;
    store->FindItems(serial, items);
    for (const StoreItem &item : items) {
        // Every stored item is listed, with an empty version when its file cannot be read.
        builds.emplace(listingKey(item.getName()), storedVersion(item));
    }
    return builds;
}

bool UpdaterApp::listServerBuilds(uint32_t serial) {
    std::optional<BuildList> builds = fetchServerBuildList(serial);
    printBuildList(display_, builds.value_or(BuildList{}), serial);
    return builds.has_value();
}

bool UpdaterApp::listLocalBuilds(uint32_t serial) {
    printBuildList(display_, Get_BuildListLocal(serial), serial);
    // Always true: a store that cannot be opened, or one with no entries, prints as an empty list.
    return true;
}
