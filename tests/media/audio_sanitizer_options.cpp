// Sanitizer defaults for the tests that set up PortAudio; ASAN_OPTIONS and TSAN_OPTIONS
// still override them.

// Allocation stacks are unwound in full: ALSA's plugins are built without frame pointers,
// and only a full stack reaches the library initialiser that audio_lsan.supp names.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

// The sound libraries are not built for ThreadSanitizer: it does not see the ordering
// their own atomics give (a pulse mutex made on one thread and locked on its mainloop
// thread reads as a race). Only reports with a frame in one of them are dropped; a race
// between accesses of our own code has none and is still reported.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulse.so\n"
           "race:libpulsecommon\n"
           "race:libasound.so\n"
           "race:libportaudio.so\n"
           "race:libjack.so\n";
}
