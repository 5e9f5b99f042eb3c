/*
 * Keeps, per client, the stream key patterns that client switched on, and cuts a batch of
 * back-to-back packet frames down to the frames those patterns cover. take sees each request on
 * its way to the device and takeReply sees the device's reply to it, so an enable is recorded at
 * once and withdrawn again if the device refuses it. A pattern element equal to STREAM_WILDCARD
 * matches any value.
 */
#include "broker/vStreamSubscriptions.h"

#include "broker/vServerProtocol.h"

#include <quillmark/vCommands.h>
#include <quillmark/vStreamKey.h>
#include <quillmark/vUei.h>

#include <algorithm>
#include <iterator>

namespace {

// The subindex is left out, so a pattern covers every subindex of a stream.
constexpr int32_t kSwitchedElements[] = {STREAM_KEY_MODULE, STREAM_KEY_COMMAND, STREAM_KEY_OPTION,
                                         STREAM_KEY_INDEX};

bool isStreamSwitch(const vPacket &packet, uint8_t option) {
    return packet.dataSize == kStreamSwitchSize && packet.data[0] == cmdSTREAM &&
           packet.data[1] == option;
}

uint64_t switchedKey(const vPacket &request) {
    // The switch request carries module, command, option and index as four bytes starting at
    // kStreamSwitchKeyAt.
    const uint8_t *key = &request.data[kStreamSwitchKeyAt];
    return vStreamKey_Create(key[0], key[1], key[2], key[3], STREAM_WILDCARD);
}

// True when each element of `pattern` equals the key's or is STREAM_WILDCARD.
bool covers(uint64_t pattern, uint64_t key) {
    return std::all_of(
        std::begin(kSwitchedElements), std::end(kSwitchedElements), [&](int32_t element) {
            const uint8_t wanted = vStreamKey_GetElement(pattern, element);
            return wanted == STREAM_WILDCARD || wanted == vStreamKey_GetElement(key, element);
        });
}

size_t frameLength(const uint8_t *frame) {
    // Two bytes of address and size byte, then the size byte's count of bytes: a size byte of 5
    // gives a 7-byte frame.
    return 2u + frame[1];
}

// The stream of a sample's frame [address, size, command, option, index | 0x40, ...].
uint64_t sampleKey(const uint8_t *frame) {
    // Option and index are masked, so flag bits such as the 0x40 in the index byte do not enter
    // the key.
    return vStreamKey_Create(frame[0], frame[2], frame[3] & UEI_OPTION_MASK,
                             frame[4] & UEI_INDEX_MASK, 0);
}

bool refused(const vPacket &reply) {
    // A refusal needs the error flag in the index byte and a payload whose first byte is an error
    // code other than vErrNone.
    return reply.dataSize > UEI_HEADER_SIZE && (reply.data[2] & UEI_INDEX_ERROR) != 0 &&
           reply.data[UEI_HEADER_SIZE] != vErrNone;
}

} // namespace

void StreamSubscriptions::take(const std::string &client, const vPacket &request) {
    if (isStreamSwitch(request, kStreamEnableOption)) {
        std::vector<uint64_t> &keys = keys_[client];
        // Enabling the same stream twice keeps a single key.
        if (std::find(keys.begin(), keys.end(), switchedKey(request)) == keys.end()) {
            keys.push_back(switchedKey(request));
        }
    } else if (isStreamSwitch(request, kStreamDisableOption)) {
        withdraw(client, switchedKey(request));
    }
}

void StreamSubscriptions::takeReply(const std::string &client, const vPacket &request,
                                    const vPacket &reply) {
    if (isStreamSwitch(request, kStreamEnableOption) && refused(reply)) {
        withdraw(client, switchedKey(request));
    }
}

void StreamSubscriptions::withdraw(const std::string &client, uint64_t pattern) {
    auto found = keys_.find(client);
    if (found == keys_.end()) {
        return;
    }
    // A disable removes every key its pattern covers; a client left without keys loses its entry,
    // so clientCount counts only subscribed clients.
    std::erase_if(found->second, [pattern](uint64_t key) { return covers(pattern, key); });
    if (found->second.empty()) {
        keys_.erase(found);
    }
}

std::vector<uint8_t> StreamSubscriptions::samplesFor(const std::string &client,
                                                     const uint8_t *batch, size_t size) const {
    std::vector<uint8_t> samples;
    auto found = keys_.find(client);
    if (found == keys_.end()) {
        return samples;
    }
    const std::vector<uint64_t> &subscribed = found->second;
    // The first check keeps frame[1] inside the batch; a frame whose length runs past size ends
    // the walk, and its bytes are not forwarded.
    for (size_t at = 0; at + 2 <= size && at + frameLength(batch + at) <= size;
         at += frameLength(batch + at)) {
        const uint8_t *frame = batch + at;
        // A frame whose size byte is below UEI_HEADER_SIZE is skipped.
        if (frame[1] < UEI_HEADER_SIZE) {
            continue;
        }
        const uint64_t key = sampleKey(frame);
        if (std::any_of(subscribed.begin(), subscribed.end(),
                        [key](uint64_t pattern) { return covers(pattern, key); })) {
            samples.insert(samples.end(), frame, frame + frameLength(frame));
        }
    }
    return samples;
}

std::vector<std::string> StreamSubscriptions::clients() const {
    std::vector<std::string> clients;
    for (const auto &[client, keys] : keys_) {
        clients.push_back(client);
    }
    return clients;
}
