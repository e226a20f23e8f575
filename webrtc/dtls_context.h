#pragma once
// Per-thread OpenSSL contexts of the DTLS endpoints. No context is shared between
// threads: each WebRTC media thread (and the engine thread) builds its own.

namespace KezWebDTLS {

// Builds the calling thread's client context if the thread has none yet. A context
// that cannot be built stays missing for the thread's life (no second attempt), and
// endpoints on that thread fail their handshake at once. The context and OpenSSL's
// per-thread state are freed when the thread ends.
void CreateThreadContextsDTLS();

// Whether the calling thread has a usable client context.
bool HasThreadContextDTLS();

}  // namespace KezWebDTLS
