#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// A peer that keeps sending one UDP datagram, every intervalMs from its own thread until it is
// destroyed: a stray sender, or another host's searcher or broker. Broadcast addresses may be
// sent to; a source address (dotted; empty: the system's choice) makes it speak as that host.
// Anything but loopback traffic belongs inside a private network (support/PrivateNetwork.h).
class DatagramRepeater {
  public:
    DatagramRepeater(std::vector<uint8_t> payload, const std::string &destination, uint16_t port,
                     int intervalMs, const std::string &source = "");
    ~DatagramRepeater();
    DatagramRepeater(const DatagramRepeater &) = delete;
    DatagramRepeater &operator=(const DatagramRepeater &) = delete;

    bool running() const { return socket_ >= 0; }
    // Datagrams sent so far.
    int sent() const { return sent_; }

  private:
    void repeat(std::vector<uint8_t> payload, uint32_t destination, uint16_t port, int intervalMs);

    int socket_ = -1;
    std::atomic<int> sent_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
