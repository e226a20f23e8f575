#pragma once
// The messages a media thread runs for the calls it carries, and the record that carries
// one message's arguments. Every operation on a call is such a message, so a call's state
// is only ever touched by its own media thread (or, for a call without one, by the
// thread that owns the facade).

#include <cstdint>
#include <string>
#include <vector>

class CCallRTP;
class CPortPoolRTP;

// Message ids of a media thread. Ids 101 and above 124 are ignored.
enum : int32_t {
    kMediaMsgAttach = 100,     // waits; reply: the thread's call count
    kMediaMsgPlayWave = 102,   // 102-106: wave playback
    kMediaMsgSendDigit = 107,  // flag 0: in band; value 0: event code
    kMediaMsgRemoteMedia = 108,
    kMediaMsgStopMedia = 109,
    kMediaMsgInBandDetect = 110,  // flag 0: enable
    kMediaMsgRFC2833 = 111,       // flags: enable, match the negotiated type
    kMediaMsgSuspendTimeout = 112,
    kMediaMsgNewPort = 113,         // waits: binds a port from the pool, then starts receiving
    kMediaMsgInactivity = 114,      // one step of the 1 s sweep
    kMediaMsgDetach = 115,          // waits; reply: the thread's call count
    kMediaMsgStartRecording = 116,  // 116-118: recording
    kMediaMsgStopRecording = 117,
    kMediaMsgPauseRecording = 118,
    kMediaMsgCallValue = 119,
    kMediaMsgLink = 120,  // waits; reply: the thread's call count
    kMediaMsgQueuePCM = 121,
    kMediaMsgPipe = 122,  // flag 0: start reading; clear: disconnect (waits)
    kMediaMsgTimeoutLimit = 123,
    kMediaMsgTick = 124,  // value: the number of 10 ms steps
};

// The negotiated codecs of a stream as the engine keeps them: (codec index, payload
// type) pairs, entry 0 the one the call sends with.
struct CMediaCodecsRTP {
    static constexpr int32_t kMaxEntries = 10;
    struct Entry {
        int32_t codecIndex = -1;
        int32_t payloadType = -1;
    };
    Entry entries[kMaxEntries];
    int32_t count = 0;

    void Clear() { count = 0; }
    // Entries outside the codec table or with a payload type outside 0..127 are skipped.
    void Add(int32_t codecIndex, int32_t payloadType);
    Entry First() const { return count > 0 ? entries[0] : Entry{}; }
};

// One message's arguments. Asynchronous messages are allocated by the poster and freed
// by the handler; waited ones live on the poster's stack.
struct CMediaMessageRTP {
    CCallRTP* call = nullptr;
    CCallRTP* other = nullptr;  // the second call of a link
    int32_t values[5] = {};
    bool flags[2] = {};
    CMediaCodecsRTP codecs;
    std::string localKey;   // SDES: protects what the call sends
    std::string remoteKey;  // SDES: authenticates what arrives
    std::string text;       // a listen address
    std::vector<uint8_t> block;
    CPortPoolRTP* portPool = nullptr;
    void* wave = nullptr;   // wave messages: the wave, or null for all
    void* writers[2] = {};  // start recording: the file and the memory writer
    // Filled by waited handlers.
    int32_t reply = 0;
    bool ok = false;
};
