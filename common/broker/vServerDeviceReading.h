#pragma once
// The broker task's own reads of the shared link's stream. A device in lockstep with its clients
// (a request, its reply, the next request) has its replies read by the broker task itself, as a
// caller on a direct link reads its own: the link's receive thread is not woken for them, nor is
// the task woken a second time to take them from it. The task reads while replies are awaited
// and the device keeps answering within a short grace. A slower device, or a receive thread
// holding the stream, leaves the reading to the receive thread, until the next packet the task
// takes from it gives the reading back.

#include <chrono>
#include <cstdint>

class DeviceReading {
  public:
    using Clock = std::chrono::steady_clock;

    explicit DeviceReading(int32_t linkId) : linkId_(linkId) {}

    // Whether the task awaits replies now: the receive thread leaves the stream to it after a
    // packet only while it does.
    void follow(bool awaited);
    // The device was asked, or answered: reading is the task's again for the grace.
    void resume();
    // True when the task reads the device itself now.
    bool due() const;
    // One read of the device, whose packets go through the link's filters, waiting no longer than
    // the grace has left.
    void readOnce();

  private:
    int32_t linkId_;
    bool awaited_ = false;
    bool reading_ = false;
    Clock::time_point graceEnds_;
};
