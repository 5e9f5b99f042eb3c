#pragma once
#include <cstdint>

// Both accept only texts made entirely of their digits (an empty text converts to 0) and
// saturate at 0xFFFFFFFF. Otherwise, or with a null end, they give 0 and leave end untouched;
// on success end points at the text's terminator.
uint32_t parseHexSerial(const char *text, const char **end);
uint32_t parseDecimal(const char *text, const char **end);
// The same, but a value beyond 32 bits is refused like a character that is no digit, so a
// mistyped long number never stands in for another.
uint32_t parseHexSerialWithin32Bits(const char *text, const char **end);
uint32_t parseDecimalWithin32Bits(const char *text, const char **end);
