#pragma once
// One call leg of the core: one dialog with one peer, its media binding, its transactions
// and their retransmission slots. The server object drives it (call_operations.cpp); the
// call itself builds and sends the messages of its dialog and keeps what must be resent.
//
// Retransmission runs on the server's two-second step, never on timers of its own: a
// slot holds a copy of the message, counts steps from -2 by 2 and gives up with its code
// once the counter reaches its limit. The answer deadline and the call time-out are
// checked on the 500 ms tick while the call has not connected.
//
// Server thread only.

#include <cstdint>

#include "runtime/kez_string.h"
#include "runtime/string_list.h"
#include "sip/core/call_media.h"
#include "sip/core/digest_auth.h"
#include "sip/message/codec_list.h"
#include "sip/message/crypto_media.h"
#include "sip/message/custom_header.h"
#include "sip/message/msg_sip.h"
#include "sip/message/session_sdp.h"

// Dialog states.
enum CCallStateSIP : int32_t {
    kCallIdle = 0,
    kCallInviteSent = 1,
    kCallInviteAuthSent = 2,
    kCallTrying = 3,
    kCallRinging = 4,
    kCallFailed = 5,
    kCallRedirected = 6,
    kCallOffered = 7,
    kCallConnected = 9,
    kCallAccepted = 10,
    kCallRejecting = 11,
    kCallCancelled = 15,
};

// What a slot or a deadline does when it runs out.
enum CGiveUpSIP : int32_t {
    kGiveUpInvite = 0,
    kGiveUpCancel = 1,
    kGiveUpFinal = 3,
    kGiveUpOk = 4,
    kGiveUpRefer = 5,
    kGiveUpChallenge = 6,
    kGiveUpNotifyRefer = 7,
    kGiveUpReliable = 9,
};

// Who the peer of an incoming call is, and what the call takes from its account.
struct CCallAccountSIP {
    static constexpr int32_t kUnknown = -1;
    static constexpr int32_t kUser = 1;
    static constexpr int32_t kLine = 2;
    static constexpr int32_t kRefused = 255;
    int32_t kind = kRefused;
    int32_t lineId = -1;
    CSysStringA peerName;  // the user reported with a user call
    CSysStringA userName;
    CSysStringA login;  // the account a challenged INVITE must authenticate as
    CSysStringA password;
    CSysStringA credLogin;  // what answers the challenges of the call's own requests
    CSysStringA credPassword;
};

struct CRetransmitSlotSIP {
    CMsgSIP message;
    bool idle = true;
    int32_t limit = -1;
    int32_t counter = -2;
    int32_t code = 0;
    bool resend = false;
};

// The BYE and PRACK transactions keep one slot each: six resends, then give up. The
// tick a request was sent in does not resend it: a BYE sent by a time-out runs in the
// same tick as the two-second step, and a copy a millisecond later is no retransmission
// (over TCP the peer sees a second request).
struct CSingleSlotSIP {
    CMsgSIP message;
    bool idle = true;
    int32_t counter = -2;
    uint64_t sentAtMs = 0;
    void Arm(const CMsgSIP& msg, uint64_t nowMs) {
        message = msg;
        idle = false;
        counter = -2;
        sentAtMs = nowMs;
    }
    void Stop() { idle = true; }
};

// What the call asks of its owner: sending, events, and leaving the pool.
class CCallOwnerSIP {
  public:
    virtual void SendCallMsg(const CMsgSIP& msg) = 0;
    virtual void OnCallGiveUp(class CCallSIP& call, int32_t code) = 0;
    virtual void OnCallTimeout(class CCallSIP& call) = 0;
    virtual void OnByeGiveUp(class CCallSIP& call) = 0;
    // The custom headers of a request or response kind (0 INVITE ... 6 NOTIFY).
    virtual void ApplyHeaders(CMsgSIP& msg, int kind) = 0;

  protected:
    ~CCallOwnerSIP() = default;
};

class CCallSIP : public CCallMediaBindingRTP {
  public:
    static constexpr int kSlots = 4;

    CCallSIP(int32_t id, const char* callId, CMediaLayer& media, CCallOwnerSIP& owner);
    ~CCallSIP() override;
    CCallSIP(const CCallSIP&) = delete;
    CCallSIP& operator=(const CCallSIP&) = delete;

    int32_t Id() const { return CallId(); }
    const CSysStringA& GetCallIdText() const { return callId_; }
    int32_t State() const { return state_; }
    void SetState(int32_t state) { state_ = state; }
    int32_t LastError() const { return lastError_; }
    bool Fail(int32_t code) {
        lastError_ = code;
        return false;
    }

    // ---- the dialog ----
    // Takes the dialog of a received INVITE (new call): parties, tags, routes, target.
    void TakeDialogFromInvite(const CMsgSIP& invite);
    // An in-dialog request from the peer: its From tag is the peer's, its To tag ours.
    bool MatchesRequest(const CMsgSIP& request) const;
    // A response to one of our requests: its From tag is ours.
    bool MatchesResponse(const CMsgSIP& response) const;
    const CSysStringA& LocalTag() const { return localTag_; }
    const CSysStringA& RemoteTag() const { return remoteTag_; }
    const CSysStringA& RemoteParty() const { return remoteParty_; }
    const CSysStringA& LocalParty() const { return localParty_; }
    void SetDestination(const CAddrSIP& peer) { destination_ = peer; }
    const CAddrSIP& Destination() const { return destination_; }

    // The dialog of a dial: target, parties (ours gets our tag), Contact user.
    void SetOutgoingDialog(const char* requestUri, const char* from, const char* to, const char* contactUser);
    // A response to our INVITE: the peer's To and tag, its record routes reversed as the
    // route set, and its Contact as the target when `takeContact` (or a route set exists).
    void TakeDialogFromResponse(const CMsgSIP& response, bool takeContact);

    // ---- builders ----
    // A response within the dialog to a received request.
    bool BuildResponse(const CMsgSIP& request, int status, const char* reason, const char* contact,
                       const char* challenge, CMsgSIP& out);
    // A new request of the dialog: target, routes, parties, Call-ID, CSeq with the counter,
    // Max-Forwards, a new branch.
    void BuildRequest(const char* method, CMsgSIP& out);
    bool BuildBye(const char* authorization, const char* proxyAuthorization, CMsgSIP& out);
    // An INVITE of the dialog with a new branch (kept as the INVITE's); `initial` also
    // makes its CSeq the INVITE CSeq.
    void BuildInvite(bool initial, CMsgSIP& out);
    // CANCEL of our INVITE: its branch and CSeq number, To without tag.
    void BuildCancel(CMsgSIP& out);
    // PRACK of a reliable provisional response.
    void BuildPrack(const CMsgSIP& provisional, CMsgSIP& out);
    // REFER toward `target` (a user, or a name-addr used as it stands), with the Replaces
    // text of a consultative transfer; false when no Refer-To can be made.
    bool BuildRefer(const char* target, const char* replaces, CMsgSIP& out);
    const CSysStringA& RemoteTarget() const { return remoteTarget_; }
    // The local party with another user (and display name) on its host.
    void SetLocalUser(const char* user, const char* display);
    // An offer of our own on the message (built when it is sent).
    bool AddOfferSdp(const char* direction, CMsgSIP& out);
    // A recording leg's offer: the recording session of our party (From) and the called
    // party (To), send-only, with `participantText` in every participant element.
    bool AddRecordingOfferSdp(const char* participantText, CMsgSIP& out);
    // ACK of an answer to our INVITE: a new branch for a 2xx, the INVITE's otherwise.
    void BuildAck(const CMsgSIP& response, CMsgSIP& out);
    // The answer's SDP, built now so its outcome is known before it leaves.
    bool AddAnswerSdp(const CMsgSIP& offer, const char* direction, CMsgSIP& out, CAnswerSDP& answer);

    // ---- sending and retransmission ----
    void Send(CMsgSIP& msg);
    // Sends and keeps in slot 0 (slot 2 for code 9), resent up to six times.
    void SendKept(int32_t code, CMsgSIP& msg);
    // Sends and keeps in slot 3 with the packed timing's deadlines.
    void SendWithDeadlines(int32_t code, CMsgSIP& msg, int32_t answerSeconds, int32_t timeoutSeconds);
    void ArmTimerOnly(int32_t code);
    void ArmNotifyRefer(const CMsgSIP& msg);
    void StopPrimary();  // slots 0 and 3 and the answer deadline
    void StopSlot(int slot) { slots_[slot].idle = true; }
    void StopTimeout() { timeoutSeconds_ = -1; }
    bool IsSlotIdle(int slot) const { return slots_[slot].idle; }
    const CRetransmitSlotSIP& Slot(int slot) const { return slots_[slot]; }
    void ResetTransactions();
    void TwoSecondStep(uint64_t nowMs);
    void HalfSecondTick(uint64_t nowMs);
    bool HasTimeout() const { return timeoutSeconds_ >= 0; }
    bool HasAnswerDeadline() const { return answerSeconds_ >= 0; }

    // ---- the peer's account ----
    CCallAccountSIP account;
    bool challenge = false;
    CSysStringList nonces;  // issued to this call's caller

    // ---- the incoming INVITE ----
    CMsgSIP receivedInvite;
    CSysStringA inviteBranch;
    uint32_t inviteCSeq = 0;
    CSysStringA userAgent;
    CSysStringA originUser;
    int32_t direction = 0;  // 1 incoming, 2 outgoing
    bool remoteHold = false;

    // ---- the outgoing INVITE ----
    CMsgSIP sentInvite;
    int32_t purpose = 0;  // 0 dial or plain re-INVITE, 1 hold, 2 unhold
    bool holdReported = false, unholdReported = false;
    CDigestAuth inviteDigest;
    CSingleSlotSIP prackSlot;
    CDigestAuth prackDigest;
    CChallengeBudgetSIP prackChallenges;
    CChallengeBudgetSIP reInviteChallenges;  // of a hold, unhold or ReInviteCall re-INVITE

    // ---- recording ----
    // The leg carries a recording of another call to a recording server: its INVITE
    // offers the recording session, its BYE ends it with the metadata.
    bool recordingLeg = false;
    // The participant text the host set for this call's recording legs.
    CSysStringA recordingExtData;

    // ---- media and codecs ----
    CCodecListSIP localCodecs;
    CCodecListSIP remoteCodecs;
    CCryptoMediaSIP crypto;
    CSessionSDP sdp;
    int32_t audioPort = -1;
    bool mediaCreated = false;

    // ---- flags ----
    bool connected = false;
    bool answerable = true;
    bool sent100 = false, sent180 = false, sent183 = false;
    bool earlyMedia = false;
    bool hangupReported = false;
    bool closedByHost = false;    // CloseCall came; a late ACK ends the call with BYE
    bool closedReported = false;  // OnCallClosed raised
    bool liveMark1 = false, liveMark2 = false;
    bool closingMark = false;
    bool releaseOnClose = false;
    bool inClosing = false;
    bool inAllCalls = true;
    bool released = false;

    // ---- reliable provisionals ----
    uint32_t nextRSeq = 0;

    // ---- BYE ----
    static constexpr int32_t kByeNone = 0;
    static constexpr int32_t kByeSent = 12;
    static constexpr int32_t kByeAnswered = 13;
    static constexpr int32_t kByeKept = 14;
    int32_t byeState = kByeNone;
    bool byeFinished = false;
    CChallengeBudgetSIP byeChallenges;
    CMsgSIP sentBye;
    CMsgSIP receivedBye;
    CSingleSlotSIP byeSlot;
    CDigestAuth byeDigest;

    // ---- REFER received ----
    static constexpr int32_t kReferPending = 0;
    static constexpr int32_t kReferAccepted = 1;
    static constexpr int32_t kReferRejected = 2;
    static constexpr int32_t kReferNone = 255;
    CMsgSIP receivedRefer;
    // ---- REFER sent ----
    CMsgSIP sentRefer;
    CSysStringA referTarget, referReplaces;
    bool referSentAccepted = false;  // the peer took our REFER: its NOTIFYs may end the call
    CChallengeBudgetSIP referChallenges;
    CDigestAuth referDigest;

    int64_t referCSeq = -1;
    int32_t referState = kReferNone;

  private:
    void ApplyRoutes(CMsgSIP& msg) const;
    // The offer (null) or the answer to `offer`, built on the message now.
    bool AddSdp(const char* offer, const char* direction, CMsgSIP& out, CAnswerSDP& answer);
    void SetRoutesFrom(const CSysStringList& routes, bool reverse, const CMsgSIP& msg);
    // The body `media` describes, built now on the message for the call's destination.
    bool BuildBodyToDestination(const CMsgMediaSDP& media, CMsgSIP& out);

    CCallOwnerSIP& owner_;
    int32_t lastError_ = 0;
    int32_t state_ = kCallIdle;
    CSysStringA callId_;
    CSysStringA localTag_;
    CSysStringA remoteTag_;
    CSysStringA localParty_;   // with our tag
    CSysStringA remoteParty_;  // with the peer's tag
    CSysStringA remoteTarget_;
    CSysStringA localContactUser_;
    CSysStringList routeSet_;
    CSysStringList recordRoutes_;
    CAddrSIP destination_;
    uint32_t cseq_ = 0;
    CRetransmitSlotSIP slots_[kSlots];
    int32_t answerSeconds_ = -1;
    uint64_t answerAtMs_ = 0;
    int32_t timeoutSeconds_ = -1;
    uint64_t timeoutAtMs_ = 0;
};
