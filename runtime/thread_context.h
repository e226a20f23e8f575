#pragma once
// The per-thread context of a dispatcher thread, one thread-local pointer per runtime
// copy. A thread that was not started as a dispatcher of a copy has no context of that
// copy: its arena gives nothing and its name reads as empty.

#include <cstdint>
#include <string>

#include "runtime/runtime_copy.h"
#include "runtime/thread_arena.h"

namespace KezRuntime {
template <class Copy>
struct CKezDispatcherStateT;  // runtime/dispatcher_thread.h
}  // namespace KezRuntime

template <class Copy>
struct CSysThreadContextT {
    // `name`: the full thread name (the OS keeps only 15 characters); `startMs`: the
    // arena's first trim time; `stackTop`: the highest stack address that callbacks of
    // this thread use (null: the top of the thread's stack).
    CSysThreadContextT(const char* name, std::uint64_t startMs, const void* stackTop = nullptr);
    CSysThreadContextT(const CSysThreadContextT&) = delete;
    CSysThreadContextT& operator=(const CSysThreadContextT&) = delete;

    // True when `p` lies on the stack of the thread that created this context.
    bool IsOnStack(const void* p) const {
        // Compared as integers: the pointers belong to unrelated objects.
        auto a = reinterpret_cast<std::uintptr_t>(p);
        return a >= reinterpret_cast<std::uintptr_t>(stackLow) &&
               a < reinterpret_cast<std::uintptr_t>(stackHigh);
    }

    CSysThreadArena arena;
    std::string name;
    // The part of the owning thread's stack that callbacks run on, [stackLow, stackHigh).
    // It ends below the frame that created the context: locals of the thread function
    // outlive every callback (and the static TLS block lies above them), so they must
    // not take arena memory.
    const char* stackLow = nullptr;
    const char* stackHigh = nullptr;
    // The dispatcher thread's own fields (thread object, wait handles, thread storage,
    // completion node, bound runnables); null while the thread runs no dispatcher loop.
    KezRuntime::CKezDispatcherStateT<Copy>* dispatcher = nullptr;
};

using CSysThreadContext = CSysThreadContextT<KezRuntime::CopyGlobal>;
namespace KezSystemWebRTC {
using CSysThreadContext = CSysThreadContextT<KezRuntime::CopyWebRTC>;
}  // namespace KezSystemWebRTC

// The calling thread's context of the copy, or null.
template <class Copy>
CSysThreadContextT<Copy>* GetThreadContext();

// Installs `ctx` (or null) as the calling thread's context of the copy; the caller keeps
// ownership. Most code uses CreateThreadContext / FreeThreadContext instead.
template <class Copy>
void SetThreadContext(CSysThreadContextT<Copy>* ctx);

// Creates the calling thread's context (empty arena, last trim time now, the full name,
// the thread's stack bounds) and installs it. A context already installed is freed first.
// Call it at the top of the thread function, before the loop: only frames below the
// caller's count as the callbacks' stack.
template <class Copy>
CSysThreadContextT<Copy>* CreateThreadContext(const char* name);

// Frees the calling thread's context (its arena with every block, then its name) and
// clears the pointer. Does nothing on a thread without one.
template <class Copy>
void FreeThreadContext();

// The calling thread's full name in the copy; "" on a thread without a context. Valid
// until the context is freed.
template <class Copy>
const char* GetCurrentThreadName();

// The global copy's name.
inline const char* GetCurrentThreadName() {
    return GetCurrentThreadName<KezRuntime::CopyGlobal>();
}

namespace KezSystemWebRTC {
inline const char* GetCurrentThreadName() {
    return ::GetCurrentThreadName<KezRuntime::CopyWebRTC>();
}
}  // namespace KezSystemWebRTC
