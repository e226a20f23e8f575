#pragma once
// A stand-in for the media engine's facade with the same operations and the same six
// callbacks, for as long as the harness runs without the engine. It starts no thread
// and moves no audio: it records every operation with its arguments, hands out RTP
// ports from its range, keeps sessions and waves, and raises its callbacks when asked.
// Like the engine it is used on one thread, the one that owns it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/byte_buffer.h"
#include "runtime/kez_string.h"
#include "sip/core/media_engine_sip.h"
#include "tests/sipcore/testkit/call_arg.h"

class CCodecListSIP;
class CCryptoMediaSIP;

// The engine's per-call object.
struct CFakeMediaCallSIP : CMediaSessionSIP {
    int32_t callId = -1;
    bool deferred = false;
    int32_t port = 0;  // 0 until OpenPortRTP
    std::string pipe;
    bool released = false;
};

struct CFakeWaveSIP : CMediaWaveSIP {
    int32_t id = 0;
    std::string source;
};

class CFakeMediaLayerLib {
  public:
    // Says which media engine a harness runs.
    static constexpr const char* kKind = "fake";

    struct Operation {
        std::string name;
        CallArgsSIP args;
    };

    CFakeMediaLayerLib() = default;
    virtual ~CFakeMediaLayerLib();
    CFakeMediaLayerLib(const CFakeMediaLayerLib&) = delete;
    CFakeMediaLayerLib& operator=(const CFakeMediaLayerLib&) = delete;

    // The engine's callbacks, in their order.
    virtual bool OnWaveReleased(CFakeWaveSIP* wave) = 0;
    virtual void OnPlayWaveDone(CFakeWaveSIP* wave, CFakeMediaCallSIP* session) = 0;
    virtual void OnDetectedDTMF(CFakeMediaCallSIP* session, int32_t digit, int32_t kind) = 0;
    virtual void OnTimeoutRTP(CFakeMediaCallSIP* session) = 0;
    virtual void OnRecordedWave(CFakeMediaCallSIP* session, const CSysByteBuffer& image) = 0;
    virtual void OnMediaEvent(CFakeMediaCallSIP* session, int32_t code, const char* text) = 0;

    bool StartMedia();
    void StopMedia();
    CFakeMediaCallSIP* CreateCall(int32_t call, bool deferred);
    void ReleaseCall(CFakeMediaCallSIP* session);
    bool ConnectCallPipe(CFakeMediaCallSIP* session, const char* pipe);
    void LinkCalls(CFakeMediaCallSIP* a, CFakeMediaCallSIP* b);
    bool OpenPortRTP(CFakeMediaCallSIP* session, const char* listenIp, int32_t& port);
    void GetLocalAddressRTP(CFakeMediaCallSIP* session, const char* destination, CSysStringA& address);
    void SetRemoteMediaRTP(CFakeMediaCallSIP* session, int32_t stream, const char* address, int32_t port,
                           const CCodecListSIP& codecs, int32_t telephoneEvent,
                           const CCryptoMediaSIP& crypto);
    void StopMediaRTP(CFakeMediaCallSIP* session);
    void SuspendTimeoutRTP(CFakeMediaCallSIP* session, bool suspend, bool reset);
    bool SetTimeoutRTP(CFakeMediaCallSIP* session, int32_t seconds);
    int32_t GetReceivedPayloadType(CFakeMediaCallSIP* session);
    int32_t GetSendPayloadType(CFakeMediaCallSIP* session);
    bool DetectRFC2833(CFakeMediaCallSIP* session, bool enable, bool second);
    bool DetectInBandDTMF(CFakeMediaCallSIP* session, bool enable);
    bool SendDigitDTMF(bool inBand, CFakeMediaCallSIP* session, int32_t digit);
    void SetMuteRTP(CFakeMediaCallSIP* session, bool towardPeer, bool towardPipe);
    void SetCallValue(CFakeMediaCallSIP* session, int32_t value);
    void SendAudioPCM(CFakeMediaCallSIP* session, const CSysByteBlock& block);
    CFakeWaveSIP* LoadWave(const char* file, const CSysByteBlock* memory);
    void UnloadWave(CFakeWaveSIP* wave, bool& freed);
    bool PlayWave(CFakeWaveSIP* wave, CFakeMediaCallSIP* session, bool mix, int32_t startMs);
    bool StopPlayWave(CFakeWaveSIP* wave, CFakeMediaCallSIP* session);
    bool RewindPlayWave(CFakeWaveSIP* wave, CFakeMediaCallSIP* session);
    bool SetPlayWaveVolume(CFakeWaveSIP* wave, CFakeMediaCallSIP* session, int32_t level);
    bool SetPlayWaveOption(CFakeMediaCallSIP* session, int32_t value);
    bool StartRecording(const char* file, CFakeMediaCallSIP* session, int32_t cacheSize, int32_t type);
    bool StopRecording(CFakeMediaCallSIP* session);
    bool PauseRecording(bool pause, CFakeMediaCallSIP* session);
    void SetStartPortRTP(int32_t port);
    int32_t GetLastErrorMedia() const { return lastError_; }
    // The port pool's range; bounds outside 1024..65535 become 1024 and 65535.
    bool SetPortRange(int32_t first, int32_t last);

    // The session of a call, null when it has none.
    CFakeMediaCallSIP* FindCall(int32_t call);
    // Every operation so far (any thread may read).
    std::vector<Operation> Operations() const;

  private:
    void Record(const char* name, CallArgsSIP args);
    int32_t SessionId(const CFakeMediaCallSIP* session) const { return session ? session->callId : -1; }

    mutable std::mutex lock_;  // guards the operation record only
    std::vector<Operation> operations_;
    std::map<int32_t, std::unique_ptr<CFakeMediaCallSIP>> sessions_;
    std::map<int32_t, std::unique_ptr<CFakeWaveSIP>> waves_;
    int32_t nextWave_ = 1;
    int32_t firstPort_ = 1024, lastPort_ = 65535, nextPort_ = 1024;
    int32_t lastError_ = 0;
    bool started_ = false;
};
