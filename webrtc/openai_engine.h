#pragma once
// The OpenAI engine: the only way into the AI side. One dispatcher thread,
// "xKezServerThreadOpenAI", owns everything of it (the peers, the port ring, the WebRTC
// media threads, the sessions' tools, the local audio device), so none of it needs a
// lock. The hub calls every operation as a packed call posted to this thread and waits
// for the result; AI events go back as records to the event window on the host's thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/dispatcher_thread.h"
#include "runtime/kez_string.h"
#include "webrtc/engine_events.h"
#include "webrtc/engine_seams.h"
#include "webrtc/media_thread.h"
#include "webrtc/packed_call.h"
#include "webrtc/peer_pool.h"

namespace KezServerOpenAI {

class CKezServerThreadOpenAI : public KezSystemWebRTC::CKezThreadUILib {};

// What the engine thread builds when it starts and frees when it stops.
struct CEngineStateOpenAI {
    explicit CEngineStateOpenAI(IKezPeerFactoryOpenAI& factory) : pool(factory) {}
    CSysStringA mediaListenIP;  // empty: any address
    CSysStringA routeIP;        // empty: none
    CPeerPool pool;
    CMediaThreadsOpenAI mediaThreads;
    bool defaultStatus = false;  // status forwarding of sessions never given their own
};

class CKezServerMainOpenAI : public CKezServerThreadOpenAI, public CKezServerRunnableOpenAI {
  public:
    static constexpr const char* kThreadName = "xKezServerThreadOpenAI";
    static constexpr std::size_t kThreadStackSize = 1000000;
    static constexpr int32_t kErrorNoMediaThread = 101;

    // `lib` receives the events on the host's thread.
    explicit CKezServerMainOpenAI(CKezServerLibOpenAI* lib,
                                  const CEngineSeamsOpenAI& seams = DefaultEngineSeamsOpenAI());
    // Runs the shutdown sequence (harmless when it already ran).
    ~CKezServerMainOpenAI() override;

    // ---- the hub's side (the host's thread) ----

    // Starts the protocol libraries (libsrtp for the engine's own use, the SCTP stack),
    // the HTTPS client's thread, the engine thread ("xKezServerThreadOpenAI", 1,000,000
    // bytes of stack, direct queue), the event window on the calling thread, and posts
    // Initialize. On any failure runs the shutdown sequence and returns false.
    bool StartEngineOpenAI();
    // Destroys the event window (what it already holds is delivered first), posts
    // UnInitialize (peers deleted, media threads joined), stops the engine thread, then
    // the HTTPS client's thread, finishes the SCTP stack and releases the engine's hold on
    // libsrtp, which the SIP side may still use. Each step undoes only what was done, so
    // it can run any time.
    void ShutdownEngineOpenAI();

    // Posts operation `Op` with its arguments and waits; its result word (0 when the
    // engine did not run it). Not on the engine thread itself.
    template <auto Op, class... A>
    uint64_t PostOperation(A&&... args) {
        return PostPackedCall<Op>(*this, this, std::forward<A>(args)...);
    }

    // The engine thread's last error (101: no WebRTC media thread could be started).
    int32_t GetLastError() const { return lastError_.load(std::memory_order_acquire); }
    void SetLastError(int32_t error) { lastError_.store(error, std::memory_order_release); }

    // Period of the pool's timer that frees retired peers; takes effect at Initialize.
    void SetRetireTimerMs(uint32_t ms) { retireTimerMs_.store(ms, std::memory_order_relaxed); }

    // The most WebRTC media threads that may run (0: one per processor); takes effect at
    // Initialize.
    void SetMediaThreadLimit(uint32_t limit) { mediaThreadLimit_.store(limit, std::memory_order_relaxed); }

    // Engine thread only: its state, null while the thread does not run.
    CEngineStateOpenAI* GetEngineState() { return state_.get(); }

    // ---- thread hooks ----
    // Builds the thread's DTLS contexts, the pool (ports 1024 to 65535 shuffled, 8192
    // buckets) and the state.
    void OnThreadStart() override;
    // Deletes every peer (live or retired), then stops the media threads (the peers'
    // sockets, pipes and SCTP objects go while their loops still run), then the local
    // audio device and the state.
    void OnThreadStop() override;
    void OnThreadMessage(int32_t code, void* stub, uint64_t value) override;

    // ---- operations (engine thread; "A" texts UTF-8, "W" texts UTF-16) ----
    // Each bound is replaced by 1024 (start) or 65535 (end) when outside 1024..65535.
    virtual bool SetListenPortRangeRTP(int32_t start, int32_t end);
    // Rebuilt shuffled for -1, ascending from `listenStartPort` otherwise.
    virtual bool SetNetworkMediaRTP(const char* listenIP, int32_t listenStartPort);
    virtual void AddNetworkRouteRTP(const char* routerIP);
    virtual void UnInitialize();
    // Also reads where REST requests go (OPENAI_BASE_URL, KEZ_OPENAI_CA_FILE); false when
    // the base URL is not https.
    virtual bool Initialize();
    virtual bool ActivateSemanticVAD(uint64_t sessionId, const char* eagerness);
    // -1 (or -1.0) gives 0.5, 200 and 500.
    virtual bool ActivateAcousticVAD(uint64_t sessionId, double threshold, int32_t prefixPadding,
                                     int32_t silenceDuration);
    virtual bool InputTranscriptOpenAI(uint64_t sessionId, bool activate, const char* model,
                                       const char* prompt, const char* language);
    virtual bool InputNoiseReductionOpenAI(uint64_t sessionId, bool activate, const char* noiseReduction);
    virtual bool StartSession(uint64_t sessionId, const char* pipeName, const char* apiKey,
                              const char16_t* instructions, const char* model, const char* voice,
                              double speed, const char* audioCode);
    virtual void CloseSession(uint64_t sessionId);
    // Only on a session the engine holds; false otherwise.
    virtual bool UpdateSessionOpenAI(uint64_t sessionId, const char16_t* prompt, const char* model,
                                     const char* voice, double outputAudioSpeed);
    virtual bool SendInputOpenAI(uint64_t sessionId, const char16_t* input);
    virtual bool AddFunctionOpenAI(uint64_t sessionId, const char* funcName, const char16_t* funcDesc);
    // Removes a function tool or a vector-store search (both automation removals).
    virtual void RemoveToolNode(uint64_t sessionId, const char* name);
    virtual void RemoveFunctionAllOpenAI(uint64_t sessionId);
    virtual bool AddFunctionParamOpenAI(uint64_t sessionId, const char* funcName, const char* paramName,
                                        const char* type, const char16_t* paramDesc);
    virtual bool AddFunctionParamEnumOpenAI(uint64_t sessionId, const char* funcName, const char* paramName,
                                            const char16_t* enumValue);
    virtual bool SendFunctionResultOpenAI(uint64_t sessionId, const char* callId, const char16_t* output);
    virtual bool AddVectorStoreSearchOpenAI(uint64_t sessionId, const char* searchName,
                                            const char16_t* searchDesc, const char* vectorStoreId,
                                            const char16_t* filters, int32_t maxResults);
    virtual void RemoveVectorStoreSearchAllOpenAI(uint64_t sessionId);
    virtual bool AttachAudioDeviceOpenAI(uint64_t sessionId, bool attach, int32_t inputDeviceId,
                                         int32_t outputDeviceId);
    // SessionId 0 or all ones sets the default of every session not given its own.
    virtual bool ActivateStatusOpenAI(uint64_t sessionId, bool activate);

  private:
    CPeerRecordOpenAI* PeerFor(uint64_t sessionId);  // found or created

    CEngineSeamsOpenAI seams_;
    std::unique_ptr<CEngineStateOpenAI> state_;
    std::atomic<int32_t> lastError_{0};
    std::atomic<uint32_t> retireTimerMs_{CPeerPool::kRetireTimerMs};
    std::atomic<uint32_t> mediaThreadLimit_{0};
    // The hub's thread: what StartEngineOpenAI holds.
    bool srtpHeld_ = false;
    bool sctpStarted_ = false;
    bool htmlStarted_ = false;
};

}  // namespace KezServerOpenAI
