#pragma once
// Call sessions: at most two SIP call legs (the core's call ids) under one 32-bit
// session id. The incoming leg of a call sits at index 0, a leg dialled into a new
// session at index 1, a leg dialled into an existing session at its first free index.
//
// `CCallSessionSIP` issues the ids and keeps the sessions and their legs; it is the
// server-level root at index 6, so every call event of the core reaches it.
// `CKezTeleCallSessionSIP`, the one object of its kind in the process, adds the nine
// per-call roots, turns each call event into a session event for the right feature,
// and offers the session operations that the per-call features use.
//
// Everything runs on the SIP layer thread. Hooks may call back into the object, so no
// session record is held across a hook: it is looked up again by its id.

#include <cstdint>

#include "runtime/byte_buffer.h"
#include "runtime/kez_hash.h"
#include "runtime/kez_string.h"
#include "sip/layer/call_session_root.h"
#include "sip/layer/server_root.h"

// Why a leg or a session ended.
inline constexpr int32_t kCloseHangup = 0;
inline constexpr int32_t kCloseMediaLost = 1;
inline constexpr int32_t kCloseTransferred = 3;
inline constexpr int32_t kCloseRejected = 4;
inline constexpr int32_t kCloseFailure = 5;
inline constexpr int32_t kCloseCancelled = 6;
inline constexpr int32_t kCloseNoAnswer = 7;
inline constexpr int32_t kCloseByApplication = 8;
inline constexpr int32_t kCloseRedirected = 9;
inline constexpr int32_t kCloseFinalResponse = 10;

struct CCallSessionRecSIP {
    int32_t legs[2] = {-1, -1};
    int32_t id = -1;
    int32_t timeout = 30;  // the timing value of an answer given to a leg of the session
    bool closing = false;
    bool secondCloseSent = false;
    int32_t closeReason = -1;
    int32_t closingLeg = -1;
    bool autoForward = true;  // a dialled leg's progress is answered on the incoming leg
    bool freeing = false;     // its end is being reported; nothing may change it now
};

class CCallSessionSIP : public CKezTeleServerRoot {
  public:
    static constexpr uint32_t kSessionBuckets = 8192;
    static constexpr int32_t kDefaultTimeout = 30;

    // Registers at server index 6; the id counter starts at a random value.
    CCallSessionSIP();
    // Frees every session, raising nothing.
    ~CCallSessionSIP() override;

    // Adds the leg at `index` of the session, or of a new session when `session` is -1.
    // False for a leg already in a session, an occupied slot or an unknown session.
    bool AddLeg(int32_t session, int32_t index, int32_t leg);
    // Closes the leg's whole session: the other leg first, this one once the core has
    // confirmed the first close; the session ends with the last confirmation. False
    // when the leg has no session, the session is closing already, or the core refused
    // the first close (the session then ends at once).
    bool CloseSession(int32_t leg, int32_t reason);
    // Closes one leg and takes it out of its session; the session ends with its last leg.
    bool CloseLeg(int32_t leg, int32_t reason);
    // Takes the leg out of its session without closing it.
    bool DetachLeg(int32_t leg, int32_t reason);

    const CCallSessionRecSIP* FindByLeg(int32_t leg) const;
    const CCallSessionRecSIP* FindSession(int32_t session) const;
    int32_t GetSessionOfLeg(int32_t leg) const;
    int32_t GetLegIndex(int32_t leg) const;
    // Index 0 gives the leg at 0, any other index the leg at 1; -1 for none.
    int32_t GetLeg(int32_t session, int32_t index) const;
    bool GetLegs(int32_t session, int32_t& leg0, int32_t& leg1) const;
    int32_t GetFirstLeg(int32_t session) const;
    int32_t GetFirstLegIndex(int32_t session) const;
    int32_t GetFreeLegIndex(int32_t session) const;
    // The leg in the slot that does not hold `leg`; false when that slot is empty.
    bool GetOtherLeg(int32_t session, int32_t leg, int32_t& other, int32_t& index) const;
    void SetAutoForward(int32_t session, bool disable);
    bool IsAutoForward(int32_t session) const;
    int32_t GetTimeout(int32_t session) const;
    bool SetTimeout(int32_t session, int32_t value);

    uint32_t SessionCount() const { return sessions_.GetCount(); }
    uint32_t LegCount() const { return legs_.GetCount(); }
    // The counter the next id is issued after; for tests.
    void SetSessionCounter(int32_t value) { nextId_ = static_cast<uint32_t>(value); }

    // The core confirms that a leg it was asked to close is closed.
    void OnCallClosed(int32_t leg) override;

  protected:
    // (new session, session, leg, index)
    virtual void OnLegAttached(bool created, int32_t session, int32_t leg, int32_t index) = 0;
    // (session, index, reason, leg)
    virtual void OnLegClosed(int32_t session, int32_t index, int32_t reason, int32_t leg) = 0;
    virtual void OnSessionCreated(int32_t session) = 0;
    // (session, index of the closing leg or -1, reason, both legs)
    virtual void OnSessionClosed(int32_t session, int32_t index, int32_t reason, int32_t leg0,
                                 int32_t leg1) = 0;
    // (session, index of its last leg, reason)
    virtual void OnSessionEmpty(int32_t session, int32_t index, int32_t reason) = 0;

    // Ends the session with the close events: each remaining leg, then the session.
    void FreeSession(int32_t session);

  private:
    CCallSessionRecSIP* Session(int32_t session) const;
    CCallSessionRecSIP* SessionOfLeg(int32_t leg) const;
    int32_t IssueId();
    // Takes the leg out of its slot and the leg table; the session goes with its last
    // leg (OnSessionEmpty). A close in progress goes on with the leg that stays.
    void RemoveLeg(int32_t session, int32_t leg, int32_t reason);

    CKezHash<int32_t, CCallSessionRecSIP*> sessions_{kSessionBuckets};
    CKezHash<int32_t, int32_t> legs_{kSessionBuckets};  // leg to session id
    uint32_t nextId_;
};

class CKezTeleCallSessionPostedSIP {
  public:
    virtual ~CKezTeleCallSessionPostedSIP() = default;
    virtual bool CloseSessionByLeg(int32_t leg, int32_t reason) = 0;
};

class CKezServerExLibSIP;

class CKezTeleCallSessionSIP final : public CKezTeleCallSessionPostedSIP, public CCallSessionSIP {
  public:
    static constexpr uint32_t kOwnerBuckets = 2048;

    CKezTeleCallSessionSIP() = default;
    ~CKezTeleCallSessionSIP() override;

    void RegisterCallRoot(CKezTeleCallSessionRoot* root, int32_t index);
    CKezTeleCallSessionRoot* CallRoot(int32_t index) const;
    int32_t GetLastError() const { return lastError_; }

    bool CloseSessionByLeg(int32_t leg, int32_t reason) override { return CloseSession(leg, reason); }

    // ---- operations of the per-call features ----
    // Most pick a leg: "by index" takes -1 as the session's first leg; "plain" maps -1
    // to the leg at index 1. No leg fails with 251 unless an operation says otherwise.

    // Answers the session's incoming leg (272 no session, 273 no incoming leg, 274
    // answered already), with the other leg's codecs as the preference when there is one.
    bool AcceptCallSession(int32_t session, const char* pipe, CKezTeleCallSessionRoot* feature);
    bool RejectCallSession(int32_t session, int32_t status, const char* reason);
    bool CallSessionSendStatusResponse(int32_t session, int32_t status, const char* reason,
                                       const char* contact);
    bool CloseCallSession(int32_t session, int32_t index, int32_t reason);
    // A new session whose only leg is the dialled one, at index 1.
    int32_t DialCallSession(const char* callerName, const char* callerId, const char* dialNumber,
                            int32_t peerType, const char* peerName, int32_t timeout, const char* pipe,
                            CKezTeleCallSessionRoot* feature);
    // A second leg dialled into the session (252 when it is full).
    bool DialCallSessionLeg(int32_t session, const char* callerName, const char* callerId,
                            const char* dialNumber, int32_t peerType, const char* peerName, int32_t timeout,
                            const char* pipe, CKezTeleCallSessionRoot* feature);
    bool AcceptTransferCall(int32_t session, int32_t index);
    bool RejectTransferCall(int32_t session, int32_t index);
    // Completes a consultative transfer: leg b of B takes the place of leg a of A.
    bool JoinTransferCall(int32_t sessionA, int32_t sessionB, int32_t indexA, int32_t indexB);
    bool SendReqTransferCallBlind(int32_t session, int32_t index, const char* target);
    bool SendReqTransferCallConsult(int32_t session, int32_t index, int32_t secondSession,
                                    int32_t secondIndex);
    bool HoldCall(int32_t session, int32_t index);
    bool UnHoldCall(int32_t session, int32_t index);
    bool EnableEarlyMedia(int32_t session, int32_t value);
    bool DisableEarlyMedia(int32_t session);
    bool AutoForwardStatusResponse(int32_t session, bool disable);
    bool AttachCallPipe(int32_t session, int32_t index, const char* pipe);
    // Index -1: both legs.
    bool AudioSessionLost(int32_t session, int32_t index, int32_t timeout);
    bool MuteCallVoice(int32_t session, int32_t index, bool listen, bool speak);
    bool SetCallMediaValue(int32_t session, int32_t index, int32_t value);
    bool WriteCallMediaData(int32_t session, int32_t index, const CSysByteBlock* data);
    bool DetectDigitDTMF(int32_t session, int32_t index, int32_t type, bool enable);
    bool SendDigitDTMF(int32_t session, int32_t index, int32_t type, int32_t digit);
    int32_t LoadWave(const char* file, const CSysByteBlock* memory);
    // Index -1 in the wave and recording operations: both legs.
    bool SetPlayWaveState(int32_t session, int32_t index, int32_t state);
    bool PlayWaveOption(int32_t session, int32_t index, int32_t wave, int32_t option);
    bool PlayWaveEx(int32_t session, int32_t index, int32_t wave, bool mix, int32_t startMs,
                    CKezTeleCallSessionRoot* feature);
    bool StopPlayWave(int32_t session, int32_t index, int32_t wave);
    bool RecordWaveStart(int32_t session, int32_t index, const char* file, int32_t type,
                         CKezTeleCallSessionRoot* feature);
    bool RecordWaveStop(int32_t session, int32_t index);
    bool RecordWavePause(int32_t session, int32_t index, bool enable);
    bool SetExtDataREC(int32_t session, int32_t index, const char* text);
    // Peer type 1 a line, 0 a local user.
    bool ConnectToServerREC(int32_t session, int32_t index, const char* callerName, const char* callerId,
                            const char* dialNumber, int32_t peerType, const char* peerName, int32_t timeout);
    // Index 0 or 1, or -1 for both legs.
    bool ReInviteCall(int32_t session, int32_t index, const char* user, const char* display,
                      const char* codecs, int32_t direction, int32_t timing);
    int32_t GetCallMediaInfo(int32_t session, int32_t index, bool extended);
    CSysStringA GetCallIdSIP(int32_t session, bool secondLeg);
    bool GetCallPeer(int32_t session, int32_t index, int32_t& peerType, CSysStringA& peerName);
    // The User-Agent of the leg by index, so -1 names the session's first leg.
    CSysStringA GetUserAgentName(int32_t session, int32_t index);

    // ---- call events of the core (server-level hooks) ----
    void OnIncomingCallPeer(int32_t leg, const char* lineName, const char* userName) override;
    void OnIncomingCallUser(int32_t leg, const char* user, const char* callerName, const char* callerId,
                            const char* dialNumber, const char* fromHeader, const char* toHeader,
                            const char* userAgent, const char* sourceIp, int32_t sourcePort) override;
    void OnIncomingCallLine(int32_t leg, const char* lineName, const char* callerName, const char* callerId,
                            const char* dialNumber, const char* fromHeader, const char* toHeader,
                            const char* userAgent, const char* sourceIp, int32_t sourcePort) override;
    void OnParseHeaderCallSIP(int32_t leg, int32_t kind, int32_t header, const char* name,
                              const char* value) override;
    void OnCallSessionCancelled(int32_t leg) override;
    void OnCallSessionLost(int32_t leg) override;
    void OnCallSessionHangup(int32_t leg) override;
    void OnCallSessionConnecting(int32_t leg, int32_t status, const char* reason) override;
    void OnCallSessionFailed(int32_t leg, int32_t status, const char* reason, const char* contact) override;
    void OnIncomingCallConnected(int32_t leg) override;
    void OnOutgoingCallConnected(int32_t leg) override;
    void OnIncomingCallTimeout(int32_t leg) override;
    void OnCallSessionTimeout(int32_t leg) override;
    void OnErrorCodeCallSIP(int32_t leg, int32_t code, const char* text) override;
    void OnTransferCallBlind(int32_t leg, const char* referredByUser, const char* referToUser,
                             const char* referTo) override;
    void OnTransferCallConsult(int32_t leg, int32_t secondLeg) override;
    void OnRemoteHoldCall(int32_t leg) override;
    void OnRemoteUnHoldCall(int32_t leg) override;
    void OnHoldCallSuccess(int32_t leg) override;
    void OnHoldCallTrying(int32_t leg) override;
    void OnHoldCallTimeout(int32_t leg, int32_t status, const char* reason) override;
    void OnHoldCallFailed(int32_t leg, int32_t status, const char* reason) override;
    void OnUnHoldCallSuccess(int32_t leg) override;
    void OnUnHoldCallTrying(int32_t leg) override;
    void OnUnHoldCallTimeout(int32_t leg, int32_t status, const char* reason) override;
    void OnUnHoldCallFailed(int32_t leg, int32_t status, const char* reason) override;
    void OnSendReqTransferCallTimeout(int32_t leg) override;
    void OnSendReqTransferCallAccepted(int32_t leg) override;
    void OnSendReqTransferCallFailed(int32_t leg, int32_t status, const char* reason) override;
    void OnServerConnectingREC(int32_t leg, int32_t status, const char* reason) override;
    void OnServerConnectedREC(int32_t leg) override;
    void OnServerFailedREC(int32_t leg, int32_t status, const char* reason) override;
    void OnServerTimeoutREC(int32_t leg) override;
    void OnServerHungupREC(int32_t leg) override;
    void OnDetectedDigitDTMF(int32_t leg, int32_t digit, int32_t type, int32_t extra) override;
    void OnPlayWaveDone(int32_t wave, int32_t leg) override;
    void OnCallSessionRecordedWaveREC(int32_t leg, const CSysByteBlock& recording) override;
    void OnEarlyMediaStarted(int32_t leg, int32_t value) override;
    void OnEarlyMediaStopped(int32_t leg, int32_t value) override;
    void OnUserAdded(const char* user) override;
    void OnUserRemoved(const char* user) override;

  protected:
    void OnLegAttached(bool created, int32_t session, int32_t leg, int32_t index) override;
    void OnLegClosed(int32_t session, int32_t index, int32_t reason, int32_t leg) override;
    void OnSessionCreated(int32_t session) override;
    void OnSessionClosed(int32_t session, int32_t index, int32_t reason, int32_t leg0, int32_t leg1) override;
    void OnSessionEmpty(int32_t session, int32_t index, int32_t reason) override;

  private:
    using OwnerTable = CKezHash<int32_t, CKezTeleCallSessionRoot*>;

    void Fail(int32_t code) { lastError_ = code; }
    // Copies the adapter's last error; false.
    bool FailFromAdapter();
    CKezServerExLibSIP* Ex() const;

    // Leg selection.
    int32_t LegByIndex(int32_t session, int32_t index) const;
    // The incoming leg that may still be answered; -1 with 272, 273 or 274.
    int32_t IncomingLeg(int32_t session);
    // The caller id of an incoming leg, the dialled text of another; false when unknown.
    bool PartyText(int32_t leg, CSysStringA& text);
    // The codec list of a leg as a preference for another leg.
    CSysStringA LegCodecs(int32_t leg);
    // Runs `op` (adapter, leg) on the leg; no leg stores `missing`, a failure the
    // adapter's error.
    template <class Op>
    bool OnLeg(int32_t leg, int32_t missing, Op op);
    // Runs `op` on each present leg in index order (index -1) or on the leg at `index`;
    // `stopOnFailure` ends the walk at the first failure, `ignoreResults` makes the walk
    // succeed whatever the legs answered.
    template <class Op>
    bool ForLegs(int32_t session, int32_t index, bool stopOnFailure, bool ignoreResults, Op op);

    static void SetOwner(OwnerTable& table, int32_t leg, CKezTeleCallSessionRoot* feature);
    static CKezTeleCallSessionRoot* Owner(const OwnerTable& table, int32_t leg);
    template <class F>
    void ToAllRoots(F f) {
        for (CKezTeleCallSessionRoot* root : callRoots_)
            if (root) f(*root);
    }
    template <class F>
    void ToRoot(int32_t index, F f) {
        if (CKezTeleCallSessionRoot* root = CallRoot(index)) f(*root);
    }
    // `f` (root, session, index) at the per-call root `index`, for the leg's session.
    template <class F>
    void ToRootOfLeg(int32_t index, int32_t leg, F f) {
        const int32_t session = GetSessionOfLeg(leg), legIndex = GetLegIndex(leg);
        ToRoot(index, [&](CKezTeleCallSessionRoot& r) { f(r, session, legIndex); });
    }
    // The dialled leg's call-record peer and its session entry, then the nine roots.
    bool AttachDialledLeg(int32_t session, int32_t index, int32_t leg, int32_t peerType, const char* peerName,
                          CKezTeleCallSessionRoot* feature);

    CKezTeleCallSessionRoot* callRoots_[kCallRootCount] = {};
    OwnerTable accept_{kOwnerBuckets};
    OwnerTable dial_{kOwnerBuckets};
    OwnerTable play_{kOwnerBuckets};
    OwnerTable record_{kOwnerBuckets};
    int32_t lastError_ = 0;
};
