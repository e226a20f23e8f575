#pragma once
// The media layer of the SIP core: the binding between call legs and the media engine.
// It keeps the maps from call ids to engine sessions and from wave ids to waves, the
// per-call digit detection switches, the media listen address and the media route
// table, chooses the local media address a call advertises, and turns the engine's six
// callbacks into core events. Calls reach it through their CCallMediaBindingRTP
// (call_media.h); the server object through the API operations below.
//
// Server thread only; the engine calls back on that thread too.

#include <cstdint>
#include <memory>

#include "net/network_route.h"
#include "runtime/kez_hash.h"
#include "runtime/kez_string.h"
#include "sip/core/media_engine_sip.h"
#include "sip/message/addr_sip.h"

class CNetworkRouteRTP : public CKezNetworkRouteLib {};

// Where the layer's events go (the server object raises them as core events).
class CMediaEventSinkSIP {
  public:
    virtual void OnPlayWaveDoneSIP(int32_t wave, int32_t call) = 0;
    virtual void OnDetectedDigitSIP(int32_t call, int32_t digit, int32_t kind, int32_t flag) = 0;
    virtual void OnCallMediaLostSIP(int32_t call) = 0;
    virtual void OnRecordedWaveSIP(int32_t call, const CSysByteBlock& image) = 0;
    virtual void OnMediaErrorSIP(int32_t call, int32_t code, const char* text) = 0;

  protected:
    ~CMediaEventSinkSIP() = default;
};

class CMediaLayer final : public CMediaEngineEventsSIP, public CNetworkRouteRTP {
  public:
    static constexpr uint32_t kBuckets = 8192;
    static constexpr int32_t kNoIdError = 250;
    static constexpr int32_t kBadIdError = 251;
    static constexpr int32_t kNoEngineError = 202;
    // Digit detection kinds and the API's types.
    static constexpr int32_t kDigitRFC2833 = 0;
    static constexpr int32_t kDigitINFO = 1;
    static constexpr int32_t kDigitInBand = 2;
    static constexpr int32_t kDigitRFC2833Second = 3;

    // A null engine gives a layer whose start fails with 202.
    CMediaLayer(std::unique_ptr<CMediaEngineSIP> engine, CMediaEventSinkSIP& sink);
    ~CMediaLayer();
    CMediaLayer(const CMediaLayer&) = delete;
    CMediaLayer& operator=(const CMediaLayer&) = delete;

    CMediaEngineSIP* Engine() const { return engine_.get(); }
    int32_t GetLastError() const { return lastError_; }

    // Initialize: listen IP empty, the engine started, the caches emptied.
    bool Start();
    // UnInitialize: the maps emptied, the engine stopped, the caches emptied.
    void Stop();

    // ---- sessions ----
    // Nothing when the call has one; else the engine's session under both maps (250
    // when the maps cannot take it, the engine's code when it makes none).
    bool CreateSession(int32_t call, bool deferred);
    void ReleaseSession(int32_t call);
    CMediaSessionSIP* SessionOf(int32_t call) const;
    // The call id of an engine session, -1 when unknown.
    int32_t CallOf(CMediaSessionSIP* session) const;
    uint32_t SessionCount() const { return calls_.GetCount(); }
    // Empty name: success without action; no session: 251; else the engine's pipe.
    bool ConnectPipe(int32_t call, const char* pipe);
    // Links two sessions (the first's audio reaches the second); 251 without either.
    bool LinkSessions(int32_t main, int32_t leg);

    // ---- address ----
    // The media listen IP when set; else the address cached for the destination; else
    // the session's local address toward it through the route table (cached). 251 and
    // false without a session.
    bool GetLocalMediaIP(int32_t call, const char* destination, CSysStringA& out);
    void SetNetworkMediaRTP(const char* listenIp, int32_t startPort);
    const CSysStringA& MediaListenIP() const { return listenIp_; }
    bool SetPortRange(int32_t first, int32_t last);
    bool AddRouteRTP(const char* assigned, const char* router);

    // ---- digits ----
    // Type 0 RFC 2833, 1 SIP INFO (a switch only), 2 in-band, 3 RFC 2833 with the
    // engine's second flag set to `enable`; -1 with enable false switches all off.
    // False (235) for any other type, and for -1 with enable true.
    bool DetectDigit(int32_t call, int32_t type, bool enable);
    bool IsDetecting(int32_t call, int32_t kind) const;
    // The telephone-event payload type the peer's SDP gave the call, -1 when none.
    void SetTelephoneEvent(int32_t call, int32_t payloadType);
    int32_t TelephoneEventOf(int32_t call) const;

    // ---- waves (a call of -1: every call, or no particular one) ----
    int32_t LoadWave(const char* file, const CSysByteBlock* memory);
    void RemoveWave(int32_t wave);
    bool PlayWaveEx(int32_t wave, int32_t call, bool mix, int32_t startMs);
    bool StopPlayWave(int32_t wave, int32_t call);
    bool RewindWave(int32_t wave, int32_t call);
    bool SetWaveVolume(int32_t wave, int32_t call, int32_t level);
    bool IsWave(int32_t wave) const { return wave > 0 && waves_.Find(wave) != nullptr; }
    uint32_t WaveCount() const { return waves_.GetCount(); }

    // The engine's value of a wave id: null for -1, false for an unknown id (251).
    bool WaveOf(int32_t wave, CMediaWaveSIP*& out);
    // The engine session of a call id: null for -1, false for an unknown call (251).
    bool SessionFor(int32_t call, CMediaSessionSIP*& out);
    // Sets 251 and gives false; the engine's code and false; true.
    bool Fail(int32_t code) {
        lastError_ = code;
        return false;
    }
    bool EngineResult(bool ok);
    // A media error of a call (or of none, -1) as a core event.
    void RaiseError(int32_t call, int32_t code, const char* text) { sink_.OnMediaErrorSIP(call, code, text); }

  private:
    struct Entry {
        CMediaSessionSIP* session = nullptr;
        bool detectRFC2833 = false;
        bool detectINFO = false;
        bool detectInBand = false;
        int32_t telephoneEvent = -1;
    };

    bool OnWaveReleased(CMediaWaveSIP* wave) override;
    void OnPlayWaveDone(CMediaWaveSIP* wave, CMediaSessionSIP* session) override;
    void OnDetectedDTMF(CMediaSessionSIP* session, int32_t digit, int32_t kind) override;
    void OnTimeoutRTP(CMediaSessionSIP* session) override;
    void OnRecordedWave(CMediaSessionSIP* session, const CSysByteBlock& image) override;
    void OnMediaEvent(CMediaSessionSIP* session, int32_t code, const char* text) override;

    int32_t NewWaveId();
    int32_t WaveIdOf(CMediaWaveSIP* wave) const;
    void ClearMaps();

    std::unique_ptr<CMediaEngineSIP> engine_;
    CMediaEventSinkSIP& sink_;
    CKezHash<int32_t, Entry> calls_{kBuckets};
    CKezHash<CMediaSessionSIP*, int32_t> sessions_{kBuckets};
    CKezHash<int32_t, CMediaWaveSIP*> waves_{kBuckets};
    CKezHash<CMediaWaveSIP*, int32_t> waveIds_{kBuckets};
    uint32_t waveCounter_ = 0;
    CTextMapSIP routeCache_;
    CSysStringA listenIp_;
    int32_t lastError_ = 0;
    bool started_ = false;
};
