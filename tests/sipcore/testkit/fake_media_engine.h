/*
 * Adapts the recording media library to the engine interface. Calls from the media layer come in
 * with interface pointers, are cast down to the fake's own session and wave types, and go to the
 * library method of the same name, which records them and keeps the state. Callbacks go the other
 * way: a test raises one on this object and it is passed to the receiver given to SetEvents.
 * Sessions and waves stay owned by the library, and the interface hands out raw pointers to them.
 */
#pragma once
// The media stand-in behind the core's engine interface: the server object's media
// layer drives it as it would drive the engine, and its six callbacks reach the layer.
// The harness and the in-process tests raise those callbacks through it.

#include "sip/core/media_engine_sip.h"
#include "tests/sipcore/testkit/fake_media_lib.h"

class CFakeMediaEngineSIP final : public CFakeMediaLayerLib, public CMediaEngineSIP {
  public:
    // The caller owns the result and destroys it through the interface type, which needs a virtual
    // destructor there.
    static std::unique_ptr<CMediaEngineSIP> Make() { return std::make_unique<CFakeMediaEngineSIP>(); }

    // The receiver is not owned and must outlive its use here or be replaced with null first.
    // Callbacks raised before the first SetEvents are dropped.
    void SetEvents(CMediaEngineEventsSIP* events) override { events_ = events; }
    const char* Kind() const override { return kKind; }

    // The stand-in's callbacks, raised from outside (tests), delivered to the layer.
    bool OnWaveReleased(CFakeWaveSIP* wave) override;
    void OnPlayWaveDone(CFakeWaveSIP* wave, CFakeMediaCallSIP* session) override;
    void OnDetectedDTMF(CFakeMediaCallSIP* session, int32_t digit, int32_t kind) override;
    void OnTimeoutRTP(CFakeMediaCallSIP* session) override;
    void OnRecordedWave(CFakeMediaCallSIP* session, const CSysByteBuffer& image) override;
    void OnMediaEvent(CFakeMediaCallSIP* session, int32_t code, const char* text) override;

    // The base is named in full here and below because a plain StartMedia() would find this
    // override and call itself without end.
    bool StartMedia() override { return CFakeMediaLayerLib::StartMedia(); }
    void StopMedia() override { CFakeMediaLayerLib::StopMedia(); }
    CMediaSessionSIP* CreateCall(int32_t call, bool deferred) override {
        return CFakeMediaLayerLib::CreateCall(call, deferred);
    }
    // The same trap despite the differing pointer types: this declaration hides the library's, and
    // the cast pointer converts back up to the interface type.
    void ReleaseCall(CMediaSessionSIP* session) override { CFakeMediaLayerLib::ReleaseCall(S(session)); }
    bool ConnectCallPipe(CMediaSessionSIP* session, const char* pipe) override {
        return CFakeMediaLayerLib::ConnectCallPipe(S(session), pipe);
    }
    // The library's LinkCalls has no result, so the interface gets true even for a null session.
    bool LinkCalls(CMediaSessionSIP* a, CMediaSessionSIP* b) override {
        CFakeMediaLayerLib::LinkCalls(S(a), S(b));
        return true;
    }
    // port is written only on success; on failure the caller's value stays as it was.
    bool OpenPortRTP(CMediaSessionSIP* session, const char* listenIp, int32_t& port) override {
        return CFakeMediaLayerLib::OpenPortRTP(S(session), listenIp, port);
    }
    void GetLocalAddressRTP(CMediaSessionSIP* session, const char* destination, CSysStringA& out) override {
        CFakeMediaLayerLib::GetLocalAddressRTP(S(session), destination, out);
    }
    // crypto is handed on like the rest, but the library neither records nor uses it, so a test
    // cannot see it in Operations.
    void SetRemoteMediaRTP(CMediaSessionSIP* session, int32_t stream, const char* address, int32_t port,
                           const CCodecListSIP& codecs, int32_t telephoneEvent,
                           const CCryptoMediaSIP& crypto) override {
        CFakeMediaLayerLib::SetRemoteMediaRTP(S(session), stream, address, port, codecs, telephoneEvent,
                                              crypto);
    }
    void StopMediaRTP(CMediaSessionSIP* session) override { CFakeMediaLayerLib::StopMediaRTP(S(session)); }
    void SuspendTimeoutRTP(CMediaSessionSIP* session, bool suspend, bool reset) override {
        CFakeMediaLayerLib::SuspendTimeoutRTP(S(session), suspend, reset);
    }
    bool SetTimeoutRTP(CMediaSessionSIP* session, int32_t seconds) override {
        return CFakeMediaLayerLib::SetTimeoutRTP(S(session), seconds);
    }
    int32_t GetReceivedPayloadType(CMediaSessionSIP* session) override {
        return CFakeMediaLayerLib::GetReceivedPayloadType(S(session));
    }
    int32_t GetSendPayloadType(CMediaSessionSIP* session) override {
        return CFakeMediaLayerLib::GetSendPayloadType(S(session));
    }
    bool DetectRFC2833(CMediaSessionSIP* session, bool enable, bool second) override {
        return CFakeMediaLayerLib::DetectRFC2833(S(session), enable, second);
    }
    bool DetectInBandDTMF(CMediaSessionSIP* session, bool enable) override {
        return CFakeMediaLayerLib::DetectInBandDTMF(S(session), enable);
    }
    bool SendDigitDTMF(bool inBand, CMediaSessionSIP* session, int32_t digit) override {
        return CFakeMediaLayerLib::SendDigitDTMF(inBand, S(session), digit);
    }
    void SetMuteRTP(CMediaSessionSIP* session, bool towardPeer, bool towardPipe) override {
        CFakeMediaLayerLib::SetMuteRTP(S(session), towardPeer, towardPipe);
    }
    void SetCallValue(CMediaSessionSIP* session, int32_t value) override {
        CFakeMediaLayerLib::SetCallValue(S(session), value);
    }
    void SendAudioPCM(CMediaSessionSIP* session, const CSysByteBlock& block) override {
        CFakeMediaLayerLib::SendAudioPCM(S(session), block);
    }
    // The returned wave stays owned by the library until UnloadWave or StopMedia, so the layer
    // must not delete it.
    CMediaWaveSIP* LoadWave(const char* file, const CSysByteBlock* memory) override {
        return CFakeMediaLayerLib::LoadWave(file, memory);
    }
    // wave must not be used again once freed comes back true.
    void UnloadWave(CMediaWaveSIP* wave, bool& freed) override {
        CFakeMediaLayerLib::UnloadWave(W(wave), freed);
    }
    bool PlayWave(CMediaWaveSIP* wave, CMediaSessionSIP* session, bool mix, int32_t startMs) override {
        return CFakeMediaLayerLib::PlayWave(W(wave), S(session), mix, startMs);
    }
    bool StopPlayWave(CMediaWaveSIP* wave, CMediaSessionSIP* session) override {
        return CFakeMediaLayerLib::StopPlayWave(W(wave), S(session));
    }
    bool RewindPlayWave(CMediaWaveSIP* wave, CMediaSessionSIP* session) override {
        return CFakeMediaLayerLib::RewindPlayWave(W(wave), S(session));
    }
    bool SetPlayWaveVolume(CMediaWaveSIP* wave, CMediaSessionSIP* session, int32_t level) override {
        return CFakeMediaLayerLib::SetPlayWaveVolume(W(wave), S(session), level);
    }
    bool SetPlayWaveOption(CMediaSessionSIP* session, int32_t value) override {
        return CFakeMediaLayerLib::SetPlayWaveOption(S(session), value);
    }
    bool StartRecording(const char* file, CMediaSessionSIP* session, int32_t cacheSize,
                        int32_t type) override {
        return CFakeMediaLayerLib::StartRecording(file, S(session), cacheSize, type);
    }
    bool StopRecording(CMediaSessionSIP* session) override {
        return CFakeMediaLayerLib::StopRecording(S(session));
    }
    bool PauseRecording(bool pause, CMediaSessionSIP* session) override {
        return CFakeMediaLayerLib::PauseRecording(pause, S(session));
    }
    void SetStartPortRTP(int32_t port) override { CFakeMediaLayerLib::SetStartPortRTP(port); }
    bool SetPortRange(int32_t first, int32_t last) override {
        return CFakeMediaLayerLib::SetPortRange(first, last);
    }
    int32_t GetLastErrorMedia() const override { return CFakeMediaLayerLib::GetLastErrorMedia(); }

  private:
    // An unchecked cast: the pointer must be null, which stays null, or come from this class's
    // CreateCall. Using a session of another engine would be undefined behaviour.
    static CFakeMediaCallSIP* S(CMediaSessionSIP* s) { return static_cast<CFakeMediaCallSIP*>(s); }
    // The same holds here for waves from LoadWave.
    static CFakeWaveSIP* W(CMediaWaveSIP* w) { return static_cast<CFakeWaveSIP*>(w); }

    // Read and written without a lock, so SetEvents must not run while another thread raises a
    // callback.
    CMediaEngineEventsSIP* events_ = nullptr;
};
