#pragma once
// A greeting: bytes that a transport which makes its connection again by itself (a socket whose
// peer went away) writes first on each new connection, so that the peer hears on it what the
// stream's user told the first one.

#include <quillmark/vStream.h>

// Keeps a copy of the greeting in the transport's state; vErrSize when it is too long to keep.
typedef vErr (*vStream_GreetingProc)(const uint8_t *bytes, uint32_t length, void *ref);

// Installs the transport's procedure, for a transport that connects again by itself.
vErr vStream_SetGreetingProc(vStream *stream, vStream_GreetingProc keep);
// Gives the stream its greeting (length 0 removes it); vErrMode for a stream that never connects
// again by itself and so has no use for one.
vErr vStream_SetGreeting(vStream *stream, const uint8_t *bytes, uint32_t length);
