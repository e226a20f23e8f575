#pragma once
// Frees an automation object whose last reference went while the server's own code was still on
// the stack (a sink released the object during an event): later, on the same thread, from the
// top of its event delivery, or when the thread ends.

namespace KezAutomation {

using DestroyFn = void (*)(void* object);

void DestroyLater(DestroyFn destroy, void* object);

}  // namespace KezAutomation
