// ThreadSanitizer settings of the test binary. archer annotates libomp's
// synchronisation; libomp's own uninstrumented accesses are not ours to
// check, so they are ignored (our code is instrumented and fully checked).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TORK_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TORK_TEST_TSAN 1
#endif

#ifdef TORK_TEST_TSAN
extern "C" const char *__tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif
