#pragma once
#include <string>

// Decodes standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) in place: on success
// the text is replaced by the bytes it encodes. The length must be a multiple of 4. Any character
// outside the alphabet, or a "=" anywhere but in the last two places (a "=" in the second-to-last
// place must be followed by another), refuses the whole text: the payload is a firmware image,
// and a silently altered byte would be worse than none. A refused text is left partly decoded,
// to be thrown away. Decoding in place keeps a multi-megabyte BIRD file in the one buffer it
// arrived in.
bool base64Decode(std::string &text);
