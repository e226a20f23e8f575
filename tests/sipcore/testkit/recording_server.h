/*
 * Three cooperating classes let a test steer and observe a server object it does not own. The test
 * keeps a CServerScriptSIP through a shared pointer and passes it to CRecordingServerSIP::Factory;
 * the core then builds the double, which holds the same pointer. Answers must be queued before the
 * operation that is to use them, and the record can be read at any time, even after the double is
 * gone. CRecordingMediaSIP belongs to the double and writes to the same record, which keeps media
 * callbacks and operations in one order.
 */
#pragma once
// The test double of the server object: every operation that passes the dispatcher is
// recorded with its arguments and the thread it ran on, and answers with a scripted
// result and error code (or a default). It raises any event on request through the
// dispatcher's relays, and owns a stand-in media engine whose callbacks it records.
//
// The object lives on the server thread; its record and scripts live in a shared state
// that the test reads and writes from its own thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sip/core/main_server_api.h"
#include "tests/sipcore/testkit/call_arg.h"
#include "tests/sipcore/testkit/fake_media_lib.h"

// One entry of the record. It owns its name and thread strings, so entries can be copied out to
// the test.
struct RecordedOpSIP {
    // The C++ method name as given to Answer or Note, with "media:" in front for engine callbacks.
    // Scripts use the same spelling as their key.
    std::string name;
    // In signature order, with a marker where the method has an output parameter.
    CallArgsSIP args;
    // Taken on the calling thread at the moment of the call, so a test can check that an operation
    // ran on the thread it belongs to.
    std::string thread;
};

// A default-constructed value means "not scripted": Take returns one when it finds neither a
// queued answer nor a default.
struct ScriptedResultSIP {
    CallArgSIP result;  // kNull: the default result
    int32_t error = 0;  // set as the last error when not 0
};

// Needed because the hook type in CServerScriptSIP refers to the double, while the double in turn
// holds the script.
class CRecordingServerSIP;

// What the test and the double share.
class CServerScriptSIP {
  public:
    // The next call of `op` answers `result` and leaves `error` (when not 0).
    void Push(const std::string& op, CallArgSIP result, int32_t error = 0);
    // Every call of `op` from now on answers so, once the queued answers are used up.
    void SetDefault(const std::string& op, CallArgSIP result, int32_t error = 0);
    // Returns a copy, so later operations do not show up in a vector already fetched. Wait for the
    // server thread before reading if its work is to be included.
    std::vector<RecordedOpSIP> Ops() const;
    std::vector<RecordedOpSIP> OpsNamed(const std::string& op) const;
    // Includes media callbacks. Taking the number before and after a step shows whether the step
    // caused any activity.
    std::size_t Count() const;
    // Empties the record, the queued answers and the defaults, but not the destroy hooks. Call it
    // after the setup calls and before scripting the scene under test.
    void Clear();
    // Runs on the server thread while the double is destroyed (events raised then are
    // lost by design).
    void OnDestroy(std::function<void(CRecordingServerSIP&)> hook);
    // Appends to the record (the double and its media engine, on the server thread).
    void Add(RecordedOpSIP op);

  private:
    // Gives the double access to Take, and lets its destructor copy onDestroy_ under lock_. The
    // media engine is not a friend and has to go through the public Add.
    friend class CRecordingServerSIP;
    // Removes and returns the oldest queued answer, or else copies the default. It changes the
    // queue, so it must be called once per answer wanted.
    ScriptedResultSIP Take(const std::string& op);

    // Guards the four containers below. It is mutable so that the const readers can lock it, and
    // not recursive, so no method may call another locking method while holding it.
    mutable std::mutex lock_;
    std::vector<RecordedOpSIP> ops_;
    // A key may remain with an empty deque after its answers are used up, which counts the same as
    // no key.
    std::map<std::string, std::deque<ScriptedResultSIP>> queued_;
    std::map<std::string, ScriptedResultSIP> defaults_;
    // Copied, not emptied, when a double is destroyed, and not touched by Clear.
    std::vector<std::function<void(CRecordingServerSIP&)>> onDestroy_;
};

// The stand-in engine of the double: its callbacks are recorded as operations named
// "media:<callback>".
class CRecordingMediaSIP final : public CFakeMediaLayerLib {
  public:
    // Keeps a reference, not a share of ownership, so the script must outlive the engine. The
    // double ensures this by holding the shared pointer itself.
    explicit CRecordingMediaSIP(CServerScriptSIP& script) : script_(script) {}
    // Records the wave id and returns true; the result cannot be scripted.
    bool OnWaveReleased(CFakeWaveSIP* wave) override;
    void OnPlayWaveDone(CFakeWaveSIP* wave, CFakeMediaCallSIP* session) override;
    void OnDetectedDTMF(CFakeMediaCallSIP* session, int32_t digit, int32_t kind) override;
    void OnTimeoutRTP(CFakeMediaCallSIP* session) override;
    // The image is recorded along with the call id, so a test can check the recorded bytes.
    void OnRecordedWave(CFakeMediaCallSIP* session, const CSysByteBuffer& image) override;
    void OnMediaEvent(CFakeMediaCallSIP* session, int32_t code, const char* text) override;

  private:
    CServerScriptSIP& script_;
};

// Overrides the server operations with recording stubs. Apart from the id counter and the engine
// it has no state of its own, so one operation does not influence the answer of another: removing
// a user does not make IsUserExist return false.
class CRecordingServerSIP final : public CMainServerApiSIP {
  public:
    // The script must not be null, since it is dereferenced at once to build the media engine.
    CRecordingServerSIP(CServerDispatcherSIP& dispatcher, std::shared_ptr<CServerScriptSIP> script);
    // Runs the OnDestroy hooks while the object is still whole, before its members are destroyed.
    ~CRecordingServerSIP() override;

    // Gives the core a way to build the double itself, with the dispatcher it passes in. The test
    // keeps its own pointer to the script and so needs no access to the object.
    static MainServerFactorySIP Factory(std::shared_ptr<CServerScriptSIP> script);

    // The reference stays valid as long as the double or another holder of the shared pointer
    // exists.
    CServerScriptSIP& Script() { return *script_; }
    // Lets a test reach the engine, for instance from a destroy hook. The engine lives inside the
    // double, so the reference must not be kept beyond it.
    CRecordingMediaSIP& Media() { return media_; }

    bool Initialize() override;
    void UnInitialize() override;
    // Recorded but not scriptable; it also releases the call in the media engine if the engine has
    // it.
    void ReleaseCallMedia(int32_t call) override;
    bool AddNetworkRouteSIP(const char* assignedIp, const char* routerIp) override;
    bool AddNetworkRouteRTP(const char* assignedIp, const char* routerIp) override;
    bool OpenNetwork(int32_t transport, const char* listenIp, int32_t port, const char* certificate) override;
    void CloseNetwork(int32_t transport) override;
    bool SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort) override;
    bool SetNetworkMediaRTP(const char* listenIp, int32_t startPort) override;
    void CryptoMediaNONE(bool forced) override;
    void CryptoMediaSDP(bool forced) override;
    bool EnableDiagnosticSIP(bool received, bool sent) override;
    bool SetUserAgentName(const char* name) override;
    bool SetSessionNameSDP(const char* name) override;
    CSysStringA GetSessionNameSDP() override;
    bool AcceptCall(int32_t call, const char* codecs, int32_t timing, const char* pipe) override;
    bool AttachCallPipe(int32_t call, const char* pipe) override;
    bool CloseCall(int32_t call) override;
    bool ReInviteCall(int32_t call, const char* user, const char* display, const char* codecs,
                      int32_t direction, int32_t timing) override;
    // Returns the scripted call id or, without a script, the next number from nextId_.
    int32_t DialUser(const char* user, const char* text1, const char* text2, const char* text3,
                     const char* text4, const char* text5, const char* text6, const char* codecs,
                     int32_t timing, const char* pipe) override;
    int32_t DialLine(int32_t line, const char* text1, const char* text2, const char* text3, const char* text4,
                     const char* text5, const char* text6, const char* codecs, int32_t timing,
                     const char* pipe) override;
    // Sets *final, when given, to true for a successful answer with status 300 or above.
    bool SendStatusResponse(int32_t call, int32_t status, const char* reason, const char* contact,
                            bool* final, const char* codecs) override;
    bool AcceptTransferCall(int32_t call) override;
    bool RejectTransferCall(int32_t call) override;
    bool SendReqTransferCallBlind(int32_t call, const char* target) override;
    bool SendReqTransferCallConsult(int32_t call, int32_t otherCall) override;
    bool HoldCall(int32_t call, bool hold) override;
    bool EnableEarlyMedia(int32_t call) override;
    bool DisableEarlyMedia(int32_t call) override;
    CSysStringA GetCallIdSIP(int32_t call) override;
    CSysStringA GetCallCodecList(int32_t call, int32_t selector) override;
    CSysStringA GetUserAgentNameCall(int32_t call) override;
    bool SetExtDataREC(int32_t call, const char* text) override;
    bool ConnectToServerRECUser(int32_t mainCall, const char* user, const char* text1, const char* text2,
                                const char* text3, const char* text4, const char* text5, const char* text6,
                                const char* text7, int32_t timeout) override;
    bool ConnectToServerRECLine(int32_t mainCall, int32_t line, const char* text1, const char* text2,
                                const char* text3, const char* text4, const char* text5, const char* text6,
                                const char* text7, int32_t timeout) override;
    bool RegisterLine(int32_t line, int32_t expiry) override;
    bool UnRegisterLine(int32_t line) override;
    bool AddLine(int32_t line, int32_t type, const char* displayName, const char* userName,
                 const char* authLogin, const char* authPassword, const char* realm,
                 const char* serverAddress, int32_t serverPort) override;
    void RemoveLine(int32_t line) override;
    bool AddUser(const char* user, const char* password, const char* codecs) override;
    void RemoveUser(const char* user) override;
    // Takes two scripts: the flag under its own name and the list under "GetUserCodecList:codecs".
    // Scripting just the flag leaves the list empty.
    bool GetUserCodecList(const char* user, CSysStringA& codecs) override;
    int64_t GetUserRegisterTime(const char* user) override;
    bool IsUserExist(const char* user) override;
    bool IsUserRegistered(const char* user) override;
    bool RegisterUserExpiry(int32_t seconds) override;
    bool AttachRegister(int32_t reg, const char* user) override;
    bool AuthRegister(int32_t reg) override;
    bool AcceptRegister(int32_t reg) override;
    bool RejectRegister(int32_t reg, int32_t status, const char* reason) override;
    int32_t LoadWave(const char* file, const CSysByteBlock* memory) override;
    void RemoveWave(int32_t wave) override;
    bool SetPlayWaveState(int32_t call, int32_t value) override;
    bool PlayWaveEx(int32_t wave, int32_t call, bool mix, int32_t startMs) override;
    bool StopPlayWave(int32_t wave, int32_t call) override;
    bool PlayWave(int32_t wave, int32_t call) override;
    bool PlayWaveOption(int32_t wave, int32_t call, int32_t level) override;
    bool SendDigitDTMF(int32_t type, int32_t call, int32_t digit) override;
    bool DetectDigitDTMF(int32_t type, int32_t call, bool enable) override;
    bool AudioSessionLost(int32_t call, int32_t seconds) override;
    int32_t GetCallMediaInfoEx(int32_t call) override;
    int32_t GetCallMediaInfo(int32_t call) override;
    bool MuteCallVoice(int32_t call, bool towardPeer, bool towardPipe) override;
    bool SetCallMediaValue(int32_t call, int32_t value) override;
    bool WriteCallMediaData(int32_t call, const CSysByteBlock* block) override;
    bool RecordWaveSetCacheSize(int32_t size) override;
    bool RecordWaveStart(const char* file, int32_t call, int32_t type) override;
    bool RecordWaveStop(int32_t call) override;
    bool RecordWavePause(bool pause, int32_t call) override;
    bool StartKezTeleTick(int32_t tick, int32_t intervalMs) override;
    bool StopKezTeleTick(int32_t tick) override;
    bool AcceptChatMessage(int32_t chat) override;
    bool RejectChatMessage(int32_t chat, int32_t status, const char* reason) override;
    int32_t SendChatMessageUser(const char* from, const char* to, int32_t contentKind,
                                const char* text) override;
    int32_t SendChatMessageLine(int32_t line, const char* from, const char* to, int32_t contentKind,
                                const char* text) override;
    bool SubscribePresenceUserById(int32_t subscription, const char* from, const char* target) override;
    bool SubscribePresenceLineById(int32_t subscription, int32_t line, const char* target) override;
    int32_t SubscribePresenceUser(const char* from, const char* target) override;
    int32_t SubscribePresenceLine(int32_t line, const char* target) override;
    bool RespondSubscribe(int32_t subscription, int32_t status, const char* reason) override;
    int32_t SendNotifyUser(const char* user, const char* user1, const char* user2) override;
    int32_t SendNotifyLine(int32_t line, const char* user1, const char* user2) override;
    bool ParseHeaderSIP(bool activate, int32_t kind, int32_t header) override;
    bool AddCustomHeaderSIP(int32_t kind, const char* name, const char* value) override;
    bool RemoveCustomHeaderSIP(int32_t kind, const char* name) override;
    bool RemoveCustomHeaderAllSIP(int32_t kind) override;
    bool AttackDetectScanSIP(const char* domain) override;
    bool AttackDetectFloodSIP(int32_t requestsPerSecond) override;
    bool AttackDetectBruteForceSIP(int32_t failures, int32_t intervalSeconds) override;

  private:
    // Records the operation and gives its scripted result (default: true, a fresh id,
    // 0, or an empty text).
    template <class R, class... A>
    R Answer(const char* op, const A&... args);
    // The recording half of Answer, for operations that have no result to script.
    void Note(const char* op, CallArgsSIP args);

    // Must stay declared before media_: members are built in declaration order and media_ is
    // constructed from *script_. Destruction runs the other way round, so the engine goes while
    // its script still exists.
    std::shared_ptr<CServerScriptSIP> script_;
    CRecordingMediaSIP media_;
    // The next default id, starting at 1 and shared by all operations that return int32_t. It is
    // not locked, which fits its use by Answer on the server thread alone. Scripted ids are not
    // compared with it, so choose them well away from the low numbers if both kinds occur in a
    // test.
    int32_t nextId_ = 1;
};
