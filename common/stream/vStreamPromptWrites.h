#pragma once
// Streams whose writes end promptly whatever the peer does (a non-blocking socket, say), so that
// a caller's thread may write to them itself without the risk of being held up by the transport.

#include <quillmark/vStream.h>

// Marks the stream's writes as prompt.
vErr vStream_SetPromptWrites(vStream *stream);
// True for a live stream marked so.
bool vStream_HasPromptWrites(const vStream *stream);
