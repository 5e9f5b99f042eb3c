// A device for latency benchmarks: one thread, loopback TCP, answers at once. Python peers take
// 100 to 200 us per reply, which hides the link engine's own cost; this one takes a few.
//
// usage: native_device_peer ADDRESS
// Prints "ready PORT" and then serves any number of connections until its standard input ends
// or reads "quit". On every connection it answers the sync frame [0xAD, 0] with [ADDRESS, 0]
// and the model request [ADDRESS, 3, 3, 0x48, 0x20] with [ADDRESS, 4, 3, 8, 0x20, MODEL]; every
// other frame is read and ignored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint8_t kSync = 0xAD;
constexpr uint8_t kSystem = 3;
constexpr uint8_t kModelOption = 8;
constexpr uint8_t kGetFlag = 0x40;
constexpr uint8_t kModel = 17;

// The bytes of one connection that do not yet make a whole frame.
struct Connection {
    int socket;
    std::vector<uint8_t> pending;
};

int listenOnLoopback(uint16_t *port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

// The reply to one whole frame, empty when the frame asks for none.
std::vector<uint8_t> replyTo(const uint8_t *frame, uint8_t address) {
    const uint8_t size = frame[1];
    if (frame[0] == kSync && size == 0) {
        return {address, 0};
    }
    if (frame[0] == address && size == 3 && frame[2] == kSystem &&
        frame[3] == (kModelOption | kGetFlag)) {
        return {address, 4, kSystem, kModelOption, frame[4], kModel};
    }
    return {};
}

// Answers every whole frame received; false when the connection ended.
bool serve(Connection &connection, uint8_t address) {
    uint8_t buffer[4096];
    ssize_t got = recv(connection.socket, buffer, sizeof buffer, 0);
    if (got <= 0) {
        return false;
    }
    connection.pending.insert(connection.pending.end(), buffer, buffer + got);
    std::vector<uint8_t> replies;
    size_t start = 0;
    while (connection.pending.size() - start >= 2 &&
           connection.pending.size() - start >= 2u + connection.pending[start + 1]) {
        std::vector<uint8_t> reply = replyTo(&connection.pending[start], address);
        replies.insert(replies.end(), reply.begin(), reply.end());
        start += 2u + connection.pending[start + 1];
    }
    connection.pending.erase(connection.pending.begin(), connection.pending.begin() + start);
    return replies.empty() ||
           send(connection.socket, replies.data(), replies.size(), MSG_NOSIGNAL) > 0;
}

bool quitRequested() {
    char line[64];
    return std::fgets(line, sizeof line, stdin) == nullptr || std::strncmp(line, "quit", 4) == 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: native_device_peer ADDRESS\n");
        return 2;
    }
    const auto address = static_cast<uint8_t>(std::strtoul(argv[1], nullptr, 0));
    uint16_t port = 0;
    const int listener = listenOnLoopback(&port);
    if (listener < 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("ready %u\n", port);
    std::fflush(stdout);
    std::vector<Connection> connections;
    for (;;) {
        std::vector<pollfd> watched{{0, POLLIN, 0}, {listener, POLLIN, 0}};
        for (const Connection &connection : connections) {
            watched.push_back({connection.socket, POLLIN, 0});
        }
        if (poll(watched.data(), watched.size(), -1) < 0) {
            continue;
        }
        if (watched[0].revents != 0 && quitRequested()) {
            return 0;
        }
        if (watched[1].revents != 0) {
            int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            int on = 1;
            setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            connections.push_back({accepted, {}});
        }
        for (size_t index = watched.size(); index-- > 2;) {
            if (watched[index].revents != 0 && !serve(connections[index - 2], address)) {
                close(connections[index - 2].socket);
                connections.erase(connections.begin() + static_cast<long>(index - 2));
            }
        }
    }
}
