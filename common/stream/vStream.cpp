/*
 * A stream record holds a transport's callbacks and its ref, and every reader takes bytes from the
 * record's push-back ring before asking the transport. Reads that stop on vErrNotReady, and record
 * reads that take more than they return, hand the extra bytes back to the ring, so the next call
 * sees them again in order. Wait, chunk-read, prompt-write and greeting procedures are installed
 * after vStream_Create, and each public call first checks the kStreamCheck stamp.
 */
#include <quillmark/vStream.h>

#include "stream/vStreamGreeting.h"
#include "stream/vStreamPromptWrites.h"
#include "stream/vStreamPushBack.h"
#include "stream/vStreamReadSome.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {
constexpr uint16_t kStreamCheck = 0x4321;
}

// get, wait and readSome serve readers; put and write serve writers; either side may be null, and
// a call needing a missing side gives vErrMode.
struct vStream {
    uint16_t check;
    vStream_GetProc get;
    vStream_PutProc put;
    vStream_WriteProc write;
    vStream_DestroyProc destroy;
    void *ref;
    vStreamPushBack pushBack;
    vStream_WaitProc wait;
    vStream_ReadSomeProc readSome;
    bool promptWrites;
    vStream_GreetingProc keepGreeting;
};

namespace {

bool isLive(const vStream *stream) {
    return stream != nullptr && stream->check == kStreamCheck;
}

// The next byte for a reader: a pushed-back one first, else one from the transport.
vErr takeByte(vStream *stream, uint8_t *byte) {
    if (stream->pushBack.take(byte)) {
        return vErrNone;
    }
    return stream->get(byte, stream->ref);
}

// Only vStream_WriteCString uses this, for the trailing zero; put is preferred, else write with
// length 1.
vErr putByte(vStream *stream, uint8_t byte) {
    if (stream->put != nullptr) {
        return stream->put(&byte, stream->ref);
    }
    return stream->write(&byte, 1, stream->ref);
}

// Longest tail of `taken` that is a beginning of the terminator, so that a terminator split
// across reads, or one that starts inside a false match, is still found.
uint32_t pendingTerminatorLength(const std::vector<uint8_t> &taken, const uint8_t *terminator,
                                 uint32_t terminatorLength) {
    // Example: terminator "\r\n" and taken "ab\r": length 2 compares "b\r" (no match), length 1
    // compares "\r" (match), so 1 is returned.
    uint32_t longest =
        terminatorLength < taken.size() ? terminatorLength : static_cast<uint32_t>(taken.size());
    for (uint32_t length = longest; length > 0; --length) {
        if (std::memcmp(taken.data() + taken.size() - length, terminator, length) == 0) {
            return length;
        }
    }
    return 0;
}

// Copies the first `stored` bytes out and hands the rest of what was taken back to the ring.
vErr finishRecord(vStream *stream, const std::vector<uint8_t> &taken, uint32_t stored,
                  uint32_t consumed, uint8_t *buffer, uint32_t *length) {
    // The unused tail is prepended because any bytes still in the ring came after it; putting it
    // in front keeps the stream's order. On vErrMemory nothing is copied out.
    if (consumed < taken.size() &&
        !stream->pushBack.prepend(taken.data() + consumed,
                                  static_cast<uint32_t>(taken.size() - consumed))) {
        return vErrMemory;
    }
    if (stored > 0) {
        std::memcpy(buffer, taken.data(), stored);
    }
    if (length != nullptr) {
        *length = stored;
    }
    return vErrNone;
}

} // namespace

// Allocation failure gives null; the optional procedures start unset and the stream without prompt
// writes.
vStream *vStream_Create(vStream_GetProc get, vStream_PutProc put, vStream_WriteProc write,
                        vStream_DestroyProc destroy, void *ref) {
    return new (std::nothrow)
        vStream{kStreamCheck, get, put, write, destroy, ref, {}, nullptr, nullptr, false, nullptr};
}

vErr vStream_SetWaitProc(vStream *stream, vStream_WaitProc wait) {
    if (!isLive(stream)) {
        return vErrParam;
    }
    stream->wait = wait;
    return vErrNone;
}

vErr vStream_SetReadSomeProc(vStream *stream, vStream_ReadSomeProc readSome) {
    if (!isLive(stream)) {
        return vErrParam;
    }
    stream->readSome = readSome;
    return vErrNone;
}

bool vStream_HasReadSome(const vStream *stream) {
    return isLive(stream) && stream->readSome != nullptr;
}

vErr vStream_SetPromptWrites(vStream *stream) {
    if (!isLive(stream)) {
        return vErrParam;
    }
    stream->promptWrites = true;
    return vErrNone;
}

bool vStream_HasPromptWrites(const vStream *stream) {
    return isLive(stream) && stream->promptWrites;
}

vErr vStream_SetGreetingProc(vStream *stream, vStream_GreetingProc keep) {
    if (!isLive(stream)) {
        return vErrParam;
    }
    stream->keepGreeting = keep;
    return vErrNone;
}

vErr vStream_SetGreeting(vStream *stream, const uint8_t *bytes, uint32_t length) {
    if (!isLive(stream) || (bytes == nullptr && length > 0)) {
        return vErrParam;
    }
    if (stream->keepGreeting == nullptr) {
        return vErrMode;
    }
    return stream->keepGreeting(bytes, length, stream->ref);
}

vErr vStream_Destroy(vStream **stream) {
    if (stream == nullptr) {
        return vErrParam;
    }
    // The caller's pointer is cleared before the check, so it is null afterwards even when
    // vErrParam is returned.
    vStream *record = *stream;
    *stream = nullptr;
    if (!isLive(record)) {
        return vErrParam;
    }
    // The record is freed whatever the destroy procedure returns; its result is only passed on.
    vErr result = record->destroy != nullptr ? record->destroy(record->ref) : vErrNone;
    record->check = 0;
    delete record;
    return result;
}

vErr vStream_Read(vStream *stream, uint8_t *buffer, uint32_t count) {
    if (!isLive(stream) || buffer == nullptr) {
        return vErrParam;
    }
    if (stream->get == nullptr) {
        return vErrMode;
    }
    // Returning here also keeps malloc from being asked for zero bytes.
    if (count == 0) {
        return vErrNone;
    }
    // Bytes are gathered in a scratch area so the caller's buffer is written only when the read
    // ends with vErrNone or vErrEOF.
    auto *taken = static_cast<uint8_t *>(std::malloc(count));
    if (taken == nullptr) {
        return vErrResource;
    }
    uint32_t takenCount = 0;
    vErr result = vErrNone;
    while (takenCount < count) {
        result = takeByte(stream, &taken[takenCount]);
        if (result != vErrNone) {
            break;
        }
        ++takenCount;
    }
    // By the time the transport reports vErrNotReady the ring is empty, since takeByte reaches the
    // transport only after draining it; appending therefore puts the bytes back in the order they
    // came, for the next call to take again.
    if (result == vErrNotReady) {
        if (!stream->pushBack.append(taken, takenCount)) {
            result = vErrMemory;
        }
    } else if (result == vErrNone || result == vErrEOF) {
        // On vErrEOF the bytes taken before the end are copied as well.
        std::memcpy(buffer, taken, takenCount);
    }
    std::free(taken);
    return result;
}

vErr vStream_Write(vStream *stream, const uint8_t *buffer, uint32_t count) {
    if (!isLive(stream) || buffer == nullptr) {
        return vErrParam;
    }
    if (stream->put == nullptr && stream->write == nullptr) {
        return vErrMode;
    }
    // write is used for more than one byte or when put is missing; a single byte with put
    // available goes through put. Example: count 1 with both set uses put, count 5 uses write.
    if (stream->write != nullptr && (count > 1 || stream->put == nullptr)) {
        return stream->write(buffer, count, stream->ref);
    }
    for (uint32_t i = 0; i < count; ++i) {
        vErr result = stream->put(&buffer[i], stream->ref);
        if (result != vErrNone) {
            return result;
        }
    }
    return vErrNone;
}

vErr vStream_WaitReadable(vStream *stream, uint32_t timeoutMs) {
    if (!isLive(stream)) {
        return vErrParam;
    }
    if (stream->get == nullptr) {
        return vErrMode;
    }
    // Pushed-back bytes are readable at once, without asking the transport.
    if (stream->pushBack.count() > 0) {
        return vErrNone;
    }
    if (stream->wait != nullptr) {
        return stream->wait(timeoutMs, stream->ref);
    }
    // Without a way to watch the transport, pausing keeps a polling reader from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return vErrNone;
}

vErr vStream_ReadSome(vStream *stream, uint8_t *buffer, uint32_t capacity, uint32_t *count,
                      uint32_t timeoutMs) {
    if (!isLive(stream) || buffer == nullptr || count == nullptr || capacity == 0) {
        return vErrParam;
    }
    if (stream->get == nullptr) {
        return vErrMode;
    }
    *count = 0;
    // Pushed-back bytes are returned on their own: when any are there the transport is not read in
    // this call, even if capacity is left.
    while (*count < capacity && stream->pushBack.take(&buffer[*count])) {
        ++*count;
    }
    if (*count > 0) {
        return vErrNone;
    }
    if (stream->readSome != nullptr) {
        return stream->readSome(buffer, capacity, count, timeoutMs, stream->ref);
    }
    // Without a chunk procedure one byte is read: a first try, then on vErrNotReady a wait and one
    // more try, whose own vErrNotReady is returned with *count 0.
    vErr result = stream->get(buffer, stream->ref);
    if (result == vErrNotReady) {
        // Any wait failure, vErrTimeout included, is reported as vErrNotReady.
        if (vStream_WaitReadable(stream, timeoutMs) != vErrNone) {
            return vErrNotReady;
        }
        result = stream->get(buffer, stream->ref);
    }
    if (result == vErrNone) {
        *count = 1;
    }
    return result;
}

vErr vStream_ReadRecord(vStream *stream, uint8_t *buffer, uint32_t *length, uint32_t maxLength,
                        const uint8_t *terminator, uint32_t terminatorLength) {
    if (!isLive(stream) || buffer == nullptr || terminator == nullptr || terminatorLength == 0) {
        return vErrParam;
    }
    if (stream->get == nullptr) {
        return vErrMode;
    }
    std::vector<uint8_t> taken;
    for (;;) {
        // Each pass looks at everything taken so far; stored leaves out a partial terminator at
        // the end, since those bytes may still turn out to be the terminator.
        uint32_t pending = pendingTerminatorLength(taken, terminator, terminatorLength);
        uint32_t stored = static_cast<uint32_t>(taken.size()) - pending;
        if (pending == terminatorLength) {
            // The terminator is consumed but not stored.
            return finishRecord(stream, taken, stored, static_cast<uint32_t>(taken.size()), buffer,
                                length);
        }
        // Example: terminator "\r\n", maxLength 4, taken "abcd\r": pending 1, stored 4, so "abcd"
        // is returned and "\r" goes back to the ring for the next read. A maxLength of 0 returns
        // an empty record before any byte is read.
        if (stored >= maxLength) {
            return finishRecord(stream, taken, maxLength, maxLength, buffer, length);
        }
        uint8_t byte = 0;
        vErr result = takeByte(stream, &byte);
        if (result == vErrEOF) {
            // EOF with nothing taken is the only case here that returns vErrEOF; otherwise the
            // taken bytes, partial terminator included, end the last record with vErrNone.
            if (taken.empty()) {
                if (length != nullptr) {
                    *length = 0;
                }
                return vErrEOF;
            }
            uint32_t kept =
                taken.size() < maxLength ? static_cast<uint32_t>(taken.size()) : maxLength;
            return finishRecord(stream, taken, kept, kept, buffer, length);
        }
        if (result == vErrNotReady) {
            // The ring is empty at this point, as in vStream_Read, so appending lets the next call
            // scan the same bytes again from the start.
            return stream->pushBack.append(taken.data(), static_cast<uint32_t>(taken.size()))
                       ? vErrNotReady
                       : vErrMemory;
        }
        if (result != vErrNone) {
            return result;
        }
        taken.push_back(byte);
    }
}

vErr vStream_WriteRecord(vStream *stream, const uint8_t *data, uint32_t count,
                         const uint8_t *terminator, uint32_t terminatorLength) {
    // The stream itself is checked by vStream_Write.
    if (data == nullptr || terminator == nullptr || terminatorLength == 0) {
        return vErrParam;
    }
    vErr result = vStream_Write(stream, data, count);
    if (result != vErrNone) {
        return result;
    }
    return vStream_Write(stream, terminator, terminatorLength);
}

vErr vStream_ReadCString(vStream *stream, char *buffer, uint32_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return vErrParam;
    }
    const uint8_t terminator = 0;
    uint32_t length = 0;
    // capacity - 1 leaves room for the zero added below; the zero read from the stream is the
    // terminator and is not stored. Example: capacity 1 returns an empty string without reading.
    vErr result = vStream_ReadRecord(stream, reinterpret_cast<uint8_t *>(buffer), &length,
                                     capacity - 1, &terminator, 1);
    if (result == vErrNone) {
        buffer[length] = '\0';
    }
    return result;
}

vErr vStream_WriteCString(vStream *stream, const char *text) {
    if (!isLive(stream) || text == nullptr) {
        return vErrParam;
    }
    if (stream->put == nullptr && stream->write == nullptr) {
        return vErrMode;
    }
    vErr result = vStream_Write(stream, reinterpret_cast<const uint8_t *>(text),
                                static_cast<uint32_t>(std::strlen(text)));
    if (result != vErrNone) {
        return result;
    }
    return putByte(stream, 0);
}

vErr vStream_ReadCStringRecord(vStream *stream, char *buffer, uint32_t *length,
                               const char *terminatorText) {
    // *length is the buffer's capacity on entry and the string's length on success.
    if (buffer == nullptr || length == nullptr || *length == 0 || terminatorText == nullptr) {
        return vErrParam;
    }
    uint32_t stored = 0;
    // The terminator is the text's bytes without its own zero.
    vErr result = vStream_ReadRecord(stream, reinterpret_cast<uint8_t *>(buffer), &stored,
                                     *length - 1, reinterpret_cast<const uint8_t *>(terminatorText),
                                     static_cast<uint32_t>(std::strlen(terminatorText)));
    if (result == vErrNone) {
        buffer[stored] = '\0';
        *length = stored;
    }
    return result;
}

vErr vStream_WriteCStringRecord(vStream *stream, const char *text, const char *terminatorText) {
    if (text == nullptr || terminatorText == nullptr) {
        return vErrParam;
    }
    vErr result = vStream_Write(stream, reinterpret_cast<const uint8_t *>(text),
                                static_cast<uint32_t>(std::strlen(text)));
    if (result != vErrNone) {
        return result;
    }
    // Here the terminator goes out with its trailing zero (strlen + 1).
    return vStream_Write(stream, reinterpret_cast<const uint8_t *>(terminatorText),
                         static_cast<uint32_t>(std::strlen(terminatorText) + 1));
}

// Copies until in reports vErrEOF, which counts as success; any other error, vErrNotReady
// included, ends the copy and is returned.
vErr vStream_Flush(vStream *in, vStream *out) {
    if (!isLive(in) || !isLive(out)) {
        return vErrParam;
    }
    // Bytes go straight from in's get to out's put, so in's push-back ring is not read and out
    // needs a put procedure even if it has write.
    if (in->get == nullptr || out->put == nullptr) {
        return vErrMode;
    }
    for (;;) {
        uint8_t byte = 0;
        vErr result = in->get(&byte, in->ref);
        if (result == vErrEOF) {
            return vErrNone;
        }
        if (result != vErrNone) {
            return result;
        }
        result = out->put(&byte, out->ref);
        if (result != vErrNone) {
            return result;
        }
    }
}
