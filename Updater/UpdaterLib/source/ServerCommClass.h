#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One answer of the update server, as received.
struct ServerReply {
    std::string url;
    int32_t status = 0;
    std::string body;
};

// One row of a build list: the build number as text and its version text.
struct BuildListEntry {
    std::string build;
    std::string version;
};

// Build number text -> version text.
using BuildList = std::map<std::string, std::string>;

// Request parameters; the map keeps them in byte-wise key order, which is the order they take in
// the URL.
using ServerParameters = std::map<std::string, std::string>;

// How long a request may wait for the server. A download that keeps making progress has no
// total limit; one that stalls (under lowSpeedBytesPerSecond for lowSpeedSeconds) is abandoned.
struct ServerLimits {
    long connectTimeoutSeconds = 5;
    long lowSpeedBytesPerSecond = 1;
    long lowSpeedSeconds = 30;
};

// Who vouches for an HTTPS server: the system's certificate store, or, when caFile names a PEM
// file, only the certificate authorities in it (for a private server).
struct ServerTrust {
    std::string caFile;
};

// A server refused because its certificate could not be verified: the host as the URL names it,
// and libcurl's account of why.
struct UntrustedServer {
    std::string host;
    std::string reason;
};

// Thrown by serverGet when the server's certificate could not be verified; what() is libcurl's
// text for the error code, as for every other transport failure.
class UntrustedServerError : public std::runtime_error {
  public:
    UntrustedServerError(const char *what, UntrustedServer server)
        : std::runtime_error(what), server_(std::move(server)) {}
    const UntrustedServer &server() const { return server_; }

  private:
    UntrustedServer server_;
};

// Client of the update server: GET requests over libcurl that share nothing but the record of
// a server refused for its certificate. Every request answers true only for status 200 with a
// body whose first line begins with "ok", and writes its outputs only then. A null base URL
// means kDefaultBaseUrl.
class ServerCommClass {
  public:
    static constexpr const char *kDefaultBaseUrl = "https://update.veltrona.com/cgi/u";
    // The longest reply body taken in: a base64 BIRD file at its greatest size with room to
    // spare. A server that sends more is cut off, and the request fails, so that an endless
    // reply cannot take the machine's memory.
    static constexpr size_t kMaxReplyBytes = 32u << 20;

    explicit ServerCommClass(ServerLimits limits = {}, ServerTrust trust = {});
    virtual ~ServerCommClass() = default;

    // The server of the latest request that failed because its certificate could not be
    // verified; nothing when no request did. Callers tell the user, since the request operations
    // only answer false.
    std::optional<UntrustedServer> untrustedServer() const;

    bool ping(const char *baseUrl) const;
    // build: the device's current build number; fw: the text GetBuild sends back as "fw".
    bool QueryBuild(uint32_t serial, std::string &build, std::string &fw,
                    const char *baseUrl) const;
    bool GetBuildList(uint32_t serial, BuildList &builds, const char *baseUrl) const;
    // birdBase64: the BIRD file as one base64 line (emptied first).
    bool GetBuild(uint32_t serial, const std::string &fw, const std::string &bld,
                  std::string &birdBase64, const char *baseUrl, bool noCalibration) const;
    bool GetRecoveryInfo(const std::array<uint32_t, 4> &fingerprint, uint32_t &serial,
                         uint32_t &build, const char *baseUrl) const;
    bool isBuildAvailable(uint32_t serial, uint32_t build, const char *baseUrl) const;

    // Throws std::runtime_error on transport failure; any HTTP status is a reply. Virtual so
    // that the reply parsers can be driven from recorded replies.
    virtual ServerReply serverGet(const char *baseUrl, const ServerParameters &parameters) const;

    // libcurl's body callback: appends the bytes to the ServerReply that reply points to.
    static size_t rcv_data(char *data, size_t size, size_t count, void *reply);

    // Newest version first. Versions that are not three numbers cannot be ordered against the
    // others and follow them, in build-number order.
    static std::vector<BuildListEntry> sortBuildList(const BuildList &builds);
    // True when x's version is newer than y's, comparing the low 8 bits of each component.
    static bool _sortVersion(const BuildListEntry &x, const BuildListEntry &y);

  private:
    // Sends the request and splits an "ok" body into its non-empty lines; false (logged) for a
    // transport failure, a status other than 200 or a body not starting with "ok".
    bool request(const char *name, const char *baseUrl, const ServerParameters &parameters,
                 ServerReply &reply, std::vector<std::string_view> &lines) const;

    ServerLimits limits_;
    ServerTrust trust_;
    // Requests may run on several threads at once (a download on a worker).
    mutable std::mutex untrustedMutex_;
    mutable std::optional<UntrustedServer> untrusted_;
};
