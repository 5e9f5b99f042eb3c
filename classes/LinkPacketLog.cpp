#include "LinkState.h"

#include <quillmark/vFile.h>
#include <quillmark/vLinkPacketLog.h>
#include <quillmark/vTime.h>

#include <array>
#include <cstring>
#include <mutex>

namespace Veltrona::Quillmark {

namespace {

// The largest record the writer takes at once: one frame, or a marker text.
constexpr uint32_t kLogRecordMax = 64;
// The writer's pause when the log is empty.
constexpr uint32_t kIdleLogPauseMs = 5;
constexpr char kStartMarker[] = "START";

// Runs on the logger's worker: moves one record of the link's packet log into the file.
void writePacketLogRecord(vFileHandle file, uint32_t linkId) {
    std::array<uint8_t, kLogRecordMax> record{};
    uint8_t kind = 0;
    uint32_t length = record.size();
    if (vLink_PacketDebug_Read(static_cast<int32_t>(linkId), &kind, &length, record.data()) !=
        vErrNone) {
        vTime_MSSleep(kIdleLogPauseMs);
        return;
    }
    vFile_Printf(file, "%u %s ", length, kind == kPacketLogSent ? ">" : "<");
    for (uint32_t at = 0; at < length; ++at) {
        if (kind == kPacketLogMarker) {
            // A marker is text; its terminating zero does not belong in a text file.
            if (record[at] != 0) {
                vFile_Printf(file, "%c", record[at]);
            }
        } else {
            vFile_Printf(file, "0x%X ", record[at]);
        }
    }
    vFile_Printf(file, "\r\n");
}

// The logger for the link in use; made anew when the object connected to another link since.
// Under packetLogMutex.
vErr preparePacketLogger(Link::State &state, int32_t linkId, const char *path) {
    if (state.packetLogger != nullptr && state.packetLoggerLinkId == linkId) {
        return vErrNone;
    }
    vLogger_Destroy(&state.packetLogger);
    state.packetLogger = vLogger_Create(static_cast<uint32_t>(linkId), writePacketLogRecord, path);
    if (state.packetLogger == nullptr) {
        return vErrResource;
    }
    state.packetLoggerLinkId = linkId;
    return vErrNone;
}

} // namespace

vErr Link::enablePacketLog(const char *path) {
    const int32_t id = state->linkId;
    if (id == 0) {
        return vErrConfiguration;
    }
    if (vErr enabled = vLink_PacketDebug_Enable(id)) {
        return enabled;
    }
    std::lock_guard guard(state->packetLogMutex);
    if (vErr prepared = preparePacketLogger(*state, id, path)) {
        return prepared;
    }
    if (vErr started = vLogger_Enable(state->packetLogger)) {
        return started;
    }
    return vLink_PacketDebug_Write(id, kPacketLogMarker, sizeof kStartMarker,
                                   reinterpret_cast<const uint8_t *>(kStartMarker));
}

vErr Link::disablePacketLog() {
    const int32_t id = state->linkId;
    if (id == 0) {
        return vErrConfiguration;
    }
    vLink_PacketDebug_Disable(id);
    std::lock_guard guard(state->packetLogMutex);
    return vLogger_Disable(state->packetLogger);
}

} // namespace Veltrona::Quillmark
