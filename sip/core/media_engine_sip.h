#pragma once
// What the SIP core uses of the media engine: the facade's operations on the engine's
// per-call sessions and its waves, and the six callbacks the engine makes on the thread
// that owns it (the SIP server thread). The media layer of the core (media_layer.h) is
// the only user; an engine is plugged in behind this interface.

#include <cstdint>

#include "runtime/byte_buffer.h"
#include "runtime/kez_string.h"

class CCodecListSIP;
class CCryptoMediaSIP;

// The engine's own records derive from these; the core only holds and hands back
// pointers to them.
struct CMediaSessionSIP {};
struct CMediaWaveSIP {};

class CMediaEngineEventsSIP {
  public:
    // True when the wave was one the core had mapped.
    virtual bool OnWaveReleased(CMediaWaveSIP* wave) = 0;
    virtual void OnPlayWaveDone(CMediaWaveSIP* wave, CMediaSessionSIP* session) = 0;
    // Kind 0 RFC 2833, 2 in-band.
    virtual void OnDetectedDTMF(CMediaSessionSIP* session, int32_t digit, int32_t kind) = 0;
    virtual void OnTimeoutRTP(CMediaSessionSIP* session) = 0;
    virtual void OnRecordedWave(CMediaSessionSIP* session, const CSysByteBlock& image) = 0;
    virtual void OnMediaEvent(CMediaSessionSIP* session, int32_t code, const char* text) = 0;

  protected:
    ~CMediaEngineEventsSIP() = default;
};

class CMediaEngineSIP {
  public:
    virtual ~CMediaEngineSIP() = default;

    // Where the callbacks go (set before StartMedia, cleared before the sink goes).
    virtual void SetEvents(CMediaEngineEventsSIP* events) = 0;
    // Says which engine this is ("fake" for the test stand-in).
    virtual const char* Kind() const = 0;

    virtual bool StartMedia() = 0;
    virtual void StopMedia() = 0;
    virtual CMediaSessionSIP* CreateCall(int32_t call, bool deferred) = 0;
    virtual void ReleaseCall(CMediaSessionSIP* session) = 0;
    virtual bool ConnectCallPipe(CMediaSessionSIP* session, const char* pipe) = 0;
    // False when the engine could not move the second onto the first one's media.
    virtual bool LinkCalls(CMediaSessionSIP* a, CMediaSessionSIP* b) = 0;
    virtual bool OpenPortRTP(CMediaSessionSIP* session, const char* listenIp, int32_t& port) = 0;
    virtual void GetLocalAddressRTP(CMediaSessionSIP* session, const char* destination, CSysStringA& out) = 0;
    // `address` is a numeric unicast IPv4 address in dotted form.
    virtual void SetRemoteMediaRTP(CMediaSessionSIP* session, int32_t stream, const char* address,
                                   int32_t port, const CCodecListSIP& codecs, int32_t telephoneEvent,
                                   const CCryptoMediaSIP& crypto) = 0;
    virtual void StopMediaRTP(CMediaSessionSIP* session) = 0;
    virtual void SuspendTimeoutRTP(CMediaSessionSIP* session, bool suspend, bool reset) = 0;
    virtual bool SetTimeoutRTP(CMediaSessionSIP* session, int32_t seconds) = 0;
    virtual int32_t GetReceivedPayloadType(CMediaSessionSIP* session) = 0;
    virtual int32_t GetSendPayloadType(CMediaSessionSIP* session) = 0;
    virtual bool DetectRFC2833(CMediaSessionSIP* session, bool enable, bool second) = 0;
    virtual bool DetectInBandDTMF(CMediaSessionSIP* session, bool enable) = 0;
    virtual bool SendDigitDTMF(bool inBand, CMediaSessionSIP* session, int32_t digit) = 0;
    virtual void SetMuteRTP(CMediaSessionSIP* session, bool towardPeer, bool towardPipe) = 0;
    virtual void SetCallValue(CMediaSessionSIP* session, int32_t value) = 0;
    virtual void SendAudioPCM(CMediaSessionSIP* session, const CSysByteBlock& block) = 0;
    virtual CMediaWaveSIP* LoadWave(const char* file, const CSysByteBlock* memory) = 0;
    virtual void UnloadWave(CMediaWaveSIP* wave, bool& freed) = 0;
    virtual bool PlayWave(CMediaWaveSIP* wave, CMediaSessionSIP* session, bool mix, int32_t startMs) = 0;
    virtual bool StopPlayWave(CMediaWaveSIP* wave, CMediaSessionSIP* session) = 0;
    virtual bool RewindPlayWave(CMediaWaveSIP* wave, CMediaSessionSIP* session) = 0;
    virtual bool SetPlayWaveVolume(CMediaWaveSIP* wave, CMediaSessionSIP* session, int32_t level) = 0;
    virtual bool SetPlayWaveOption(CMediaSessionSIP* session, int32_t value) = 0;
    virtual bool StartRecording(const char* file, CMediaSessionSIP* session, int32_t cacheSize,
                                int32_t type) = 0;
    virtual bool StopRecording(CMediaSessionSIP* session) = 0;
    virtual bool PauseRecording(bool pause, CMediaSessionSIP* session) = 0;
    virtual void SetStartPortRTP(int32_t port) = 0;
    virtual bool SetPortRange(int32_t first, int32_t last) = 0;
    virtual int32_t GetLastErrorMedia() const = 0;
};
