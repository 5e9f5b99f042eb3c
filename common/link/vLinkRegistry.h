#pragma once
// The process-wide registry of open links: issues link ids (never re-used), finds the link
// already open for a device so that further users share it, and counts those users.
//
// Every function takes the registry's mutex for its own duration only. An entry found by a
// lookup stays valid for as long as the caller holds it, even when another thread extracts it
// meanwhile; the use count is what keeps the link itself alive.

#include <quillmark/vLinkSpec.h>

#include <cstdint>
#include <memory>
#include <vector>

// The link engine's per-link record, owned and freed by the engine.
struct vLinkRecord;
// The sharing broker attached to a link that is shared as a server.
class vServer_ZeroMQ;

// The key of a link made on a caller's own stream: it names no device.
inline constexpr uint32_t kLinkKeyCallerStream = 0xFFFFFFFF;

struct vLinkEntry {
    int32_t id = 0;
    // A second link released together with this one (a broker client's USB link), or 0.
    int32_t pairedId = 0;
    vServer_ZeroMQ *server = nullptr;
    // The serial number (USB, serial), the IPv4 address (TCP/IP, vEther) or
    // kLinkKeyCallerStream.
    uint32_t key = 0;
    // TCP port for TCP/IP and vEther links, the instance among devices with one serial number
    // for USB links, else 0.
    uint32_t port = 0;
    // For vEther links, the process-wide client sequence number at creation, else 0.
    uint32_t clientSequence = 0;
    // How the stream is made again on reset; linkTypeInvalid for a caller's stream.
    linkType transport = linkTypeInvalid;
    // Changed only through sChangeUseCount.
    int16_t useCount = 0;
    vLinkRecord *link = nullptr;
};
using vLinkEntryRef = std::shared_ptr<vLinkEntry>;

// Registers a link under the next id, with use count 0; 0 when memory is short. The caller
// writes the id into its link record.
int32_t sCreate2(uint32_t key, uint32_t port, uint32_t clientSequence, linkType transport,
                 vLinkRecord *link);
// The entry with this id, or null.
vLinkEntryRef sLookupEntryByID(int32_t id);
// The newest entry opened for `key`, or null; port and transport are not compared, but broker
// client links, whose key is a broker's address, are never found by key.
vLinkEntryRef sLookupEntryByKey(uint32_t key);
// Takes the entry with this id out of the registry and hands it to the caller; null when absent.
vLinkEntryRef sExtractEntry(int32_t id);
// Adds `delta` to the entry's use count and answers the new count. A null entry is ignored and
// answers 0.
int16_t sChangeUseCount(const vLinkEntryRef &entry, int16_t delta);

// The steps below look an entry up and change its use in one hold of the registry's lock, so
// that a user arriving for a link and the last user leaving it never cross: either the link
// gets its new user before the last release, or the release takes it out first.

// The newest entry opened for `key` with one use added, or null. An entry with a broker attached
// is answered without a use added: that device is reached only as the broker's client.
vLinkEntryRef sAddUseByKey(uint32_t key);
// The same for the newest entry opened for `key` whose port is `port` too: of several USB
// devices with one serial number, the one of that instance.
vLinkEntryRef sAddUseByKeyAndPort(uint32_t key, uint32_t port);
// The newest entry opened for `key` with a broker attached, with one use added, or null.
vLinkEntryRef sAddUseOfServer(uint32_t key);
// Attaches the broker that shares the entry's device from now on.
void sAttachServer(const vLinkEntryRef &entry, vServer_ZeroMQ *server);
// The ids of every link of this transport, newest first.
std::vector<int32_t> sIdsByTransport(linkType transport);
// The entry with this id with one use added, or null.
vLinkEntryRef sAddUseByID(int32_t id);

enum class UseRelease { unknownId, stillInUse, lastUser };
// Takes one use from the entry with this id; the last use takes the entry out of the registry
// and hands it to *extracted.
UseRelease sReleaseUse(int32_t id, vLinkEntryRef *extracted);
