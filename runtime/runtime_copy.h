#pragma once
// The runtime exists twice in the library: the global copy (SIP side, sockets, media,
// pools) and the copy in namespace KezSystemWebRTC (AI engine, WebRTC media threads,
// HTTPS client, audio devices). Each copy has its own thread-local context and counters,
// so a thread started by one copy is not a dispatcher thread of the other. The shared
// code is written once as templates over one of these tags.

namespace KezRuntime {

struct CopyGlobal {
    static constexpr const char* kName = "global";
    // Thread failures of this copy reach the process-wide error handler.
    static constexpr bool kReportsSystemErrors = true;
    // A string object inside one of the thread's arena blocks takes its buffer from the
    // arena too (structures built in the arena keep their texts there).
    static constexpr bool kArenaOwnersUseArena = true;
};

struct CopyWebRTC {
    static constexpr const char* kName = "webrtc";
    // This copy discards thread failures.
    static constexpr bool kReportsSystemErrors = false;
    // Only string objects on the thread's stack take arena buffers.
    static constexpr bool kArenaOwnersUseArena = false;
};

}  // namespace KezRuntime
