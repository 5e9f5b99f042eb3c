// The link engine's receive path, run on this thread over a stream that yields the input: frame
// assembly, alignment, heartbeat answers and the incoming queue.
#include "FuzzInput.h"

#include "link/vLinkRecord.h"

#include <quillmark/vPacketFifo.h>

namespace {

struct Source {
    FuzzInput input;
    LinkCore *core;
};

// At the end of the input the loop is told to stop, as a link being destroyed would be.
vErr sourceGet(uint8_t *byte, void *ref) {
    auto *source = static_cast<Source *>(ref);
    if (source->input.empty()) {
        source->core->running = false;
        return vErrNotReady;
    }
    *byte = source->input.byte();
    return vErrNone;
}

vErr sourceWait(uint32_t, void *) {
    return vErrTimeout;
}

uint8_t everyPacket(const vPacket *, const void *) {
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    LinkCore core;
    Source source{FuzzInput(data, size), &core};
    core.stream = vStream_Create(sourceGet, nullptr, nullptr, nullptr, &source);
    vStream_SetWaitProc(core.stream, sourceWait);
    core.incoming = vPacketFifo_Create();
    core.outgoing = vPacketFifo_Create();
    core.receivePacket = vPacket_Create();
    core.running = true;
    receiveLoop(core);
    while (vPacket *packet = vPacketFifo_GetFirst(core.incoming, everyPacket, nullptr)) {
        fuzzExpect(packet->dataSize <= V_PACKET_MAX_DATA, "a filed packet fits its data");
        vPacket_Destroy(&packet);
    }
    return 0;
}
