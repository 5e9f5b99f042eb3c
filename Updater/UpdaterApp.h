#pragma once
#include "BirdFile.h"
#include "DeviceRecord.h"
#include "ServerCommClass.h"
#include "StoreItem.h"
#include "UpdaterDisplayInterface.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace Veltrona::Quillmark {
class Module;
}

// Four words that identify a chip, as its boot loader reports them.
using ChipFingerprint = std::array<uint32_t, 4>;

// The application: one object per run, whose methods are the commands. Commands print their
// own failures through the display and report them in their result, never by throwing.
class UpdaterApp {
  public:
    UpdaterApp(std::string serverUrl, std::string storeRoot, UpdaterDisplayInterface *display,
               ServerTrust trust = {});

    const std::string &serverUrl() const { return serverUrl_; }
    const std::string &storeRoot() const { return storeRoot_; }
    UpdaterDisplayInterface *display() const { return display_; }

    // -D: searches for devices (behind routerSerial when it is non-zero) and prints them.
    // transport 0 means every transport.
    bool discover(uint32_t routerSerial, int32_t transport);
    // The devices reachable over USB (1), TCP/IP (2) or both (0, USB first), each queried for
    // its build and version.
    DeviceList DiscoverDevices(int32_t transport);
    // The modules on the I2C bus behind the router; transport 0 looks for the router over USB,
    // then over TCP/IP.
    DeviceList DiscoverNetworkDevices(uint32_t routerSerial, int32_t transport);
    static void printDevices(UpdaterDisplayInterface *display, const DeviceList &list,
                             int32_t transport);
    // Private USB links, no broker: set on every module before it connects.
    static vErr applyUpdaterConfig(Veltrona::Quillmark::Module &module,
                                   UpdaterDisplayInterface *display);
    // 0 when the module does not tell.
    static uint32_t getBuildNumber(Veltrona::Quillmark::Module &module);
    // Version, module address and router address from the module's system entity.
    static vErr getVersionInfo(Veltrona::Quillmark::Module &module, DeviceRecord &record);
    // -B and -L: fetch one device's server or stored build list and print it. A server list
    // that could not be fetched prints as empty and fails -B, so that a script can tell it from
    // a device without builds.
    bool listServerBuilds(uint32_t serial);
    bool listLocalBuilds(uint32_t serial);
    // The builds the server offers for the device; nothing (after saying why) when they could
    // not be fetched.
    std::optional<BuildList> fetchServerBuildList(uint32_t serial);
    // The same, empty when they could not be fetched.
    BuildList Get_BuildList(uint32_t serial);
    // -C: loads the BIRD file and prints what it holds; false when it does not load.
    bool checkBirdFile(const std::string &path);
    // The device's stored entries by name (".bird" cut off), with the version of BIRD files.
    BuildList Get_BuildListLocal(uint32_t serial);
    // -G: the build number that was stored, 0 on failure. An empty build means the latest.
    uint32_t Download_Firmware(uint32_t serial, const std::string &build, bool override,
                               bool noCalibration);
    // -U: build 0 and an empty path mean the latest stored build; routerSerial 0 means direct.
    bool Update_Firmware(uint32_t serial, uint32_t build, const std::string &birdFilePath,
                         uint32_t routerSerial, bool override);
    // The BIRD file to install: the one at path, else the build from the device's store
    // directory (fetched first when download is set). Throws std::runtime_error when it cannot
    // be loaded.
    BirdFile load_bird(const char *label, const std::string &path, uint32_t serial, uint32_t build,
                       bool download);
    // -N, and the first step of a recovery.
    bool getDeviceIdentifier(ChipFingerprint &fingerprint, const std::string &portName,
                             uint32_t serial, const std::string &birdFilePath, uint32_t baudRate,
                             bool resetAfterwards);
    // -U -t RECOVER.
    bool recoverDevice(const std::string &portName, uint32_t build, uint32_t baudRate,
                       uint32_t serial, const std::string &birdFilePath, bool override);

  private:
    // The build -U installs when none was given: the server's current build when it is stored,
    // else the latest download, else the latest transfer; 0 (reported) when there is none.
    // device: the device's store directory, null when it has none.
    uint32_t chooseBuild(StoreItem *device, uint32_t serial);
    bool connectThroughRouter(Veltrona::Quillmark::Module &module, uint32_t serial,
                              uint32_t routerSerial, vErr &error);
    // The server client with this run's waiting limits and trusted certificate authorities.
    ServerCommClass serverClient() const;
    // Tells the user when a request failed because the server's certificate could not be
    // verified, which otherwise looks like any unreachable server.
    void reportUntrustedServer(const ServerCommClass &server) const;

    std::string serverUrl_;
    ServerTrust trust_;
    std::string storeRoot_;
    UpdaterDisplayInterface *display_;
    uint8_t chipKind_ = 0; // which boot loader a recovery found
};
