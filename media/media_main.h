#pragma once
// The hidden engine behind the media facade: the call registry, the media thread pool
// with its clock, the runnable that carries callbacks to the thread that started the
// engine, and the two sweeps of that thread (1 s: RTP inactivity; 10 s: destruction of
// released calls). Used on the thread that owns the facade, except the reports, which
// media threads post.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/call_registry.h"
#include "media/media_thread_pool.h"
#include "media/media_wave.h"
#include "runtime/runnable.h"
#include "runtime/thread_timer.h"

class CMediaLayerLib;
class CMediaMain;
class CSysStringA;

// One callback's arguments on their way to the facade's thread.
class CMediaRunnableDataUI final : public CKezRunnableNodeUI {
  public:
    CCallPoolRTP* call = nullptr;
    void* wave = nullptr;
    int32_t code = 0;
    int32_t kind = 0;
    std::string text;
};

// Delivers the engine's callbacks on the thread that started it, in posting order.
class CMediaRunnableUI final : public CKezRunnableUILib {
  public:
    explicit CMediaRunnableUI(CMediaMain* main) : main_(main) {}
    ~CMediaRunnableUI() override { DetachThread(); }
    void OnRunnable(int32_t id, void* pointer, uint64_t value, CKezRunnableNodeUI* node) override;

  private:
    CMediaMain* main_;
};

// The engine's window timers: 102 every second, 103 every ten seconds.
class CMediaMainTick : public CKezTimerTickLib {
  public:
    static constexpr uint32_t kTimerInactivity = 102;
    static constexpr uint32_t kTimerRelease = 103;

    void OnTick(uint32_t id) override;
    // The 1 s sweep: one RTP inactivity step of every call.
    virtual void OnInactivitySweep() = 0;
    // The 10 s sweep: released calls are destroyed.
    virtual void OnReleaseSweep() = 0;
};

class CMediaMain final : public CMediaMainTick, public CMediaReportsRTP {
  public:
    // Runnable messages.
    static constexpr int32_t kRunPlayDone = 101;
    static constexpr int32_t kRunWaveRelease = 109;
    static constexpr int32_t kRunPlayed = 112;
    static constexpr int32_t kRunDigit = 102;
    static constexpr int32_t kRunTimeout = 103;
    static constexpr int32_t kRunMediaEvent = 110;
    static constexpr int32_t kRunSweep = 200;

    explicit CMediaMain(CMediaLayerLib* facade);
    ~CMediaMain() override;
    CMediaMain(const CMediaMain&) = delete;
    CMediaMain& operator=(const CMediaMain&) = delete;

    bool StartMedia();
    void StopMedia();
    bool IsStarted() const { return started_; }

    CCallPoolRTP* CreateCall(int32_t id, bool deferred);
    void ReleaseCall(CCallPoolRTP* call);
    bool OpenPortRTP(CCallPoolRTP* call, const char* listenAddress, int32_t& port);
    void GetLocalAddressRTP(CCallPoolRTP* call, const char* destination, CSysStringA& address);
    void SetRemoteMediaRTP(CCallPoolRTP* call, int32_t stream, uint32_t ipv4, int32_t port,
                           const CMediaCodecsRTP& codecs, int32_t telephoneEvent, const char* localKey,
                           const char* remoteKey);
    void StopMediaRTP(CCallPoolRTP* call);
    int32_t GetSendPayloadType(CCallPoolRTP* call);
    int32_t GetReceivedPayloadType(CCallPoolRTP* call);
    bool ConnectCallPipe(CCallPoolRTP* call, const char* pipe);
    bool LinkCalls(CCallPoolRTP* first, CCallPoolRTP* second);
    bool SetTimeoutRTP(CCallPoolRTP* call, int32_t seconds);
    void SuspendTimeoutRTP(CCallPoolRTP* call, bool suspend);
    bool DetectInBandDTMF(CCallPoolRTP* call, bool enable);
    bool DetectRFC2833(CCallPoolRTP* call, bool enable, bool matchNegotiated);
    bool SendDigitDTMF(bool inBand, CCallPoolRTP* call, int32_t code);
    bool SendAudioPCM(CCallPoolRTP* call, const uint8_t* pcm, int32_t bytes);
    bool SetMuteRTP(CCallPoolRTP* call, bool towardPeer, bool towardPipe);
    bool SetCallValue(CCallPoolRTP* call, int32_t value);
    bool SetStartPortRTP(int32_t port);

    CMediaWave* LoadWave(const char* fileName, const CSysByteBlock* memory);
    void UnloadWave(CMediaWave* wave, bool& freed);
    bool PlayWave(CMediaWave* wave, CCallPoolRTP* call, bool loop, int32_t startMs);
    // Stop, rewind and level: the wave or every wave (null), on the call or on every
    // call (null).
    bool StopPlayWave(CMediaWave* wave, CCallPoolRTP* call);
    bool RewindPlayWave(CMediaWave* wave, CCallPoolRTP* call);
    bool SetPlayWaveVolume(CMediaWave* wave, CCallPoolRTP* call, int32_t level);
    bool SetPlayWaveOption(CCallPoolRTP* call, int32_t value);
    bool StartRecording(const char* fileName, CCallPoolRTP* call, int32_t bufferBytes, int32_t type);
    bool StopRecording(CCallPoolRTP* call);
    bool PauseRecording(bool pause, CCallPoolRTP* call);
    CWaveStore& GetWaveStore() { return store_; }

    int32_t GetLastError() const { return lastError_; }
    CCallRegistryRTP& GetRegistry() { return registry_; }
    CMediaThreadPool& GetPool() { return pool_; }
    // Tests drive the clock themselves (StartMedia then starts no clock thread), or the
    // sweeps (set before StartMedia).
    void SetClockThread(bool run) { runClock_ = run; }
    void SetSweepPeriods(uint32_t inactivityMs, uint32_t releaseMs) {
        inactivityMs_ = inactivityMs;
        releaseMs_ = releaseMs;
    }
    // Released calls handed to a sweep that has not run yet.
    std::size_t GetSweepingCount() const {
        std::size_t n = 0;
        for (const auto& sweep : sweeps_) n += sweep.second.size();
        return n;
    }

    // From media threads: posted to the facade's thread.
    void ReportDigit(CCallRTP* call, int32_t code, int32_t kind) override;
    void ReportTimeout(CCallRTP* call) override;
    void ReportWave(CCallRTP* call, CMediaWave* wave, int32_t id) override;
    void ReportMediaEvent(CCallRTP* call, int32_t code, const char* text) override;

    // On the facade's thread.
    void OnRunnableMessage(int32_t id, uint64_t value, CMediaRunnableDataUI* data);
    void OnInactivitySweep() override;
    // Released calls are handed to a sweep that runs behind every callback already
    // queued, so that none of those names a freed call.
    void OnReleaseSweep() override;

  private:
    // Runs a message on the call's media thread and waits (at once without one). The
    // record names the call(s) it is for.
    bool Run(CCallPoolRTP* call, int32_t id, CMediaMessageRTP& m);
    // Posts a message to the call's media thread (runs it at once without one).
    bool Post(CCallPoolRTP* call, int32_t id, std::unique_ptr<CMediaMessageRTP> m);
    bool PostFlag(CCallPoolRTP* call, int32_t id, bool first, bool second = false);
    bool PostValue(CCallPoolRTP* call, int32_t id, int32_t value);
    // The call leaves its media thread (its socket and pipe close there).
    void DetachCall(CCallPoolRTP* call);
    bool Live(CCallPoolRTP* call);
    void Fail(CCallPoolRTP* call, int32_t code);
    void PostReport(int32_t id, CCallRTP* call, int32_t code, int32_t kind);
    void StopSteps();
    bool WaveToCalls(CMediaWave* wave, CCallPoolRTP* call, int32_t id, int32_t value);
    void ReleaseWaveUse(CMediaWave* wave);

    CMediaLayerLib* facade_;
    CCallRegistryRTP registry_;
    CMediaThreadPool pool_;
    CMediaRunnableUI runnable_;
    CWaveStore store_;
    std::deque<std::pair<uint64_t, std::vector<std::unique_ptr<CCallPoolRTP>>>> sweeps_;
    uint64_t nextSweep_ = 1;
    int32_t lastError_ = 0;
    bool started_ = false;
    bool srtpStarted_ = false;
    bool runClock_ = true;
    uint32_t inactivityMs_ = 1000;
    uint32_t releaseMs_ = 10000;
};
