/*
 * The constructor opens a UDP socket that may broadcast and, only if that worked, starts a thread.
 * The thread sends the payload to destination:port, sleeps intervalMs and repeats until stopping_
 * is set. The destructor sets stopping_, joins the thread and only then closes the socket, so a
 * send never uses a closed descriptor; stopping can wait up to one interval. sent_ counts only
 * sends that succeeded.
 */
#include "support/DatagramRepeater.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

// address must already be in network byte order; only the port is converted here.
sockaddr_in socketAddress(uint32_t address, uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = address;
    out.sin_port = htons(port);
    return out;
}

// A UDP socket that may broadcast, bound to the source address when one is given; -1 on failure.
int openSocket(const std::string &source) {
    int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (socket < 0) {
        return -1;
    }
    const int on = 1;
    bool ready = ::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
    // Binding with port 0 fixes the source address and leaves the source port to the system.
    if (ready && !source.empty()) {
        const sockaddr_in from = socketAddress(inet_addr(source.c_str()), 0);
        ready = ::bind(socket, reinterpret_cast<const sockaddr *>(&from), sizeof from) == 0;
    }
    if (!ready) {
        ::close(socket);
        return -1;
    }
    return socket;
}

} // namespace

DatagramRepeater::DatagramRepeater(std::vector<uint8_t> payload, const std::string &destination,
                                   uint16_t port, int intervalMs, const std::string &source)
    : socket_(openSocket(source)) {
    if (socket_ >= 0) {
        // The payload is moved into the thread's arguments, and the destination is parsed once
        // here with inet_addr.
        thread_ = std::thread(&DatagramRepeater::repeat, this, std::move(payload),
                              inet_addr(destination.c_str()), port, intervalMs);
    }
}

DatagramRepeater::~DatagramRepeater() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

void DatagramRepeater::repeat(std::vector<uint8_t> payload, uint32_t destination, uint16_t port,
                              int intervalMs) {
    const sockaddr_in to = socketAddress(destination, port);
    while (!stopping_) {
        if (::sendto(socket_, payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr *>(&to), sizeof to) >= 0) {
            ++sent_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
}
