// The broker task: the only user of the client socket. Requests of all clients go to the device
// in arrival order, the device's packets to the clients they belong to, and stream samples to
// the clients that switched their streams on. One thread does it all, so that a request and its
// reply cross no more threads than the link's own; while replies come in lockstep, it reads them
// from the device itself, so that they cross none of the link's threads either.

#include "broker/vServerBeaconAnswer.h"
#include "broker/vServerDeviceExchange.h"
#include "broker/vServerDeviceReading.h"
#include "broker/vServerPools.h"
#include "broker/vServerRecord.h"
#include "broker/vStreamSubscriptions.h"

#include <quillmark/vCommands.h>
#include <quillmark/vUei.h>

#include <zmq.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Identity = std::string;

class BrokerTask {
  public:
    explicit BrokerTask(vServer_ZeroMQ &broker)
        : broker_(broker), beacon_(broker), exchange_(broker.linkId), reading_(broker.linkId) {}
    ~BrokerTask() { reading_.follow(false); }
    BrokerTask(const BrokerTask &) = delete;
    BrokerTask &operator=(const BrokerTask &) = delete;

    void takeClientMessage();
    // One packet frame from the reply pair.
    void takeDevicePacket();
    void forwardStreamBatch();
    void answerBeacon() { beacon_.takeMessage(); }
    void flush() { exchange_.flush(); }
    bool readsDevice() const { return reading_.due(); }
    // Reads the device and sends on what it brought.
    void readDevice();
    void afterPoll() {
        beacon_.quietenWhenDue();
        exchange_.forgetExpired();
        reading_.follow(exchange_.awaitsReplies());
    }

  private:
    // Sends the frames to the device back to back.
    void forward(const Identity &client, const std::vector<PacketFrame> &frames);
    // False when the message could not be sent; zmq_errno() then tells EHOSTUNREACH for a client
    // that has gone away from a full pipe (EAGAIN), whose message is merely dropped.
    bool sendToClient(const Identity &client, const uint8_t *bytes, size_t size);
    // Sends a packet from the device to the client it belongs to.
    void deliver(const vPacket &packet);
    void countSubscribers() {
        broker_.subscriberCount = static_cast<uint32_t>(subscriptions_.clientCount());
    }

    vServer_ZeroMQ &broker_;
    BeaconAnswer beacon_;
    DeviceExchange exchange_;
    DeviceReading reading_;
    StreamSubscriptions subscriptions_;
    ByteSequencePools pools_;
    uint64_t repliesTaken_ = 0;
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

bool hasMessage(zsock_t *socket) {
    return (zsock_events(socket) & ZMQ_POLLIN) != 0;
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
    for (const PacketFrame &frame : frames) {
        vPacket *request = packetFromFrame(frame.data(), frame.size());
        if (request != nullptr) {
            exchange_.carryOut(client, *request);
        }
        vPacket_Destroy(&request);
    }
    reading_.resume();
}

bool BrokerTask::sendToClient(const Identity &client, const uint8_t *bytes, size_t size) {
    zsock_t *socket = broker_.clientSocket;
    if (!sendFrame(socket, reinterpret_cast<const uint8_t *>(client.data()), client.size(),
                   ZMQ_SNDMORE)) {
        return false;
    }
    return sendFrame(socket, bytes, size);
}

void BrokerTask::deliver(const vPacket &packet) {
    reading_.resume();
    if (auto destination = exchange_.route(packet)) {
        if (destination->request.has_value()) {
            subscriptions_.takeReply(destination->client, *destination->request, packet);
            countSubscribers();
        }
        sendToClient(destination->client, &packet.address, frameSize(packet));
    }
}

void BrokerTask::takeDevicePacket() {
    ++repliesTaken_;
    zframe_t *frame = zframe_recv(broker_.replyBound);
    vPacket *packet =
        frame != nullptr ? packetFromFrame(zframe_data(frame), zframe_size(frame)) : nullptr;
    zframe_destroy(&frame);
    if (packet != nullptr) {
        deliver(*packet);
    }
    vPacket_Destroy(&packet);
}

void BrokerTask::readDevice() {
    reading_.readOnce();
    if (broker_.readByTask.empty()) {
        return;
    }
    // Those the receive thread read before are in the reply pair already, and go first.
    while (repliesTaken_ < broker_.repliesPipedBeforeTaskRead) {
        takeDevicePacket();
    }
    const std::vector<PacketFrame> read = std::exchange(broker_.readByTask, {});
    for (const PacketFrame &frame : read) {
        vPacket *packet = packetFromFrame(frame.data(), frame.size());
        if (packet != nullptr) {
            deliver(*packet);
        }
        vPacket_Destroy(&packet);
    }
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

// The pipe's message: the flush signal, or anything that ends the task; false for the end.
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
    broker.taskThread = std::this_thread::get_id();
    // The device's packets come before new requests, so that a reply never waits behind them.
    zpoller_t *poller =
        zpoller_new(pipe, broker.replyBound, broker.clientSocket, broker.deviceBound, nullptr);
    if (broker.beacon != nullptr) {
        zpoller_add(poller, broker.beacon);
    }
    zsock_signal(pipe, 0);
    bool running = true;
    while (running) {
        // A request or a stop that is there already comes before a read of the device. Asking
        // these two alone costs a fraction of a poll of every socket: the reply pair is emptied
        // before what a read brings is sent on, and stream batches and beacons wait for one
        // read at most.
        if (task.readsDevice() && !hasMessage(broker.clientSocket) && !hasMessage(pipe)) {
            task.readDevice();
            task.afterPoll();
            continue;
        }
        void *ready = zpoller_wait(poller, task.readsDevice() ? 0 : kTaskPollMs);
        if (ready == pipe) {
            running = takePipeMessage(pipe, task);
        } else if (ready == broker.replyBound) {
            task.takeDevicePacket();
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
