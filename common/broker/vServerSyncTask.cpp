// The sync task: carries the requests to the shared link one at a time and hands back, for each
// request that expects replies, exactly one answer: the replies, or word that none came.

#include "broker/vServerRecord.h"
#include "link/vLinkRecord.h"

#include <zmq.h>

#include <chrono>
#include <vector>

namespace {

// Each wait for a reply is cut into slices, so that a stopping broker is not held up.
constexpr uint32_t kReplyWaitSliceMs = 50;

class SyncTask {
  public:
    explicit SyncTask(vServer_ZeroMQ &broker) : broker_(broker) {}

    void carryOut(const vPacket &request);

  private:
    vPacket *awaitReply(LinkCore &core);
    std::vector<vPacket *> collectReplies(LinkCore &core);
    void sendCommand(ServerCommand command, uint16_t count = 0);
    void sendReply(const vPacket &reply);

    vServer_ZeroMQ &broker_;
};

uint8_t acceptEvery(const vPacket *, const void *) {
    return 1;
}

void SyncTask::carryOut(const vPacket &request) {
    const bool answered = expectsReply(request);
    LinkCoreRef core = linkCore(broker_.linkId);
    if (core != nullptr && answered) {
        // Whatever arrived before this request was sent cannot be its reply; left queued, it
        // would be handed to this requester instead of the reply.
        vPacketFifo_DrainPackets(core->incoming, acceptEvery, nullptr);
    }
    if (core == nullptr || sendPacket(*core, &request) != vErrNone) {
        if (answered) {
            sendCommand(SERVER_CMD_DROPPED_PACKET);
        }
        return;
    }
    if (!answered) {
        return;
    }
    std::vector<vPacket *> replies = collectReplies(*core);
    if (replies.empty()) {
        sendCommand(SERVER_CMD_DROPPED_PACKET);
        return;
    }
    sendCommand(SERVER_CMD_INCOMING_PACKETS, static_cast<uint16_t>(replies.size()));
    for (vPacket *reply : replies) {
        sendReply(*reply);
        vPacket_Destroy(&reply);
    }
}

vPacket *SyncTask::awaitReply(LinkCore &core) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    while (!broker_.stopping && Clock::now() < deadline) {
        if (vPacket *reply = vPacketFifo_Await(core.incoming, kReplyWaitSliceMs)) {
            return reply;
        }
    }
    return nullptr;
}

std::vector<vPacket *> SyncTask::collectReplies(LinkCore &core) {
    std::vector<vPacket *> replies;
    while (vPacket *reply = awaitReply(core)) {
        replies.push_back(reply);
        if (!continuesSequence(*reply)) {
            break;
        }
    }
    return replies;
}

void SyncTask::sendCommand(ServerCommand command, uint16_t count) {
    const uint8_t frame[kServerCommandSize] = {command, static_cast<uint8_t>(count >> 8),
                                               static_cast<uint8_t>(count & 0xFF)};
    zmq_send(zsock_resolve(broker_.commandConnected), frame, sizeof frame, ZMQ_DONTWAIT);
}

void SyncTask::sendReply(const vPacket &reply) {
    zmq_send(zsock_resolve(broker_.commandConnected), &reply.address, frameSize(reply),
             ZMQ_DONTWAIT);
}

void takeRequest(zsock_t *socket, SyncTask &task) {
    zframe_t *frame = zframe_recv(socket);
    if (frame == nullptr) {
        return;
    }
    vPacket *request = packetFromFrame(zframe_data(frame), zframe_size(frame));
    zframe_destroy(&frame);
    if (request != nullptr) {
        task.carryOut(*request);
        vPacket_Destroy(&request);
    }
}

} // namespace

void vServer_SyncTask(zsock_t *pipe, void *args) {
    auto &broker = *static_cast<vServer_ZeroMQ *>(args);
    SyncTask task(broker);
    zpoller_t *poller = zpoller_new(pipe, broker.commandConnected, nullptr);
    zsock_signal(pipe, 0);
    while (true) {
        void *ready = zpoller_wait(poller, kTaskPollMs);
        if (ready == broker.commandConnected) {
            takeRequest(broker.commandConnected, task);
        } else if (ready == pipe || zpoller_terminated(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
}
