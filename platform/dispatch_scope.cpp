/*
 * Hook and nesting depth are thread-local, so scopes on different threads never interact and need
 * no lock.
 */
#include "platform/dispatch_scope.h"

namespace KezPlatform {

namespace {
thread_local DispatchHook tHook = nullptr;
thread_local void* tHookContext = nullptr;
thread_local int tDepth = 0;
}  // namespace

void SetThreadDispatchHook(DispatchHook hook, void* context) {
    tHook = hook;
    tHookContext = context;
}

DispatchScope::DispatchScope() {
    // Depth rises before the hook runs, so a scope opened inside the hook sees 1 and doesn't run
    // it again.
    if (tDepth++ == 0 && tHook) tHook(tHookContext);
}

DispatchScope::~DispatchScope() {
    --tDepth;
}

bool DispatchScope::InCallback() {
    return tDepth > 0;
}

}  // namespace KezPlatform
