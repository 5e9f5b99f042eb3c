#pragma once
// Which streams each client of a broker has switched on, so that a client receives the samples
// of those streams only, and none once it has switched them off again or the device refused
// them.

#include <quillmark/vPacket.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class StreamSubscriptions {
  public:
    // Takes a client's request on its way to the device: switching a stream on adds its key,
    // switching off removes every key of the client's that the given key matches.
    void take(const std::string &client, const vPacket &request);
    // Takes the device's reply to a client's request: a refused switch on withdraws its key.
    void takeReply(const std::string &client, const vPacket &request, const vPacket &reply);
    // The packet frames of the batch that the client switched on, back to back.
    std::vector<uint8_t> samplesFor(const std::string &client, const uint8_t *batch,
                                    size_t size) const;
    std::vector<std::string> clients() const;
    void remove(const std::string &client) { keys_.erase(client); }
    size_t clientCount() const { return keys_.size(); }

  private:
    void withdraw(const std::string &client, uint64_t key);

    // Per client, the keys of its streams (subindex STREAM_WILDCARD); a client without keys has
    // no entry.
    std::map<std::string, std::vector<uint64_t>> keys_;
};
