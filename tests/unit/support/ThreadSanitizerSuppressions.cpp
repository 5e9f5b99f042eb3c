// czmq and libzmq hand data between a beacon's thread and its owner through libzmq's own
// lock-free queues, which ThreadSanitizer cannot see (the Debian libraries are not instrumented),
// so every such hand-over would be reported as a race. Only ThreadSanitizer builds read this.
extern "C" const char *__tsan_default_suppressions() {
    return "race:libczmq.so\n"
           "race:libzmq.so\n";
}
