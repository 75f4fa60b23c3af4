// The fault guard installs its own handlers for hardware faults raised inside the engine doubles;
// under AddressSanitizer that needs permission.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
    return "allow_user_segv_handler=1";
}
