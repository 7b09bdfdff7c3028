// ThreadSanitizer's defaults for the compose tests, read before TSAN_OPTIONS (which may change
// them): these tests start programs from a process that runs threads, and a child may start a
// thread of its own before it execs, which the sanitizer would take as a reason to end it. The
// child's work is not ours to check here; the test process itself still is.

#if defined(__SANITIZE_THREAD__)
#define VNO_TSAN_DEFAULTS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VNO_TSAN_DEFAULTS 1
#endif
#endif

#ifdef VNO_TSAN_DEFAULTS
extern "C" const char *__tsan_default_options()
{
    return "die_after_fork=0";
}
#endif
