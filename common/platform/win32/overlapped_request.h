#pragma once
// One overlapped operation on a handle opened for overlapped I/O, with an event of its own, so
// that a read and a write on one handle never wait on each other. The caller starts it, awaits
// it for its time-out, calls it off when it is still running (each kind of handle has its own
// way), and then collects its outcome.

#include <windows.h>

namespace platform {

class OverlappedRequest {
  public:
    OverlappedRequest();
    OverlappedRequest(const OverlappedRequest &) = delete;
    OverlappedRequest &operator=(const OverlappedRequest &) = delete;
    ~OverlappedRequest();

    // False when no event could be made for it.
    bool ready() const { return overlapped_.hEvent != nullptr; }
    OVERLAPPED *get() { return &overlapped_; }
    // Right after the call that started it, with that call's result: waits at most timeoutMs
    // (INFINITE: no limit) for it to end. False when it is still running.
    bool await(BOOL started, DWORD timeoutMs);
    // Waits for it to end (called off, if it was) and gives ERROR_SUCCESS or the error it ended
    // with, and the bytes it moved.
    DWORD outcome(HANDLE handle, DWORD *transferred);
    // The three steps for a file or device handle, which CancelIoEx calls off; *timedOut tells
    // whether it had to.
    DWORD finishWithin(HANDLE handle, BOOL started, DWORD timeoutMs, DWORD *transferred,
                       bool *timedOut);

  private:
    OVERLAPPED overlapped_{};
    DWORD startError_ = ERROR_SUCCESS;
};

} // namespace platform
