#pragma once
// How a benchmark that needs a private network starts.

// Pins the process to one CPU when asked (before anything starts, so that the namespace's
// runner, the devices and every thread inherit it), then runs the benchmark again inside a new
// private namespace unless it runs there already. True in the run that goes on, with *cpu the CPU
// pinned to (-1 when not pinned); false after saying on standard error what could not be done.
bool startBenchmarkInPrivateNetwork(int argc, char **argv, bool pinned, int *cpu);
