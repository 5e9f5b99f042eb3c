#pragma once
// Pinning for the benchmarks' --pinned runs.

// Puts this thread, and so every thread and process it starts later, on the last CPU it may
// use; the CPU's number, or -1.
int pinToOneCpu();
