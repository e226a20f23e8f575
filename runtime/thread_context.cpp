/*
 * Keeps one context pointer per runtime copy in thread-local storage; null means the thread has no
 * context of that copy. Creating a context records the thread's stack range, which decides whether
 * a string object counts as being on the stack, and then publishes the pointer. Every function
 * acts on the calling thread's slot, so creation and freeing must run on the thread concerned.
 */
#include "runtime/thread_context.h"

#include <pthread.h>

namespace {

template <class Copy>
struct ContextSlot {
    static thread_local CSysThreadContextT<Copy>* current;
};
template <class Copy>
thread_local CSysThreadContextT<Copy>* ContextSlot<Copy>::current = nullptr;

}  // namespace

template <class Copy>
CSysThreadContextT<Copy>::CSysThreadContextT(const char* threadName, std::uint64_t startMs,
                                             const void* stackTop)
    : arena(startMs), name(threadName ? threadName : "") {
    pthread_attr_t attr;
    // On failure the stack bounds keep their initial values.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) {
        stackLow = static_cast<const char*>(low);
        stackHigh = stackLow + size;
        // Lowers the upper bound to the given frame if it lies inside the stack. With a stack from
        // 0x1000 to 0x9000 and a top of 0x7000, the range becomes 0x1000 to 0x7000.
        auto top = reinterpret_cast<std::uintptr_t>(stackTop);
        if (top > reinterpret_cast<std::uintptr_t>(stackLow) &&
            top < reinterpret_cast<std::uintptr_t>(stackHigh))
            stackHigh = static_cast<const char*>(stackTop);
    }
    pthread_attr_destroy(&attr);
}

template <class Copy>
CSysThreadContextT<Copy>* GetThreadContext() {
    return ContextSlot<Copy>::current;
}

template <class Copy>
void SetThreadContext(CSysThreadContextT<Copy>* ctx) {
    // Only swaps the pointer; a context already in the slot is not deleted.
    ContextSlot<Copy>::current = ctx;
}

// Must not be inlined: the frame address would then be the caller's, and caller locals below it
// would count as on the stack.
template <class Copy>
__attribute__((noinline)) CSysThreadContextT<Copy>* CreateThreadContext(const char* name) {
    // A repeated call replaces the old context instead of leaking it.
    FreeThreadContext<Copy>();
    // This frame lies just below the caller's: the callbacks that the caller's loop runs
    // later sit below it, the caller's own locals above.
    auto* ctx = new CSysThreadContextT<Copy>(name, CSysThreadArena::NowMs(), __builtin_frame_address(0));
    ContextSlot<Copy>::current = ctx;
    return ctx;
}

template <class Copy>
void FreeThreadContext() {
    auto* ctx = ContextSlot<Copy>::current;
    if (!ctx) return;
    // Cleared first: nothing that runs while the context goes away may take arena memory.
    ContextSlot<Copy>::current = nullptr;
    delete ctx;
}

template <class Copy>
const char* GetCurrentThreadName() {
    auto* ctx = ContextSlot<Copy>::current;
    // The text belongs to the context and dies with it.
    return ctx ? ctx->name.c_str() : "";
}

#define KEZ_INSTANTIATE_CONTEXT(Copy)                                          \
    template struct CSysThreadContextT<Copy>;                                  \
    template CSysThreadContextT<Copy>* GetThreadContext<Copy>();               \
    template void SetThreadContext<Copy>(CSysThreadContextT<Copy>*);           \
    template CSysThreadContextT<Copy>* CreateThreadContext<Copy>(const char*); \
    template void FreeThreadContext<Copy>();                                   \
    template const char* GetCurrentThreadName<Copy>();

KEZ_INSTANTIATE_CONTEXT(KezRuntime::CopyGlobal)
KEZ_INSTANTIATE_CONTEXT(KezRuntime::CopyWebRTC)
