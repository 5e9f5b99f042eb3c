/*
 * Runs an OverlappedRequest's steps: await waits on the request's own manual-reset event, outcome
 * collects the result through GetOverlappedResult, and finishWithin cancels a timed-out request
 * between the two.
 */
#include "platform/win32/overlapped_request.h"

namespace platform {

OverlappedRequest::OverlappedRequest() {
    overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

OverlappedRequest::~OverlappedRequest() {
    if (overlapped_.hEvent != nullptr) {
        CloseHandle(overlapped_.hEvent);
    }
}

bool OverlappedRequest::await(BOOL started, DWORD timeoutMs) {
    // A FALSE start without ERROR_IO_PENDING ended at once, so its error is kept for outcome and
    // nothing is awaited.
    if (started == FALSE && GetLastError() != ERROR_IO_PENDING) {
        startError_ = GetLastError();
        return true;
    }
    return WaitForSingleObject(overlapped_.hEvent, timeoutMs) != WAIT_TIMEOUT;
}

DWORD OverlappedRequest::outcome(HANDLE handle, DWORD *transferred) {
    *transferred = 0;
    if (startError_ != ERROR_SUCCESS) {
        return startError_;
    }
    return GetOverlappedResult(handle, &overlapped_, transferred, TRUE) != 0 ? ERROR_SUCCESS
                                                                             : GetLastError();
}

DWORD OverlappedRequest::finishWithin(HANDLE handle, BOOL started, DWORD timeoutMs,
                                      DWORD *transferred, bool *timedOut) {
    *timedOut = !await(started, timeoutMs);
    if (*timedOut) {
        // outcome then waits for the cancelled operation to end, so overlapped_ stays valid until
        // it does.
        CancelIoEx(handle, &overlapped_);
    }
    return outcome(handle, transferred);
}

} // namespace platform
