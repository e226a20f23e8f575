// Defaults of the sanitizer runtime for the tests that set up PortAudio. Allocation stacks
// are unwound in full: ALSA's plugins are built without frame pointers, and only a full
// stack reaches the library initialiser that audio_lsan.supp names. ASAN_OPTIONS still
// overrides any of these.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
