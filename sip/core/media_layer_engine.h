#pragma once
// The media engine the server object runs with outside tests: the engine's facade behind
// the core's engine interface. Every operation is handed to the facade as it stands; the
// facade's six callbacks, which it makes on the thread that started it (the SIP server
// thread), go to the core's media layer on that thread.
//
// The core holds the engine's calls and waves as opaque handles (CMediaSessionSIP,
// CMediaWaveSIP) that it only compares and hands back, so a handle is the engine's own
// pointer under another type, converted back before the facade sees it.

#include <cstdint>
#include <memory>

#include "media/media_layer_lib.h"
#include "sip/core/media_engine_sip.h"

class CMediaLayerEngineSIP final : public CMediaLayerLib, public CMediaEngineSIP {
  public:
    static constexpr const char* kKind = "media";
    static std::unique_ptr<CMediaEngineSIP> Make() { return std::make_unique<CMediaLayerEngineSIP>(); }

    CMediaLayerEngineSIP() = default;
    // The engine stops here, while this object is still whole: its callbacks must not
    // reach a half-destroyed one.
    ~CMediaLayerEngineSIP() override;

    void SetEvents(CMediaEngineEventsSIP* events) override { events_ = events; }
    const char* Kind() const override { return kKind; }

    bool StartMedia() override { return CMediaLayerLib::StartMedia(); }
    void StopMedia() override { CMediaLayerLib::StopMedia(); }
    CMediaSessionSIP* CreateCall(int32_t call, bool deferred) override {
        return Session(CMediaLayerLib::CreateCall(call, deferred));
    }
    void ReleaseCall(CMediaSessionSIP* session) override { CMediaLayerLib::ReleaseCall(Call(session)); }
    bool ConnectCallPipe(CMediaSessionSIP* session, const char* pipe) override {
        return CMediaLayerLib::ConnectCallPipe(Call(session), pipe);
    }
    bool LinkCalls(CMediaSessionSIP* a, CMediaSessionSIP* b) override {
        return CMediaLayerLib::LinkCalls(Call(a), Call(b));
    }
    bool OpenPortRTP(CMediaSessionSIP* session, const char* listenIp, int32_t& port) override {
        return CMediaLayerLib::OpenPortRTP(Call(session), listenIp ? listenIp : "", port);
    }
    void GetLocalAddressRTP(CMediaSessionSIP* session, const char* destination, CSysStringA& out) override {
        CMediaLayerLib::GetLocalAddressRTP(Call(session), destination ? destination : "", out);
    }
    // An address that is not a dotted IPv4 address is not applied: the stream stays as
    // it was rather than sending toward 0.0.0.0.
    void SetRemoteMediaRTP(CMediaSessionSIP* session, int32_t stream, const char* address, int32_t port,
                           const CCodecListSIP& codecs, int32_t telephoneEvent,
                           const CCryptoMediaSIP& crypto) override;
    void StopMediaRTP(CMediaSessionSIP* session) override { CMediaLayerLib::StopMediaRTP(Call(session)); }
    void SuspendTimeoutRTP(CMediaSessionSIP* session, bool suspend, bool reset) override {
        CMediaLayerLib::SuspendTimeoutRTP(Call(session), suspend, reset);
    }
    bool SetTimeoutRTP(CMediaSessionSIP* session, int32_t seconds) override {
        return CMediaLayerLib::SetTimeoutRTP(Call(session), seconds);
    }
    int32_t GetReceivedPayloadType(CMediaSessionSIP* session) override {
        return CMediaLayerLib::GetReceivedPayloadType(Call(session));
    }
    int32_t GetSendPayloadType(CMediaSessionSIP* session) override {
        return CMediaLayerLib::GetSendPayloadType(Call(session));
    }
    bool DetectRFC2833(CMediaSessionSIP* session, bool enable, bool second) override {
        return CMediaLayerLib::DetectRFC2833(Call(session), enable, second);
    }
    bool DetectInBandDTMF(CMediaSessionSIP* session, bool enable) override {
        return CMediaLayerLib::DetectInBandDTMF(Call(session), enable);
    }
    bool SendDigitDTMF(bool inBand, CMediaSessionSIP* session, int32_t digit) override {
        return CMediaLayerLib::SendDigitDTMF(inBand, Call(session), digit);
    }
    void SetMuteRTP(CMediaSessionSIP* session, bool towardPeer, bool towardPipe) override {
        CMediaLayerLib::SetMuteRTP(Call(session), towardPeer, towardPipe);
    }
    void SetCallValue(CMediaSessionSIP* session, int32_t value) override {
        CMediaLayerLib::SetCallValue(Call(session), value);
    }
    void SendAudioPCM(CMediaSessionSIP* session, const CSysByteBlock& block) override {
        CMediaLayerLib::SendAudioPCM(Call(session), block);
    }
    CMediaWaveSIP* LoadWave(const char* file, const CSysByteBlock* memory) override;
    void UnloadWave(CMediaWaveSIP* wave, bool& freed) override;
    bool PlayWave(CMediaWaveSIP* wave, CMediaSessionSIP* session, bool mix, int32_t startMs) override;
    bool StopPlayWave(CMediaWaveSIP* wave, CMediaSessionSIP* session) override;
    bool RewindPlayWave(CMediaWaveSIP* wave, CMediaSessionSIP* session) override;
    bool SetPlayWaveVolume(CMediaWaveSIP* wave, CMediaSessionSIP* session, int32_t level) override;
    bool SetPlayWaveOption(CMediaSessionSIP* session, int32_t value) override;
    bool StartRecording(const char* file, CMediaSessionSIP* session, int32_t cacheSize,
                        int32_t type) override;
    bool StopRecording(CMediaSessionSIP* session) override;
    bool PauseRecording(bool pause, CMediaSessionSIP* session) override;
    void SetStartPortRTP(int32_t port) override { CMediaLayerLib::SetStartPortRTP(port); }
    bool SetPortRange(int32_t first, int32_t last) override;
    int32_t GetLastErrorMedia() const override { return CMediaLayerLib::GetLastErrorMedia(); }

  private:
    // ---- the facade's callbacks, on the server thread ----
    bool OnWaveReleased(CMediaWave* wave) override;
    void OnPlayWaveDone(CMediaWave* wave, CCallPoolRTP* call) override;
    void OnDetectedDigit(CCallPoolRTP* call, int32_t code, int32_t kind) override;
    void OnTimeoutRTP(CCallPoolRTP* call) override;
    void OnRecordedWave(CCallPoolRTP* call, const CSysByteBuffer& image) override;
    void OnMediaEvent(CCallPoolRTP* call, int32_t code, const char* text) override;

    static CMediaSessionSIP* Session(CCallPoolRTP* call) { return reinterpret_cast<CMediaSessionSIP*>(call); }
    static CCallPoolRTP* Call(CMediaSessionSIP* session) { return reinterpret_cast<CCallPoolRTP*>(session); }
    static CMediaWaveSIP* Wave(CMediaWave* wave) { return reinterpret_cast<CMediaWaveSIP*>(wave); }
    static CMediaWave* Wave(CMediaWaveSIP* wave) { return reinterpret_cast<CMediaWave*>(wave); }

    CMediaEngineEventsSIP* events_ = nullptr;
};
