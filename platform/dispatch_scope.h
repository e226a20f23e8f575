#pragma once
// Callbacks that a thread's loop or host queue delivers run inside a DispatchScope. The
// outermost scope of a thread runs the thread's dispatch hook first (the runtime resets
// the thread's arena there); a scope opened inside a callback does not, so temporaries of
// the running callback stay valid while it delivers anything itself.

namespace KezPlatform {

using DispatchHook = void (*)(void* context);

// Installs the calling thread's hook (null removes it).
void SetThreadDispatchHook(DispatchHook hook, void* context);

class DispatchScope {
  public:
    DispatchScope();
    ~DispatchScope();
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

    // True while the calling thread runs a delivered callback.
    static bool InCallback();
};

}  // namespace KezPlatform
