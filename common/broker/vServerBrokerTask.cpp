// The broker task: the only user of the client socket. Requests of all clients go to the sync
// task in arrival order while the request queue remembers who asked; the sync task's answers
// come back in the same order, so each reply goes to the front requester.

#include "broker/vServerBeaconAnswer.h"
#include "broker/vServerPools.h"
#include "broker/vServerRecord.h"

#include <quillmark/vCommands.h>
#include <quillmark/vUei.h>

#include <zmq.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

using Identity = std::string;

class BrokerTask {
  public:
    explicit BrokerTask(vServer_ZeroMQ &broker) : broker_(broker), beacon_(broker) {}

    void takeClientMessage();
    void takeSyncAnswer();
    void forwardStreamBatch();
    void answerBeacon() { beacon_.takeMessage(); }
    void afterPoll() { beacon_.quietenWhenDue(); }
    void flush() { requests_.clear(); }

  private:
    void subscribe(const Identity &client);
    // Sends frames towards the device; the client waits for an answer when the last one expects
    // a reply, and only then joins the request queue, so that every queued requester gets
    // exactly one answer from the sync task.
    void forward(const Identity &client, const std::vector<PacketFrame> &frames);
    // False when the message could not be sent; zmq_errno() then tells EHOSTUNREACH for a client
    // that has gone away from a full pipe (EAGAIN), whose message is merely dropped.
    bool sendToClient(const Identity &client, const uint8_t *bytes, size_t size);

    vServer_ZeroMQ &broker_;
    BeaconAnswer beacon_;
    std::deque<Identity> requests_;
    std::vector<Identity> subscribers_;
    ByteSequencePools pools_;
    uint16_t repliesExpected_ = 0;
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

bool isStreamSubscription(const vPacket &packet) {
    return packet.dataSize == kStreamEnableSize && packet.data[0] == cmdSTREAM &&
           packet.data[1] == kStreamEnableOption;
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
    if (isStreamSubscription(*packet)) {
        subscribe(client);
    }
    std::vector<PacketFrame> frames = {payload};
    auto outcome = ByteSequencePools::Outcome::notPooled;
    if (vUEI_isUEIPayload(packet)) {
        outcome = pools_.offer(client, *packet, &frames);
    }
    const bool refused = isForceRoute(*packet);
    vPacket_Destroy(&packet);
    if (outcome == ByteSequencePools::Outcome::held ||
        outcome == ByteSequencePools::Outcome::dropped || refused) {
        return;
    }
    forward(client, frames);
}

void BrokerTask::forward(const Identity &client, const std::vector<PacketFrame> &frames) {
    bool sent = true;
    for (const PacketFrame &frame : frames) {
        sent = sendFrame(broker_.commandBound, frame.data(), frame.size());
    }
    vPacket *last = packetFromFrame(frames.back().data(), frames.back().size());
    if (sent && last != nullptr && expectsReply(*last)) {
        requests_.push_back(client);
    }
    vPacket_Destroy(&last);
}

void BrokerTask::subscribe(const Identity &client) {
    if (std::find(subscribers_.begin(), subscribers_.end(), client) == subscribers_.end()) {
        subscribers_.push_back(client);
        broker_.subscriberCount = static_cast<uint32_t>(subscribers_.size());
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

void BrokerTask::takeSyncAnswer() {
    std::vector<PacketFrame> message = receiveFrames(broker_.commandBound);
    if (message.empty() || requests_.empty()) {
        return;
    }
    const PacketFrame &frame = message.front();
    const Identity client = requests_.front();
    requests_.pop_front();
    if (!isServerCommand(frame.data(), frame.size())) {
        sendToClient(client, frame.data(), frame.size());
        if (repliesExpected_ > 0) {
            --repliesExpected_;
        }
        return;
    }
    if (frame[0] == SERVER_CMD_INCOMING_PACKETS) {
        repliesExpected_ = static_cast<uint16_t>(frame[1] << 8 | frame[2]);
        requests_.insert(requests_.begin(), repliesExpected_, client);
    }
}

void BrokerTask::forwardStreamBatch() {
    std::vector<PacketFrame> message = receiveFrames(broker_.deviceBound);
    if (message.empty()) {
        return;
    }
    const PacketFrame &batch = message.front();
    // A client that has gone away can no longer be reached: it stops being a subscriber.
    std::erase_if(subscribers_, [&](const Identity &client) {
        return !sendToClient(client, batch.data(), batch.size()) && zmq_errno() == EHOSTUNREACH;
    });
    broker_.subscriberCount = static_cast<uint32_t>(subscribers_.size());
}

// The pipe's message: the flush signal, or anything that ends the task.
bool takePipeMessage(zsock_t *pipe, BrokerTask &task) {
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
            running = takePipeMessage(pipe, task);
        } else if (ready == broker.commandBound) {
            task.takeSyncAnswer();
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
