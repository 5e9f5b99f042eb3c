// The broker task: the only user of the client socket. Requests of all clients go to the sync
// task in arrival order, each message naming its client; the sync task's replies name the
// client they belong to, and stream samples go to the clients that switched their streams on.

#include "broker/vServerBeaconAnswer.h"
#include "broker/vServerPools.h"
#include "broker/vServerRecord.h"
#include "broker/vStreamSubscriptions.h"

#include <quillmark/vCommands.h>
#include <quillmark/vUei.h>

#include <zmq.h>

#include <string>
#include <vector>

namespace {

using Identity = std::string;

class BrokerTask {
  public:
    explicit BrokerTask(vServer_ZeroMQ &broker) : broker_(broker), beacon_(broker) {}

    void takeClientMessage();
    void takeSyncReply();
    void forwardStreamBatch();
    void answerBeacon() { beacon_.takeMessage(); }
    void afterPoll() { beacon_.quietenWhenDue(); }

  private:
    // Sends [client, frames...] to the sync task, which sends the frames to the device back to
    // back.
    void forward(const Identity &client, const std::vector<PacketFrame> &frames);
    // False when the message could not be sent; zmq_errno() then tells EHOSTUNREACH for a client
    // that has gone away from a full pipe (EAGAIN), whose message is merely dropped.
    bool sendToClient(const Identity &client, const uint8_t *bytes, size_t size);
    void countSubscribers() {
        broker_.subscriberCount = static_cast<uint32_t>(subscriptions_.clientCount());
    }

    vServer_ZeroMQ &broker_;
    BeaconAnswer beacon_;
    StreamSubscriptions subscriptions_;
    ByteSequencePools pools_;
};

// One received message as its frames; empty when receiving failed.
std::vector<PacketFrame> receiveFrames(zsock_t *socket) {
    std::vector<PacketFrame> frames;
    zmsg_t *message = zmsg_recv(socket);
    if (message == nullptr) {
        return frames;
    }
    for (zframe_t *frame = zmsg_first(message); frame != nullptr; frame = zmsg_next(message)) {
        frames.emplace_back(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
    }
    zmsg_destroy(&message);
    return frames;
}

bool sendFrame(zsock_t *socket, const uint8_t *bytes, size_t size, int flags = 0) {
    return zmq_send(zsock_resolve(socket), bytes, size, flags | ZMQ_DONTWAIT) >= 0;
}

bool isForceRoute(const vPacket &packet) {
    return packet.address == cmdFORCEROUTE && packet.dataSize == 1;
}

void BrokerTask::takeClientMessage() {
    std::vector<PacketFrame> message = receiveFrames(broker_.clientSocket);
    if (message.size() != 2) {
        return;
    }
    const Identity client(message[0].begin(), message[0].end());
    const PacketFrame &payload = message[1];
    vPacket *packet = packetFromFrame(payload.data(), payload.size());
    if (packet == nullptr) {
        return;
    }
    std::vector<PacketFrame> frames = {payload};
    auto outcome = ByteSequencePools::Outcome::notPooled;
    if (vUEI_isUEIPayload(packet)) {
        outcome = pools_.offer(client, *packet, &frames);
    }
    subscriptions_.take(client, *packet);
    countSubscribers();
    const bool refused = isForceRoute(*packet);
    vPacket_Destroy(&packet);
    if (outcome == ByteSequencePools::Outcome::held ||
        outcome == ByteSequencePools::Outcome::dropped || refused) {
        return;
    }
    forward(client, frames);
}

void BrokerTask::forward(const Identity &client, const std::vector<PacketFrame> &frames) {
    sendFrame(broker_.commandBound, reinterpret_cast<const uint8_t *>(client.data()), client.size(),
              ZMQ_SNDMORE);
    for (size_t i = 0; i < frames.size(); ++i) {
        sendFrame(broker_.commandBound, frames[i].data(), frames[i].size(),
                  i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
    }
}

bool BrokerTask::sendToClient(const Identity &client, const uint8_t *bytes, size_t size) {
    zsock_t *socket = broker_.clientSocket;
    if (!sendFrame(socket, reinterpret_cast<const uint8_t *>(client.data()), client.size(),
                   ZMQ_SNDMORE)) {
        return false;
    }
    return sendFrame(socket, bytes, size);
}

void BrokerTask::takeSyncReply() {
    std::vector<PacketFrame> message = receiveFrames(broker_.commandBound);
    if (message.size() < 2) {
        return;
    }
    const Identity client(message[0].begin(), message[0].end());
    const PacketFrame &reply = message[1];
    if (message.size() == 3) {
        vPacket *request = packetFromFrame(message[2].data(), message[2].size());
        vPacket *answer = packetFromFrame(reply.data(), reply.size());
        if (request != nullptr && answer != nullptr) {
            subscriptions_.takeReply(client, *request, *answer);
            countSubscribers();
        }
        vPacket_Destroy(&request);
        vPacket_Destroy(&answer);
    }
    sendToClient(client, reply.data(), reply.size());
}

void BrokerTask::forwardStreamBatch() {
    std::vector<PacketFrame> message = receiveFrames(broker_.deviceBound);
    if (message.empty()) {
        return;
    }
    const PacketFrame &batch = message.front();
    for (const Identity &client : subscriptions_.clients()) {
        std::vector<uint8_t> samples =
            subscriptions_.samplesFor(client, batch.data(), batch.size());
        // A client that has gone away can no longer be reached: it stops being a subscriber.
        if (!samples.empty() && !sendToClient(client, samples.data(), samples.size()) &&
            zmq_errno() == EHOSTUNREACH) {
            subscriptions_.remove(client);
        }
    }
    countSubscribers();
}

} // namespace

void vServer_BrokerTask(zsock_t *pipe, void *args) {
    auto &broker = *static_cast<vServer_ZeroMQ *>(args);
    BrokerTask task(broker);
    zpoller_t *poller =
        zpoller_new(pipe, broker.commandBound, broker.clientSocket, broker.deviceBound, nullptr);
    if (broker.beacon != nullptr) {
        zpoller_add(poller, broker.beacon);
    }
    zsock_signal(pipe, 0);
    bool running = true;
    while (running) {
        void *ready = zpoller_wait(poller, kTaskPollMs);
        if (ready == pipe) {
            // Any message on the pipe ends the task.
            zmsg_t *message = zmsg_recv(pipe);
            zmsg_destroy(&message);
            running = false;
        } else if (ready == broker.commandBound) {
            task.takeSyncReply();
        } else if (ready == broker.clientSocket) {
            task.takeClientMessage();
        } else if (ready == broker.deviceBound) {
            task.forwardStreamBatch();
        } else if (ready != nullptr && ready == broker.beacon) {
            task.answerBeacon();
        } else if (zpoller_terminated(poller)) {
            running = false;
        }
        task.afterPoll();
    }
    zpoller_destroy(&poller);
}
