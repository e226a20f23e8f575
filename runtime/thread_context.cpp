#include "runtime/thread_context.h"

#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__)
#define KEZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEZ_ASAN 1
#endif
#endif
#ifdef KEZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

template <class Copy>
struct ContextSlot {
    static thread_local CSysThreadContextT<Copy>* current;
};
template <class Copy>
thread_local CSysThreadContextT<Copy>* ContextSlot<Copy>::current = nullptr;

}  // namespace

template <class Copy>
CSysThreadContextT<Copy>::CSysThreadContextT(const char* threadName, std::uint64_t startMs)
    : arena(startMs), name(threadName ? threadName : "") {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) {
        stackLow = static_cast<const char*>(low);
        stackHigh = stackLow + size;
    }
    pthread_attr_destroy(&attr);
}

template <class Copy>
bool CSysThreadContextT<Copy>::IsOnStack(const void* p) const {
    // Compared as integers: the pointers belong to unrelated objects.
    auto a = reinterpret_cast<std::uintptr_t>(p);
#ifdef KEZ_ASAN
    // With stack-use-after-return detection, locals live in the sanitizer's fake frames.
    if (void* fake = __asan_get_current_fake_stack();
        fake && __asan_addr_is_in_fake_stack(fake, const_cast<void*>(p), nullptr, nullptr))
        return true;
#endif
    return a >= reinterpret_cast<std::uintptr_t>(stackLow) && a < reinterpret_cast<std::uintptr_t>(stackHigh);
}

template <class Copy>
CSysThreadContextT<Copy>* GetThreadContext() {
    return ContextSlot<Copy>::current;
}

template <class Copy>
void SetThreadContext(CSysThreadContextT<Copy>* ctx) {
    ContextSlot<Copy>::current = ctx;
}

template <class Copy>
CSysThreadContextT<Copy>* CreateThreadContext(const char* name) {
    FreeThreadContext<Copy>();
    auto* ctx = new CSysThreadContextT<Copy>(name, CSysThreadArena::NowMs());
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
