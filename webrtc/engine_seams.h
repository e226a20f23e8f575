#pragma once
// What the engine reaches beyond its own thread and bookkeeping: the live peers (through
// their factory), the local audio device bridge, the process-wide SCTP stack and the
// HTTPS client. Each is a small interface the engine is given when it is built; a missing
// one leaves its feature off (sessions keep their settings but cannot start, no device can
// be attached, there is no SCTP stack to start or finish, no REST request can be opened).

#include <cstdint>

namespace KezServerOpenAI {

class IKezPeerFactoryOpenAI;

// The local audio device of the engine (at most one), on the engine thread.
class IKezAudioBridgeOpenAI {
  public:
    virtual ~IKezAudioBridgeOpenAI() = default;
    // Replaces the engine's device by one that opens the system's audio endpoints in the
    // codec of `audioCode` ("0" A-law, "1" mu-law, "2" Opus) and joins the session's pipe
    // `pipeName`: the current device is deleted first, and on any failure no device
    // remains (false).
    virtual bool AttachDevice(const char* pipeName, const char* audioCode, int32_t inputDeviceId,
                              int32_t outputDeviceId) = 0;
    // Deletes the device if there is one.
    virtual void DetachDevice() = 0;
};

// The SCTP stack every data channel runs on, started once for the process.
class IKezStackSCTP {
  public:
    virtual ~IKezStackSCTP() = default;
    virtual bool StartStackSCTP() = 0;
    // True when the stack is down.
    virtual bool FinishStackSCTP() = 0;
};

// The HTTPS client of the REST requests (its own thread), started with the engine and
// stopped after the engine thread.
class IKezHtmlClientOpenAI {
  public:
    virtual ~IKezHtmlClientOpenAI() = default;
    virtual bool StartHtmlClient() = 0;
    virtual void StopHtmlClient() = 0;
};

struct CEngineSeamsOpenAI {
    IKezPeerFactoryOpenAI* peers = nullptr;
    IKezAudioBridgeOpenAI* audio = nullptr;
    IKezStackSCTP* sctp = nullptr;
    IKezHtmlClientOpenAI* html = nullptr;
};

// The process's HTTPS client.
IKezHtmlClientOpenAI& ProcessHtmlClientOpenAI();
// The process's SCTP stack (usrsctp).
IKezStackSCTP& ProcessStackSCTPOpenAI();

// The seams the server runs with.
CEngineSeamsOpenAI DefaultEngineSeamsOpenAI();

}  // namespace KezServerOpenAI
