// The sync task: carries the clients' requests to the shared link in the order they come, and
// hands every packet from the device to the client whose request it answers. Requests are not
// held up by one another: a device that is slow, or silent, on one request keeps answering the
// others, and each reply finds its requester by its content, however late it comes.

#include "broker/vPendingRequests.h"
#include "broker/vServerRecord.h"
#include "link/vLinkRecord.h"

#include <zmq.h>

#include <string>

namespace {

using Clock = PendingRequests::Clock;

class SyncTask {
  public:
    explicit SyncTask(vServer_ZeroMQ &broker) : broker_(broker) {}

    // [client identity, packet frame...] from the broker task: the frames go to the device back
    // to back.
    void takeRequests();
    // One packet frame from the link's filter.
    void takeDevicePacket();
    void forgetExpired() { pending_.forgetExpired(Clock::now()); }
    void flush() { pending_.clear(); }

  private:
    void carryOut(const std::string &client, const vPacket &request);
    // Sends [identity, reply, and the request it answers when there is one] to the broker task.
    void sendReply(const std::string &client, const vPacket &reply, const vPacket *request);

    vServer_ZeroMQ &broker_;
    PendingRequests pending_;
};

void SyncTask::takeRequests() {
    zmsg_t *message = zmsg_recv(broker_.commandConnected);
    zframe_t *identity = message != nullptr ? zmsg_first(message) : nullptr;
    if (identity == nullptr) {
        zmsg_destroy(&message);
        return;
    }
    const std::string client(reinterpret_cast<const char *>(zframe_data(identity)),
                             zframe_size(identity));
    for (zframe_t *frame = zmsg_next(message); frame != nullptr; frame = zmsg_next(message)) {
        vPacket *request = packetFromFrame(zframe_data(frame), zframe_size(frame));
        if (request != nullptr) {
            carryOut(client, *request);
        }
        vPacket_Destroy(&request);
    }
    zmsg_destroy(&message);
}

void SyncTask::carryOut(const std::string &client, const vPacket &request) {
    LinkCoreRef core = linkCore(broker_.linkId);
    // A request that cannot be sent gets no reply; its requester's own wait tells.
    if (core != nullptr && sendPacket(*core, &request) == vErrNone) {
        pending_.add(client, request, Clock::now());
    }
}

void SyncTask::takeDevicePacket() {
    zframe_t *frame = zframe_recv(broker_.replyBound);
    vPacket *packet =
        frame != nullptr ? packetFromFrame(zframe_data(frame), zframe_size(frame)) : nullptr;
    zframe_destroy(&frame);
    if (packet == nullptr) {
        return;
    }
    if (auto answered = pending_.answer(*packet, Clock::now())) {
        // A reply after its requester stopped waiting is dropped here: it answers nobody else.
        if (answered->inTime) {
            sendReply(answered->requester, *packet, &answered->request);
        }
    } else if (auto concerned = pending_.concerned(*packet)) {
        sendReply(*concerned, *packet, nullptr);
    }
    vPacket_Destroy(&packet);
}

void SyncTask::sendReply(const std::string &client, const vPacket &reply, const vPacket *request) {
    void *socket = zsock_resolve(broker_.commandConnected);
    zmq_send(socket, client.data(), client.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
    zmq_send(socket, &reply.address, frameSize(reply),
             (request != nullptr ? ZMQ_SNDMORE : 0) | ZMQ_DONTWAIT);
    if (request != nullptr) {
        zmq_send(socket, &request->address, frameSize(*request), ZMQ_DONTWAIT);
    }
}

// The pipe's message: the flush signal, or anything that ends the task.
bool takePipeMessage(zsock_t *pipe, SyncTask &task) {
    zmsg_t *message = zmsg_recv(pipe);
    const int signal = message != nullptr ? zmsg_signal(message) : -1;
    zmsg_destroy(&message);
    if (signal == vServer_FlushFIFO_Signal) {
        task.flush();
        return true;
    }
    return false;
}

} // namespace

void vServer_SyncTask(zsock_t *pipe, void *args) {
    auto &broker = *static_cast<vServer_ZeroMQ *>(args);
    SyncTask task(broker);
    zpoller_t *poller = zpoller_new(pipe, broker.commandConnected, broker.replyBound, nullptr);
    zsock_signal(pipe, 0);
    bool running = true;
    while (running) {
        void *ready = zpoller_wait(poller, kTaskPollMs);
        if (ready == broker.commandConnected) {
            task.takeRequests();
        } else if (ready == broker.replyBound) {
            task.takeDevicePacket();
        } else if (ready == pipe) {
            running = takePipeMessage(pipe, task);
        } else if (zpoller_terminated(poller)) {
            running = false;
        }
        task.forgetExpired();
    }
    zpoller_destroy(&poller);
}
