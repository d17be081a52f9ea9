// The sanitizer run-time options of every test program, so that a test program behaves the same
// however it is started (make test, ctest in a build folder, or by hand). Options given in the
// environment still override these one by one. The programs the tests start (the program itself,
// probes, node drivers) get the same options through the environment, set here when it has none.
//  - AddressSanitizer: a refused huge allocation comes back as null (the memory layer's tests ask
//    for more than exists), leaks are reported, and a finding ends the program with an exit code.
//  - UndefinedBehaviorSanitizer: a finding prints its stack and ends the program.
//  - ThreadSanitizer: the first finding ends the program, with both stacks of a lock-order report.

#include <cstdlib>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* k_asan_options = "allocator_may_return_null=1:detect_leaks=1:abort_on_error=0";
constexpr const char* k_ubsan_options = "print_stacktrace=1:halt_on_error=1";
#endif
#if defined(__SANITIZE_THREAD__)
constexpr const char* k_tsan_options = "halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1";
#endif

// Runs before main: the started programs inherit the options.
__attribute__((constructor)) void export_sanitizer_options() {
#if defined(__SANITIZE_ADDRESS__)
    setenv("ASAN_OPTIONS", k_asan_options, 0);
    setenv("UBSAN_OPTIONS", k_ubsan_options, 0);
#endif
#if defined(__SANITIZE_THREAD__)
    setenv("TSAN_OPTIONS", k_tsan_options, 0);
#endif
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
    return k_asan_options;
}
extern "C" const char* __ubsan_default_options() {
    return k_ubsan_options;
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() {
    return k_tsan_options;
}
#endif
