/* A program that uses the installed library the way a downstream project would: from C, through
 * the flat interface only. It queues a packet, takes it back and checks what it gets, then prints
 * the library's version. Exit 0 when everything answered as documented. */
#include <quillmark/vErr.h>
#include <quillmark/vPacket.h>
#include <quillmark/vPacketFifo.h>
#include <quillmark/vVersion.h>

#include <stdio.h>
#include <string.h>

static int fail(const char *what, vErr code) {
    fprintf(stderr, "%s: %s (%s)\n", what, vError_GetErrorText(code),
            vError_GetErrorDescription(code));
    return 1;
}

int main(void) {
    const uint8_t request[] = {3, 0x41, 0x20};
    vPacket *packet = vPacket_CreateWithData(2, sizeof request, request);
    uint64_t queue = vPacketFifo_Create();
    if (packet == NULL || queue == 0) {
        return fail("setting up", vErrMemory);
    }
    vErr result = vPacketFifo_Put(queue, packet);
    vPacket_Destroy(&packet);
    if (result != vErrNone) {
        return fail("vPacketFifo_Put", result);
    }
    vPacket *copy = vPacketFifo_Await(queue, 100);
    bool same = copy != NULL && copy->address == 2 && copy->dataSize == sizeof request &&
                memcmp(copy->data, request, sizeof request) == 0;
    vPacket_Destroy(&copy);
    vPacketFifo_Destroy(&queue);
    if (!same) {
        return fail("the queued packet came back changed", vErrPacket);
    }
    printf("libquillmark %s\n", vVersion_GetString());
    return 0;
}
