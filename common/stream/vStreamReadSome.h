#pragma once
// Reading a stream by the chunk, for the link engine's receive thread: one call takes what the
// transport holds, instead of a call (and a lock) per byte.

#include <quillmark/vStream.h>

// Takes up to `capacity` bytes that are there, waiting at most timeoutMs when none is: vErrNone
// with *count > 0, vErrNotReady when nothing came in time, else the transport's error.
typedef vErr (*vStream_ReadSomeProc)(uint8_t *buffer, uint32_t capacity, uint32_t *count,
                                     uint32_t timeoutMs, void *ref);

// Installs the procedure vStream_ReadSome uses (null removes it).
vErr vStream_SetReadSomeProc(vStream *stream, vStream_ReadSomeProc readSome);
// Pushed-back bytes first, else the transport's chunk; a transport without the procedure gives
// one byte per call, waiting for it as vStream_WaitReadable does.
vErr vStream_ReadSome(vStream *stream, uint8_t *buffer, uint32_t capacity, uint32_t *count,
                      uint32_t timeoutMs);
// True for a live stream with the procedure: its reads wait no longer than asked, so that a
// thread other than the link's receive thread may read it.
bool vStream_HasReadSome(const vStream *stream);
