// A program that uses a link-sharing broker from a process of its own: it shares a device as the
// broker's owner, or connects to a broker as a client and runs requests against the device,
// checking that every packet it receives is a reply to one of its own requests.
//
// Prints "ready", then takes one command per line on standard input and answers one line:
//   serve SERIAL LOCALONLY [ADDRESS]
//                               share the USB device, serving ADDRESS (dotted; by default
//                               127.0.0.1): "served ID PORT"
//   connect PORT                a client link to the broker on 127.0.0.1: "connected ID"
//   echo ADDRESS TAG COUNT      COUNT echo round trips tagged TAG: "done ok=N foreign=N missing=N"
//   mix ADDRESS TAG COUNT       the same, each round adding packets that get no reply (the
//                               middle of a byte sequence to another module, a force-route
//                               frame) and every fourth round a three-packet byte sequence
//   subscribe ADDRESS [COMMAND OPTION INDEX]
//                               switches the stream of that key on (by default every stream of
//                               the module: 255 255 255): "subscribed"
//   unsubscribe ADDRESS [COMMAND OPTION INDEX]
//                               switches it off again: "unsubscribed"
//   streams                     stream packets received so far: "streams N"
//   ask ADDRESS                 one model request: "model N" or "timeout MS"
//   status                      "status N", the link's status
//   send ADDRESS HEX            queue one packet and wait for nothing: "sent"
//   quit                        release the links: "bye"
//   abandon                     end the program without releasing the links: "bye"
#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>
#include <quillmark/vStreamKey.h>
#include <quillmark/vStreamPacket.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kEchoCommand = 23;
constexpr uint32_t kReplyWaitMs = 1000;
// A module address no device answers.
constexpr uint8_t kSilentModule = 0x7E;
constexpr uint8_t kNameOption = 32;

using Bytes = std::vector<uint8_t>;

struct Tally {
    int ok = 0;
    int foreign = 0;
    int missing = 0;
};

int32_t linkId = 0;
int streamPackets = 0;

void put(uint8_t address, const Bytes &data) {
    vPacket *packet =
        vPacket_CreateWithData(address, static_cast<uint32_t>(data.size()), data.data());
    vLink_PutPacket(linkId, packet);
    vPacket_Destroy(&packet);
}

bool sameReply(const vPacket &packet, uint8_t address, const Bytes &data) {
    return packet.address == address && packet.dataSize == data.size() &&
           Bytes(packet.data, packet.data + packet.dataSize) == data;
}

// Waits for the expected reply; every other packet that arrives meanwhile is counted as foreign
// (stream packets are counted apart).
void expectReply(uint8_t address, const Bytes &reply, Tally &tally) {
    while (vPacket *packet = vLink_AwaitPacket(linkId, kReplyWaitMs)) {
        const bool expected = sameReply(*packet, address, reply);
        if (vUEI_isStreamPacket(packet)) {
            ++streamPackets;
        } else if (!expected) {
            ++tally.foreign;
        }
        vPacket_Destroy(&packet);
        if (expected) {
            ++tally.ok;
            return;
        }
    }
    ++tally.missing;
}

void echoRound(uint8_t address, uint8_t tag, int round, Tally &tally) {
    const Bytes echo = {kEchoCommand, tag, static_cast<uint8_t>(round >> 8),
                        static_cast<uint8_t>(round & 0xFF)};
    put(address, echo);
    expectReply(address, echo, tally);
}

// A 50-byte set of the system entity's name: sequence bytes 0x80, 0x81 and 0x02.
void nameSequence(uint8_t address, uint8_t tag, Tally &tally) {
    const uint8_t head[] = {cmdSYSTEM, 0x80 | kNameOption, 0x20};
    const uint8_t sizes[] = {24, 24, 2};
    for (uint8_t number = 0; number < 3; ++number) {
        Bytes data(head, head + 3);
        data.insert(data.end(), sizes[number], tag);
        data.push_back(static_cast<uint8_t>(number | (number < 2 ? 0x80 : 0)));
        put(address, data);
    }
    expectReply(address, {cmdSYSTEM, 0xC0 | kNameOption, 0}, tally);
}

void packetsWithoutReply() {
    Bytes middle(27, 0x55);
    middle[0] = 0x12;
    middle.back() = 0x80;
    put(kSilentModule, middle);
    put(cmdFORCEROUTE, {1});
}

std::string report(const Tally &tally) {
    std::ostringstream out;
    out << "done ok=" << tally.ok << " foreign=" << tally.foreign << " missing=" << tally.missing;
    return out.str();
}

std::string run(const std::string &line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    unsigned address = 0;
    if (verb == "serve") {
        std::string serial;
        unsigned localOnly = 1;
        std::string served = "127.0.0.1";
        in >> serial >> localOnly >> served;
        uint16_t port = 0;
        uint32_t networkInterface = inet_addr(served.c_str());
        linkId = vLink_CreateServer(static_cast<uint32_t>(std::stoul(serial, nullptr, 16)), &port,
                                    &networkInterface, static_cast<uint8_t>(localOnly));
        return linkId != 0 ? "served " + std::to_string(linkId) + " " + std::to_string(port)
                           : "error";
    }
    if (verb == "connect") {
        unsigned port = 0;
        in >> port;
        linkId = vLink_CreateClient(inet_addr("127.0.0.1"), static_cast<uint16_t>(port), 0);
        return linkId != 0 ? "connected " + std::to_string(linkId) : "error";
    }
    if (verb == "echo" || verb == "mix") {
        unsigned tag = 0;
        int count = 0;
        in >> address >> tag >> count;
        Tally tally;
        for (int round = 0; round < count; ++round) {
            if (verb == "mix") {
                packetsWithoutReply();
                if (round % 4 == 3) {
                    nameSequence(static_cast<uint8_t>(address), static_cast<uint8_t>(tag), tally);
                }
            }
            echoRound(static_cast<uint8_t>(address), static_cast<uint8_t>(tag), round, tally);
        }
        return report(tally);
    }
    if (verb == "subscribe" || verb == "unsubscribe") {
        in >> address;
        Bytes key = {static_cast<uint8_t>(address), STREAM_WILDCARD, STREAM_WILDCARD,
                     STREAM_WILDCARD};
        for (size_t element = 1; element < key.size() && in >> address; ++element) {
            key[element] = static_cast<uint8_t>(address);
        }
        const uint8_t option = verb == "subscribe" ? 0x81 : 0x82;
        put(key[0], {cmdSTREAM, option, 0x20, key[0], key[1], key[2], key[3]});
        // Whatever the device answers, the broker has seen the request by then.
        auto isStreamReply = [](const vPacket *packet, const void *) -> uint8_t {
            return packet->dataSize >= 3 && packet->data[0] == cmdSTREAM;
        };
        vPacket *reply = vLink_AwaitFirst(linkId, isStreamReply, nullptr, kReplyWaitMs);
        const bool answered = reply != nullptr;
        vPacket_Destroy(&reply);
        return answered ? verb + "d" : "error no answer";
    }
    if (verb == "streams") {
        auto isStream = [](const vPacket *packet, const void *) -> uint8_t {
            return vUEI_isStreamPacket(packet);
        };
        streamPackets += static_cast<int>(vLink_DrainPackets(linkId, isStream, nullptr));
        return "streams " + std::to_string(streamPackets);
    }
    if (verb == "ask") {
        in >> address;
        put(static_cast<uint8_t>(address), {cmdSYSTEM, 0x48, 0x20});
        const auto started = std::chrono::steady_clock::now();
        auto isModel = [](const vPacket *packet, const void *) -> uint8_t {
            return packet->dataSize == 4 && packet->data[0] == cmdSYSTEM;
        };
        vPacket *reply = vLink_AwaitFirst(linkId, isModel, nullptr, kReplyWaitMs);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        std::string answer = reply != nullptr ? "model " + std::to_string(reply->data[3])
                                              : "timeout " + std::to_string(waited.count());
        vPacket_Destroy(&reply);
        return answer;
    }
    if (verb == "status") {
        return "status " + std::to_string(vLink_GetStatus(linkId));
    }
    if (verb == "send") {
        std::string hex;
        in >> address >> hex;
        Bytes data;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            data.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        put(static_cast<uint8_t>(address), data);
        return "sent";
    }
    return "error unknown command";
}

} // namespace

int main() {
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "quit") {
            break;
        }
        if (line == "abandon") {
            std::cout << "bye" << std::endl;
            std::exit(0);
        }
        std::cout << run(line) << std::endl;
    }
    vLink_Destroy(&linkId);
    std::cout << "bye" << std::endl;
    return 0;
}
