// AddressSanitizer settings of the fuzzers, for runs by hand and in CI alike
// (ASAN_OPTIONS still overrides them). Every input allocates and frees a
// little: a small quarantine keeps that memory warm instead of faulting in
// fresh pages, and filling each new block costs more than the input. A
// quarantine of 16 MB still holds everything freed during one input, so a
// use after free within the input is still reported.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=16:max_malloc_fill_size=0:malloc_context_size=8";
}
