// Calls: the API operations on call legs, the requests and responses routed to a call,
// a new INVITE, and the periodic steps of the call pool. Every operation first finds its
// call (222 when the pool holds none of that id).
//
// Two rules hold throughout: every established dialog ends with a BYE (a call closed or
// cancelled after its 200 OK still sends one once the dialog exists), and a request
// within a dialog acts only when its Call-ID and both tags are the dialog's; anything
// else gets 481.

#include <cstdlib>

#include "sip/core/call_sip.h"
#include "sip/core/main_server_sip.h"
#include "sip/core/server_dispatcher.h"
#include "sip/message/request_builders.h"
#include "sip/message/sip_headers.h"
#include "sip/message/sip_identifiers.h"

namespace {

// Codes that an operation leaves as the last error. Steps on an existing call record them with
// call.Fail, and the API method copies them to the server with Fail; a dial that ends in -1 sets
// them on the server directly.
constexpr int32_t kInviteNotBuilt = 214;
constexpr int32_t kUserNotFound = 224;
constexpr int32_t kUserNotRegistered = 233;
constexpr int32_t kCatchAllLine = 270;
constexpr int32_t kLineNotFound = 226;
constexpr int32_t kCantSendResponse = 227;
constexpr int32_t kBadResponseCode = 228;
constexpr int32_t kResponseNotBuilt = 232;
constexpr int32_t kNoCommonCodec = 234;
constexpr int32_t kNotConnected = 244;
constexpr int32_t kReferNotBuilt = 237;
constexpr int32_t kToUriInvalid = 243;
constexpr int32_t kReferNotPending = 253;
constexpr int32_t kReferNotProcessed = 256;
constexpr int32_t kPipeFailed = 286;

// Close reasons of OnCallClosed inside the core.
constexpr int kClosedByApi = 0;
// Finish releases the call at once for this reason and for kByeAnswered, because the dialog is
// over for both sides. The other two reasons leave the call in the pool.
constexpr int kByeGivenUp = 1;
constexpr int kByeRefused = 2;
constexpr int kByeAnswered = 3;

const char* Text(const char* text) {
    return text ? text : "";
}

// Hold is recognised in either of its two forms: the direction of stream 0, or the older
// connection address 0.0.0.0. An offer of recvonly with a real address is not a hold. When neither
// value can be read, both texts stay empty and the answer is false.
bool IsHoldOffer(const CParserSDP& sdp) {
    CSysStringA address;
    sdp.GetConnectionAddr(address);
    CSysStringA direction;
    sdp.GetDirection(0, direction);
    return direction.Equals("sendonly") || direction.Equals("inactive") || address.Equals("0.0.0.0");
}

}  // namespace

// The transaction logic of calls, with the server's tables at hand.
class CCallLogicSIP {
  public:
    // Holds nothing but the server reference, so each entry point makes one on the stack. State
    // that must outlive the step belongs in the call or in the server.
    explicit CCallLogicSIP(CMainServerSIP& s) : s_(s) {}

    CServerDispatcherSIP& D() { return s_.Dispatcher(); }

    bool ResolveAccount(const CMsgSIP& invite, CCallAccountSIP& account) {
        // When a hook is set its answer is final and the classification below is not consulted.
        if (s_.incomingAccountHook_) return s_.incomingAccountHook_(invite, account);
        const CIncomingPeerSIP peer = s_.ClassifyIncomingPeer(invite);
        if (peer.kind == CIncomingPeerSIP::kUser && peer.user) {
            // login and password are what the caller must prove in its digest; credLogin and
            // credPassword are what we answer with when the peer challenges a request of ours. For
            // a user both pairs hold the same values.
            account.kind = CCallAccountSIP::kUser;
            peer.user->GetLoginName(account.peerName);
            account.userName = peer.user->UserName();
            account.login = account.peerName;
            peer.user->GetPassword(account.password);
            account.credLogin = account.login;
            account.credPassword = account.password;
            return true;
        }
        if (peer.kind == CIncomingPeerSIP::kLine && peer.line) {
            const CLineEntrySIP& line = *peer.line;
            account.kind = CCallAccountSIP::kLine;
            account.lineId = line.Id();
            // Only the catch-all line asks its callers to prove who they are: a line
            // with an upstream server trusts that server's caller.
            if (line.IsCatchAll()) {
                account.login = line.authLogin;
                account.password = line.Password();
            }
            // Filled for ordinary lines too, since an upstream server may challenge the BYE, PRACK
            // or REFER we send in the dialog.
            account.credLogin = line.authLogin;
            account.credPassword = line.Password();
            return true;
        }
        // OnNewInvite then stops before it creates a call and sends no response itself.
        return false;
    }

    // ---- responses on the received INVITE ----

    bool Respond(CCallSIP& call, int status, const char* reason, CMsgSIP& out, const char* challenge = "") {
        // Builds without sending, so that the caller can record the response as sent before it
        // goes out.
        if (!call.BuildResponse(call.receivedInvite, status, reason, "", challenge, out)) return false;
        // The 180 of an accept goes unreliably: the 200 OK follows at once.
        if (status != 100 && status != 200) s_.ApplyHeaders(out, 5);
        return true;
    }

    // Refuses an INVITE. The peer owes an ACK for a final answer, so the response goes through
    // SendKept, and when no ACK comes the give-up arrives in GiveUp as kGiveUpFinal. If the
    // response cannot be built, nothing is sent or armed.
    void SendFinalKept(CCallSIP& call, const CMsgSIP& request, int status, const char* reason) {
        CMsgSIP out;
        if (!call.BuildResponse(request, status, reason, "", "", out)) return;
        s_.ApplyHeaders(out, 5);
        call.SendKept(kGiveUpFinal, out);
    }

    // Keeps no copy and arms no give-up: a lost answer goes out again only when the peer sends its
    // request again, so handlers must cope with repeats.
    void SendOnce(CCallSIP& call, const CMsgSIP& request, int status, const char* reason) {
        CMsgSIP out;
        if (call.BuildResponse(request, status, reason, "", "", out)) call.Send(out);
    }

    // ---- a new INVITE ----

    void OnNewInvite(CMsgSIP& msg) {
        // A re-INVITE of a dialog we do not hold.
        if (msg.HasToTag()) {
            // Check is true for a scan, which is dropped without a word; other requests with a To
            // tag name a dialog that no call here holds.
            if (!s_.Check(msg)) s_.SendGenericResponse(msg, 481, "Call/Transaction Does Not Exist");
            return;
        }
        CCallAccountSIP account;
        // The account and the top Via are settled before CreateIncoming, so a request that fails
        // either test takes no entry in the call pool.
        if (!ResolveAccount(msg, account)) return;
        CSysStringList vias;
        msg.GetVias(vias);
        CSysStringA host, branch;
        int port = 0;
        if (!vias.GetHead() || !ParseViaSIP(vias.GetHead()->text.GetText(), host, port, branch)) return;
        CSysStringA callId;
        msg.GetCallId(callId);
        CCallSIP* call = s_.calls_.CreateIncoming(callId.GetText());
        if (!call) return;
        call->account = account;
        // The password decides whether the caller is challenged. An ordinary line leaves it empty,
        // so its INVITE goes straight to the host.
        call->challenge = !account.password.IsEmpty();
        // OnInvite returns false only for a call created here that is of no further use; the
        // release happens in this one place.
        if (!OnInvite(*call, msg, true)) Release(*call);
    }

    // False when a newly created call must go.
    bool OnInvite(CCallSIP& call, CMsgSIP& msg, bool created) {
        CAddrSIP peer;
        msg.GetPeer(peer);
        call.SetDestination(peer);
        CSysStringA body;
        // An INVITE without a body is lawful and passes, while one with a body that yields no
        // codec is refused with 488 below. The flag keeps the two cases apart.
        const bool hasBody = msg.GetBody(body) && !body.IsEmpty();
        CCodecListSIP offered;
        int telephoneEvent = -1;
        if (hasBody) msg.GetRemoteCodecsSDP(offered, telephoneEvent);
        CSysStringList vias;
        msg.GetVias(vias);
        CSysStringA host, branch;
        int port = 0;
        // `!created` recurs in the early returns: it is false for a new call, which OnNewInvite
        // then releases, and true for a call that existed before, which must survive a bad copy.
        if (!vias.GetHead() || !ParseViaSIP(vias.GetHead()->text.GetText(), host, port, branch))
            return !created;
        if (created) {
            call.TakeDialogFromInvite(msg);
            // OnCancel compares this branch with the one in the CANCEL, because a CANCEL is tied
            // to its INVITE by the top Via and not by our tag.
            call.inviteBranch = branch;
            msg.GetContactUser(call.originUser);
        } else if (call.State() != kCallConnected) {
            // A copy of the dialog's INVITE, or a stranger reusing its Call-ID.
            CSysStringA fromTag;
            msg.GetFromTag(fromTag);
            // Until our 200 OK has set up the dialog, the peer's INVITE carries its own From tag
            // and no To tag. A different From tag or a To tag means that it is not a copy of this
            // INVITE.
            if (!fromTag.Equals(call.RemoteTag().GetText()) || msg.HasToTag()) {
                s_.SendGenericResponse(msg, 481, "Call/Transaction Does Not Exist");
                return true;
            }
            // The INVITE that answers our challenge is a new transaction (the next CSeq, a new
            // branch): the ACK of its 200 and a CANCEL of it carry its CSeq and branch.
            CSysStringA method;
            uint32_t number = 0;
            msg.GetCSeqNumber(method, number);
            // With inviteCSeq at 1, the INVITE that brings credentials as CSeq 2 moves number and
            // branch on, and OnAck later accepts an ACK with 2. A late repeat of CSeq 1 changes
            // neither.
            if (number > call.inviteCSeq) {
                call.inviteCSeq = number;
                call.inviteBranch = branch;
            }
        } else if (!call.MatchesRequest(msg)) {
            s_.SendGenericResponse(msg, 481, "Call/Transaction Does Not Exist");
            return true;
        }
        CSysStringA reason;
        if (!msg.CheckAccept(reason)) {
            SendFinalKept(call, msg, 406, reason.GetText());
            return !created;
        }
        if (hasBody && !offered.HasCodecs()) {
            SendFinalKept(call, msg, 488, "Not Acceptable Here");
            return !created;
        }
        // 1 stands for an INVITE received from the peer, 2 is set by Dial. OnCancel requires 1,
        // and Timeout and GiveUp choose their path by it. A re-INVITE received on a dialled call
        // turns the value to 1 as well.
        call.direction = 1;
        if (call.State() == kCallConnected) {
            OnReInvite(call, msg);
            return true;
        }
        // Later responses are built from this copy, so it has to be the newest one: after a
        // challenge the 180 and the 200 must answer the INVITE that carried the credentials.
        call.receivedInvite = msg;
        if (hasBody) call.remoteCodecs = offered;
        msg.GetUserAgent(call.userAgent);
        return OnInviteCopy(call, msg, created);
    }

    // Serves the first INVITE and its repeats until the call is connected. Each copy is answered
    // with 100, which stops the peer's resends, and then the state decides: idle leads to the
    // challenge or the offer to the host, accepted repeats the 200 OK, rejecting repeats the
    // refusal, and an offered call needs no more than the 100.
    bool OnInviteCopy(CCallSIP& call, CMsgSIP& msg, bool created) {
        CMsgSIP trying;
        if (call.BuildResponse(msg, 100, "Trying", "", "", trying)) call.Send(trying);
        if (call.challenge && call.State() == kCallIdle) {
            if (!msg.HasAuthorization()) {
                CSysStringA nonce, challenge;
                NewResponseTagSIP(nonce);
                // Every copy without credentials gets a new nonce, and the earlier ones stay in
                // the list. A caller that answers the first of two 401s is therefore still
                // recognised by CheckDigest.
                call.nonces.AddTail(nonce.GetText());
                if (!msg.BuildChallenge(nonce.GetText(), challenge)) return !created;
                CMsgSIP out;
                if (!call.BuildResponse(msg, 401, "UnAuthorized", "", challenge.GetText(), out))
                    return !created;
                call.Send(out);
                // The 401 itself is not resent, since a repeated INVITE draws a new one. What is
                // armed is the give-up, which frees a call whose caller never answers the
                // challenge.
                call.ArmTimerOnly(kGiveUpChallenge);
                return true;
            }
            if (!CheckDigest(call, msg)) {
                // Reported before the release so that failures are counted per source, beyond the
                // life of this call.
                s_.OnFailure(msg);
                // A caller that failed its digest leaves nothing behind; a new INVITE
                // starts over with a new challenge.
                if (call.State() == kCallIdle) Release(call);
                // True although the login failed: the call has already been released here, and
                // OnNewInvite must not take it for one that still has to go.
                return true;
            }
            s_.OnSuccess(msg);
        }
        switch (call.State()) {
            case kCallIdle:
                Offer(call);
                break;
            case kCallAccepted: {
                // The kept message may be reused although the slot has gone idle, as long as its
                // code shows that it still holds a 200 OK.
                const CRetransmitSlotSIP& kept = call.Slot(3);
                if (!kept.idle || kept.code == kGiveUpOk) {
                    // A copy, because `kept` refers into the call's own slot, which the resend may
                    // fill again. The deadlines 0 and 10 are the pair that Accept uses when the
                    // host gives no timing.
                    CMsgSIP ok = kept.message;
                    call.SendWithDeadlines(kGiveUpOk, ok, 0, 10);
                }
                break;
            }
            case kCallRejecting:
                SendRefusal(call);
                break;
            default:
                break;
        }
        return true;
    }

    // Tests the caller's credentials in order: a readable header, the account's login, a nonce of
    // this call, then the digest itself. A false result makes OnInviteCopy count a failure and
    // release the call. The method in the hash is fixed as INVITE because this is the one request
    // the core challenges here.
    bool CheckDigest(CCallSIP& call, const CMsgSIP& msg) {
        CSysStringA user, realm, nonce, uri, response;
        if (!msg.GetAuthorization(user, realm, nonce, uri, response)) {
            SendOnce(call, msg, 403, "Forbidden");
            return false;
        }
        if (!user.EqualsNoCase(call.account.login.GetText())) {
            SendOnce(call, msg, 403, "Does not match");
            return false;
        }
        // The nonce must be one this call has issued, so credentials captured from another call's
        // challenge do not fit. This case and an empty expected digest fail without a response.
        if (!call.nonces.Contains(nonce.GetText())) return false;
        const CSysStringA expected =
            VerifyDigestSIP(call.account.login.GetText(), call.account.password.GetText(), "INVITE",
                            uri.GetText(), realm.GetText(), nonce.GetText());
        if (expected.IsEmpty()) return false;
        if (!expected.Equals(response.GetText())) {
            SendOnce(call, msg, 403, "Forbidden (Bad auth)");
            return false;
        }
        return true;
    }

    // Presents an INVITE that needs no proof, or has given it, to the host. It reserves the media,
    // moves the call to offered, notes the peer's crypto and raises the events. After this the
    // call waits for Accept, SendStatus, Close or a CANCEL.
    void Offer(CCallSIP& call) {
        // The media thread slot is taken only for a caller that got this far.
        if (!call.mediaCreated) {
            if (!call.CreateMedia(false)) {
                SendFinalKept(call, call.receivedInvite, 480, "Temporarily Unavailable");
                // In this state a repeated INVITE gets the 480 again through SendRefusal instead
                // of a second try at the media.
                call.SetState(kCallRejecting);
                return;
            }
            call.mediaCreated = true;
        }
        // Slot 0 may still hold the challenge's give-up. Left armed, it would release the call
        // while the host is being offered it.
        call.StopSlot(0);
        call.SetState(kCallOffered);
        const CMsgSIP& invite = call.receivedInvite;
        CCryptoMediaSIP audio, video;
        call.crypto = s_.MediaCrypto();
        // The host gets -1 when no crypto could be read from the INVITE, 1 when the audio part
        // offers SDES and 0 when it does not.
        int sdes = -1;
        if (invite.GetRemoteCryptoSDP(audio, video)) {
            call.crypto.CopyRemote(audio);
            sdes = audio.IsRemoteCryptoSDP() ? 1 : 0;
        }
        const bool line = call.account.kind == CCallAccountSIP::kLine;
        // The peer event goes out before the incoming-call event, so the host knows which line or
        // user the id belongs to when the call itself is announced. Line calls carry the line id,
        // user calls carry -1 and the user name.
        if (line) {
            D().OnIncomingCallPeer(call.Id(), call.account.lineId, "");
        } else {
            D().OnIncomingCallPeer(call.Id(), -1, call.account.userName.GetText());
        }
        s_.Report(true, call.Id(), 1, invite);
        CSysStringA fromDisplay, fromUser, toUser, from, to, address, digits;
        CSysStringA host;
        int port = 0;
        invite.GetFrom(from);
        invite.GetTo(to);
        GetUriUserDisplaySIP(from.GetText(), fromUser, fromDisplay);
        StripQuotesSIP(fromDisplay);
        invite.GetToUser(toUser);
        invite.GetPeerAddr(address, port);
        call.remoteCodecs.GetDigits(digits);
        if (line) {
            D().OnIncomingCallLine(call.Id(), call.account.lineId, fromDisplay.GetText(), fromUser.GetText(),
                                   toUser.GetText(), from.GetText(), to.GetText(), call.userAgent.GetText(),
                                   address.GetText(), port, sdes, digits.GetText());
        } else {
            D().OnIncomingCallUser(call.Id(), call.account.userName.GetText(), fromDisplay.GetText(),
                                   fromUser.GetText(), toUser.GetText(), from.GetText(), to.GetText(),
                                   call.userAgent.GetText(), address.GetText(), port, sdes, digits.GetText());
        }
    }

    void SendRefusal(CCallSIP& call) {
        // answerable is cleared once the host has sent a final refusal of its own; a second final
        // answer to the same INVITE must not follow it.
        if (!call.answerable) return;
        SendFinalKept(call, call.receivedInvite, 480, "Temporarily Unavailable");
    }

    // ---- re-INVITE and remote hold ----

    void OnReInvite(CCallSIP& call, CMsgSIP& msg) {
        // The new INVITE takes the place of whatever the primary slot was still resending.
        call.StopPrimary();
        CSysStringA body;
        CParserSDP sdp;
        const bool hasBody = msg.GetBody(body) && !body.IsEmpty();
        if (hasBody && !sdp.Parse(body.GetText())) return;
        // OnAck reads the offer back from here when the ACK of this re-INVITE has no body.
        call.receivedInvite = msg;
        CSysStringA offered;
        if (hasBody) sdp.GetDirection(0, offered);
        CMsgSIP ok;
        if (!call.BuildResponse(msg, 200, "OK", "", "", ok)) return;
        s_.ApplyHeaders(ok, 4);
        if (hasBody) {
            CSysStringA address;
            sdp.GetConnectionAddr(address);
            if (!address.Equals("0.0.0.0") && !IsUsableMediaAddressSIP(address.GetText())) {
                SendOnce(call, msg, 488, "Not Acceptable Here");
                return;
            }
            CAnswerSDP answer;
            // The answer is built before CheckRemoteHold or ApplySdp acts on the offer, so an
            // offer that ends in 488 is not applied to the running streams.
            if (!call.AddAnswerSdp(msg, AnswerDirectionSDP(offered.GetText()), ok, answer)) {
                SendOnce(call, msg, 488, "Not Acceptable Here");
                return;
            }
            // When the hold state changes, CheckRemoteHold deals with the media itself; otherwise
            // the offer is applied as an ordinary change of codecs or address.
            if (!CheckRemoteHold(call, sdp, body.GetText())) ApplySdp(call, body.GetText());
        }
        // Goes out last, when the media already matches the answer, and is resent until OnAck
        // stops the primary slot.
        call.SendKept(kGiveUpOk, ok);
    }

    // True when the hold state changed (the media was handled here).
    bool CheckRemoteHold(CCallSIP& call, const CParserSDP& sdp, const char* body) {
        const bool hold = IsHoldOffer(sdp);
        // Events are raised on a change alone. A second hold offer while on hold returns false, so
        // the host does not hear of the same hold twice.
        if (hold == call.remoteHold) return false;
        call.remoteHold = hold;
        if (hold) {
            call.StopMedia();
            D().OnRemoteHoldCall(call.Id());
        } else {
            // Media is applied before the event, so that audio can flow by the time the host
            // learns that the hold is over.
            ApplySdp(call, body);
            D().OnRemoteUnHoldCall(call.Id());
        }
        return true;
    }

    // Applies the peer's SDP with the call's own codecs and crypto. An empty body counts as
    // success, because a message without SDP asks for no change. The telephone-event number is not
    // needed here: ApplyRemoteSdp has already handed it to the media layer.
    bool ApplySdp(CCallSIP& call, const char* body) {
        int telephoneEvent = -1;
        const CApplySdpSIP result = call.ApplyRemoteSdp(body, call.localCodecs, call.crypto, telephoneEvent);
        return result == CApplySdpSIP::kApplied || result == CApplySdpSIP::kEmpty;
    }

    // ---- ACK ----

    void OnAck(CCallSIP& call, CMsgSIP& msg) {
        // The ACK of our 401 leaves the challenge's give-up armed: a caller that never
        // comes back with credentials is still freed when it falls due.
        const CRetransmitSlotSIP& primary = call.Slot(0);
        if (call.State() == kCallIdle && !primary.idle && primary.code == kGiveUpChallenge) return;
        CSysStringA method;
        uint32_t number = 0;
        msg.GetCSeqNumber(method, number);
        // The CSeq must be that of the INVITE the 200 OK answers. If the challenge was CSeq 1 and
        // the credentials came with 2, a late ACK of the 401 with 1 does not connect the call.
        if (call.State() == kCallAccepted && number == call.inviteCSeq) {
            call.StopPrimary();
            // The deadlines that Accept armed would otherwise reach Timeout and end a call that is
            // now connected.
            call.StopTimeout();
            call.SetState(kCallConnected);
            CSysStringA body;
            // An ACK normally has no SDP, because the peer made its offer in the INVITE; then that
            // offer describes its media.
            if (!msg.GetBody(body) || body.IsEmpty()) call.receivedInvite.GetBody(body);
            ApplySdp(call, body.GetText());
            if (call.closedByHost) {
                // The host closed the call before its ACK: the dialog exists now, so it
                // ends with a BYE.
                SendBye(call);
                return;
            }
            // Resumes the media time-out from a fresh start, so the silence before the answer does
            // not count.
            call.SuspendTimeout(false, true);
            // These two flags move the call between the periodic steps: connected keeps it out of
            // the liveness sweep, and clearing inAllCalls ends its half-second ticks.
            call.connected = true;
            call.inAllCalls = false;
            D().OnIncomingCallConnected(call.Id());
            return;
        }
        // Reached by the ACK of a re-INVITE's 200 or of a refusal; in both cases the answer need
        // not be resent any more.
        call.StopPrimary();
        if (call.State() == kCallConnected) {
            CSysStringA body;
            if (!msg.GetBody(body) || body.IsEmpty()) body.Empty();
            if (!body.IsEmpty()) {
                CParserSDP sdp;
                if (sdp.Parse(body.GetText()) && !CheckRemoteHold(call, sdp, body.GetText()))
                    ApplySdp(call, body.GetText());
            } else if (call.remoteHold == false) {
                CSysStringA offer;
                call.receivedInvite.GetBody(offer);
                CParserSDP sdp;
                // A hold offer is skipped here, since it names no media to send to or asks us not
                // to expect a normal exchange.
                if (!offer.IsEmpty() && sdp.Parse(offer.GetText()) && !IsHoldOffer(sdp))
                    ApplySdp(call, offer.GetText());
            }
        } else if (call.State() == kCallCancelled) {
            // This ACK belongs to the 487 of a CANCEL. The host has been told that the call is
            // cancelled but still holds its id.
            s_.calls_.MarkReleaseOnClose(call);
        } else if (call.State() == kCallRejecting) {
            // The refusal has been acknowledged, so nothing of this call remains to be resent.
            call.ResetTransactions();
        }
    }

    // ---- BYE ----

    void SendBye(CCallSIP& call) {
        // Several paths may want to end the dialog (the host's close, a late ACK, a give-up).
        // byeState lets one BYE through and makes the later calls do nothing.
        if (call.byeState != CCallSIP::kByeNone) return;
        CMsgSIP bye;
        if (!call.BuildBye("", "", bye)) {
            call.Fail(220);
            return;
        }
        // Kept because the answer to a challenge needs the Request-URI of this very BYE.
        call.sentBye = bye;
        // Set before the message goes out: OnByeResponse ignores a response unless the state says
        // that our BYE is under way.
        call.byeState = CCallSIP::kByeSent;
        call.Send(bye);
        // Resends the BYE until a final response stops it; when none comes, the end is
        // OnByeGiveUp.
        call.byeSlot.Arm(bye, s_.ElapsedMs());
    }

    void OnBye(CCallSIP& call, CMsgSIP& msg) {
        // The peer stops sending audio once it hangs up, so the silence that follows must not
        // raise a media time-out.
        call.SuspendTimeout(true, false);
        if (call.byeState == CCallSIP::kByeAnswered) {
            SendOnce(call, msg, 200, "OK");
            return;
        }
        // The answer is being held back until the host closes the call, so repeats of the BYE are
        // ignored until then.
        if (call.byeState == CCallSIP::kByeKept) return;
        if (call.byeState == CCallSIP::kByeSent || call.closedByHost) {
            // Our BYE crossed theirs, or the host let go already: nobody is left to
            // close the leg, so the BYE is answered now.
            SendOnce(call, msg, 200, "OK");
            // With no BYE of ours on its way the call can finish here. If ours was sent, its own
            // response or give-up finishes the call.
            if (call.byeState == CCallSIP::kByeNone) {
                call.byeState = CCallSIP::kByeAnswered;
                call.StopPrimary();
                Finish(call, kClosedByApi);
            }
            return;
        }
        // Close answers from this copy, which is why the request is stored and not answered yet.
        // The host first hears of the hangup and then closes the call.
        call.receivedBye = msg;
        call.byeState = CCallSIP::kByeKept;
        // The flag is shared with OnReferNotify, so a transfer followed by the peer's BYE yields
        // one hangup event.
        if (!call.hangupReported) {
            call.hangupReported = true;
            call.StopMedia();
            D().OnCallSessionHangup(call.Id());
            if (call.recordingLeg) {
                // Nobody above the core knows the leg, so nobody would close it: the
                // recording server's BYE is answered now and the leg leaves its pair.
                s_.recPairs_.OnLegHungup(call.Id());
                Close(call);
            }
        }
    }

    void OnByeResponse(CCallSIP& call, CMsgSIP& msg) {
        // A late or repeated response finds another state and is ignored, so Finish is not reached
        // by a BYE that has already been settled.
        if (call.byeState != CCallSIP::kByeSent) return;
        if (msg.IsProvisional()) return;
        if (msg.IsSuccess()) {
            Finish(call, kByeAnswered);
            return;
        }
        // A 401 or 407 leads to one more BYE with credentials, as far as byeChallenges allows.
        // When the credentials cannot be made, or the limit is reached, the challenge ends as a
        // refusal.
        if ((msg.IsUnauthorized() || msg.IsProxyAuthRequired()) &&
            call.byeChallenges.Take(msg.IsChallengeStale())) {
            CSysStringA uri, auth, proxyAuth;
            call.sentBye.GetRequestUri(uri);
            if (call.byeDigest.BuildCredentials(msg, "BYE", call.account.credLogin.GetText(),
                                                call.account.credPassword.GetText(), uri.GetText(), auth,
                                                proxyAuth)) {
                CMsgSIP bye;
                call.BuildBye(auth.GetText(), proxyAuth.GetText(), bye);
                call.sentBye = bye;
                call.Send(bye);
                // Arms the slot with the new message, so that resends carry the credentials too.
                call.byeSlot.Arm(bye, s_.ElapsedMs());
                return;
            }
        }
        Finish(call, kByeRefused);
    }

    void Finish(CCallSIP& call, int reason) {
        // Ends the dialog once, whichever of the BYE's outcomes comes first. All resends stop
        // before the host hears OnCallClosed, and that event precedes OnCallReleased because the
        // release comes last.
        if (call.byeFinished) return;
        call.byeFinished = true;
        call.byeSlot.Stop();
        call.ResetTransactions();
        ReportClosed(call);
        if (reason == kByeGivenUp || reason == kByeAnswered) Release(call);
    }

    // ---- CANCEL ----

    void OnCancel(CCallSIP& call, CMsgSIP& msg) {
        CSysStringList vias;
        msg.GetVias(vias);
        CSysStringA host, branch;
        int port = 0;
        if (!vias.GetHead() || !ParseViaSIP(vias.GetHead()->text.GetText(), host, port, branch) ||
            !branch.Equals(call.inviteBranch.GetText()) || call.direction != 1) {
            s_.SendGenericResponse(msg, 481, "Call/Transaction Does Not Exist");
            return;
        }
        // After a final answer the INVITE is over: the CANCEL is answered and changes nothing.
        if (call.State() != kCallOffered && call.State() != kCallIdle) {
            SendOnce(call, msg, 200, "OK");
            return;
        }
        call.SetState(kCallCancelled);
        // CANCEL and INVITE are separate transactions: the CANCEL gets its own 200, and the INVITE
        // gets the 487 that the peer must acknowledge. The state is already cancelled by then, so
        // OnAck knows what that ACK means.
        SendOnce(call, msg, 200, "OK");
        CMsgSIP terminated;
        if (call.BuildResponse(call.receivedInvite, 487, "Request Terminated", "", "", terminated)) {
            s_.ApplyHeaders(terminated, 5);
            call.SendKept(kGiveUpFinal, terminated);
        }
        // The media is freed at once, but the call stays in the pool because the 487 may need
        // resending and the host still has to close the id.
        ReleaseMediaOf(call);
        D().OnCallSessionCancelled(call.Id());
    }

    // OnCallClosed, once per call.
    void ReportClosed(CCallSIP& call) {
        // Close reports some calls straight away and others through Finish, and a call can pass
        // through both. The flag keeps that to a single event.
        if (call.closedReported) return;
        call.closedReported = true;
        D().OnCallClosed(call.Id());
    }

    void ReleaseMediaOf(CCallSIP& call) {
        // Safe to repeat: the flag is cleared with the first release, so paths such as Close
        // followed by Release do not free the session twice.
        if (call.mediaCreated) call.ReleaseMedia();
        call.mediaCreated = false;
    }

    // ---- REFER received ----

    void OnRefer(CCallSIP& call, CMsgSIP& msg) {
        CSysStringA method;
        uint32_t number = 0;
        if (!msg.GetCSeqNumber(method, number)) return;
        // The same CSeq means a repeat of the REFER already in hand. It gets the same answer as
        // before, or none while the host has yet to decide, and raises no second event.
        if (static_cast<int64_t>(number) == call.referCSeq) {
            if (call.referState == CCallSIP::kReferAccepted) {
                SendOnce(call, msg, 202, "Accepted");
                // A busy slot 1 means that the peer has not answered our NOTIFY, so it is sent
                // again with the 202.
                if (!call.IsSlotIdle(1)) {
                    CMsgSIP notify = call.Slot(1).message;
                    call.Send(notify);
                }
            } else if (call.referState == CCallSIP::kReferRejected) {
                SendOnce(call, msg, 403, "Forbidden");
            }
            return;
        }
        call.receivedRefer = msg;
        // AcceptTransferCall puts this number into the NOTIFY's event id, and the test above uses
        // it to recognise repeats.
        call.referCSeq = number;
        call.referState = CCallSIP::kReferPending;
        CSysStringA referredBy, by, display, referTo, user, callId, toTag, fromTag;
        msg.GetReferredBy(referredBy);
        GetUriUserDisplaySIP(referredBy.GetText(), by, display);
        msg.GetReferTo(referTo);
        ParseReplacesSIP(referTo.GetText(), user, callId, toTag, fromTag);
        // A Refer-To with a Replaces part names an existing dialog by its Call-ID, which makes the
        // transfer a consulted one. The host then gets the id of that call, or -1 when the pool
        // does not hold it.
        if (callId.IsEmpty()) {
            D().OnTransferCallBlind(call.Id(), by.GetText(), user.GetText(), referTo.GetText());
        } else {
            CCallSIP* other = s_.calls_.FindByCallIdText(callId.GetText());
            D().OnTransferCallConsult(call.Id(), other ? other->Id() : -1);
        }
    }

    // ---- requests in a dialog ----

    void OnRequest(CCallSIP& call, CMsgSIP& msg) {
        // INVITE and CANCEL go ahead of the tag test because before the dialog stands they carry
        // no To tag of ours. Both handlers do their own matching.
        if (msg.IsINVITE()) {
            OnInvite(call, msg, false);
            return;
        }
        if (msg.IsCANCEL()) {
            // A CANCEL matches its INVITE by branch (it carries no To tag of ours).
            OnCancel(call, msg);
            return;
        }
        if (!call.MatchesRequest(msg)) {
            // SIP has no response to an ACK, so one that does not match is dropped in silence.
            if (!msg.IsACK()) s_.SendGenericResponse(msg, 481, "Call/Transaction Does Not Exist");
            return;
        }
        if (msg.IsACK()) {
            OnAck(call, msg);
        } else if (msg.IsBYE()) {
            OnBye(call, msg);
        } else if (msg.IsPRACK()) {
            // Slot 2 resends the reliable 180 or 183; the PRACK is its acknowledgement.
            call.StopSlot(2);
            SendOnce(call, msg, 200, "OK");
        } else if (msg.IsREFER()) {
            OnRefer(call, msg);
        } else if (msg.IsNOTIFY() && msg.IsEventRefer()) {
            OnReferNotify(call, msg);
        } else {
            // UPDATE, INFO and NOTIFY within the dialog.
            SendOnce(call, msg, 200, "OK");
            // The 200 is sent first and does not depend on the content. The last argument tells
            // OnCallInfo whether INFO digits are wanted for this call.
            if (msg.IsINFO())
                s_.OnCallInfo(msg, call.Id(), s_.media_.IsDetecting(call.Id(), CMediaLayer::kDigitINFO));
        }
    }

    // ---- close and release ----

    // A call the host never heard of goes without events.
    void ReleaseQuiet(CCallSIP& call) {
        ReleaseMediaOf(call);
        s_.calls_.Release(call);
    }

    void Release(CCallSIP& call) {
        // Several handlers can reach this for one call, for example a BYE outcome and the sweep.
        // The flag keeps the release and its event single. Pool loops skip released calls, and
        // OnCallsTwoSecondStep has them deleted later.
        if (call.released) return;
        ReleaseMediaOf(call);
        // Read beforehand, so that the event does not depend on the call after the pool has let it
        // go.
        const int32_t id = call.Id();
        s_.calls_.Release(call);
        D().OnCallReleased(id);
    }

    // Ends a call for the host, whatever stage it is in: a kept BYE is answered, an offered call
    // refused, a connected one ended with a BYE and an early dialled one cancelled. The media goes
    // at once; the signalling may go on after the return.
    void Close(CCallSIP& call) {
        // Decided by the dialog's state, not by the connected flag close clears.
        const int32_t state = call.State();
        // Later steps rely on this: an ACK or a 200 that still arrives leads to a BYE instead of a
        // connected event, and time-outs are no longer reported.
        call.closedByHost = true;
        // A call takes its recording leg along, while its media still feeds the leg; a
        // closed leg leaves its pair.
        s_.recPairs_.Remove(call.Id());
        call.connected = false;
        call.StopTimeout();
        ReleaseMediaOf(call);
        if (call.byeState == CCallSIP::kByeKept) {
            CMsgSIP ok;
            if (call.BuildResponse(call.receivedBye, 200, "OK", "", "", ok)) {
                call.Send(ok);
            } else {
                call.Fail(kResponseNotBuilt);
            }
            // Set even when the 200 could not be built, so that the call still finishes and a
            // repeated BYE gets its answer from OnBye.
            call.byeState = CCallSIP::kByeAnswered;
            Finish(call, kClosedByApi);
        } else if (state == kCallOffered) {
            call.SetState(kCallRejecting);
            SendRefusal(call);
            ReportClosed(call);
        } else if (state == kCallConnected) {
            // OnCallClosed is not raised here. It comes from Finish, when the BYE has been
            // answered, refused or given up.
            SendBye(call);
        } else if (state == kCallInviteSent || state == kCallInviteAuthSent || state == kCallTrying ||
                   state == kCallRinging) {
            // The peer's 200 may cross this CANCEL; OnInviteSuccess sees the cancelled state and
            // then acknowledges the answer and ends the dialog with a BYE.
            call.SetState(kCallCancelled);
            CMsgSIP cancel;
            call.BuildCancel(cancel);
            call.SendKept(kGiveUpCancel, cancel);
            ReportClosed(call);
        } else if (state == kCallAccepted) {
            // The 200 OK stands: the BYE follows the ACK, or its give-up.
            ReportClosed(call);
        } else {
            ReportClosed(call);
        }
        // The call remains in the pool for the peer's last messages; OnCallsSweepClosed releases
        // the closing calls.
        s_.calls_.Close(call);
    }

    // ---- accept ----

    bool Accept(CCallSIP& call, const char* codecs, int32_t timing, const char* pipe) {
        // The state allows one acceptance: after the 200 has gone out the call is no longer
        // offered, and a second attempt fails with 227.
        if (call.State() != kCallOffered) return call.Fail(kCantSendResponse);
        // Done before anything is sent, so a pipe that fails leaves the call offered and the host
        // can still refuse it or try another pipe.
        if (!call.ConnectPipe(pipe)) return call.Fail(call.GetMediaError());
        CSysStringA body;
        if (!call.receivedInvite.GetBody(body) || body.IsEmpty()) return false;
        CCodecListSIP local;
        local.SetDigits(codecs);
        // `common` only tests whether the two lists meet. The call keeps the host's whole list,
        // because ApplySdp matches it anew against each later offer.
        CCodecListSIP common(local);
        if (!common.MatchRemote(call.remoteCodecs)) return call.Fail(kNoCommonCodec);
        call.localCodecs = local;
        CMsgSIP ok;
        if (!call.BuildResponse(call.receivedInvite, 200, "OK", "", "", ok))
            return call.Fail(kResponseNotBuilt);
        s_.ApplyHeaders(ok, 4);
        CParserSDP offer;
        offer.Parse(body.GetText());
        CSysStringA offered;
        offer.GetDirection(0, offered);
        CAnswerSDP answer;
        if (!call.AddAnswerSdp(call.receivedInvite, AnswerDirectionSDP(offered.GetText()), ok, answer)) {
            if (answer.result == CAnswerResultSDP::kCryptoMismatch) return call.Fail(261);
            return call.Fail(call.GetMediaError() ? call.GetMediaError() : kNoCommonCodec);
        }
        // The host may accept without having signalled ringing. The peer then still sees a 180
        // before the 200.
        if (!call.sent180 && !call.sent183) {
            CMsgSIP ringing;
            // With early media on the way the 180 goes unreliably.
            if (Respond(call, 180, "Ringing", ringing)) {
                call.sent180 = true;
                call.Send(ringing);
            }
        }
        // From here on a repeated INVITE is answered with the kept 200 OK, and the ACK can connect
        // the call.
        call.SetState(kCallAccepted);
        // The high half is the answer deadline and the low half the time-out, both in seconds.
        // 1310750 is 20 * 65536 + 30, which gives 20 and 30; a timing of 0 becomes 0 and 10.
        const int32_t answerSeconds = (timing >> 16) & 0xFFFF;
        int32_t timeoutSeconds = timing & 0xFFFF;
        if (answerSeconds == 0 && timeoutSeconds == 0) timeoutSeconds = 10;
        call.SendWithDeadlines(kGiveUpOk, ok, answerSeconds, timeoutSeconds);
        return true;
    }

    // ---- status responses ----

    bool SendStatus(CCallSIP& call, int32_t status, const char* reason, const char* contact, bool* final,
                    const char* codecs) {
        if (status >= 400 && status <= 699 && !call.answerable) return call.Fail(kCantSendResponse);
        // OnInviteCopy has already sent the 100 for this INVITE, so the request succeeds with
        // nothing to send.
        if (call.State() == kCallOffered && status == 100) return true;
        // 401 and 407 are not the host's to send: the challenge needs a nonce that the call
        // remembers, and OnInviteCopy handles that.
        if (call.State() == kCallConnected || call.State() == kCallIdle || status == 401 || status == 407)
            return call.Fail(kCantSendResponse);
        if (status < 100 || status >= 700) return call.Fail(kBadResponseCode);
        if (call.State() != kCallOffered) return call.Fail(kCantSendResponse);
        // Asking again for a progress response that has already gone out counts as success and
        // sends nothing.
        if ((status == 100 && call.sent100) || (status == 180 && call.sent180) ||
            (status == 183 && call.sent183))
            return true;
        CMsgSIP out;
        if (!call.BuildResponse(call.receivedInvite, status, reason, contact, "", out))
            return call.Fail(kResponseNotBuilt);
        s_.ApplyHeaders(out, 5);
        // With early media the 180 goes unreliably: the reliable 183 that follows carries the SDP.
        const bool reliable = call.receivedInvite.IsSupported100rel() && (status == 183 || !call.earlyMedia);
        if (status == 180 || status == 183) {
            if (reliable) {
                out.SetRequire100rel();
                CSysStringA rseq;
                // Each reliable response takes the next number, which the peer's PRACK refers to.
                // With nextRSeq at 7 a 180 carries 7, and a later 183 carries 8.
                rseq.Format("%u", call.nextRSeq++);
                out.SetRSeq(rseq.GetText());
            }
        }
        if (status == 183) {
            // Early media offers the given codecs (else the call's) matched to the offer.
            CCodecListSIP local;
            if (codecs && *codecs) {
                local.SetDigits(codecs);
            } else if (call.localCodecs.HasCodecs()) {
                local = call.localCodecs;
            } else {
                local.SetDigits(nullptr);
            }
            CCodecListSIP common(local);
            if (!common.MatchRemote(call.remoteCodecs)) return call.Fail(kNoCommonCodec);
            call.localCodecs = local;
            CAnswerSDP answer;
            if (!call.AddAnswerSdp(call.receivedInvite, "sendrecv", out, answer))
                return call.Fail(kNoCommonCodec);
            call.sent183 = true;
            if (call.receivedInvite.IsSupported100rel()) {
                // Resent until a PRACK stops slot 2. A peer without 100rel sends no PRACK, so it
                // gets the 183 once.
                call.SendKept(kGiveUpReliable, out);
            } else {
                call.Send(out);
            }
            CSysStringA body;
            call.receivedInvite.GetBody(body);
            // The peer's offer is applied now and not at the ACK, because early media has to reach
            // the caller before the call is answered.
            if (!ApplySdp(call, body.GetText())) return call.Fail(call.GetMediaError());
            return true;
        }
        if (status == 100) call.sent100 = true;
        if (status == 180) call.sent180 = true;
        if (status >= 300) {
            call.SendKept(kGiveUpFinal, out);
            if (final) *final = true;
            // The INVITE has its final answer. A later final status fails with 227, and Close
            // moves the call to rejecting without sending a 480 of its own.
            call.answerable = false;
        } else if (status == 180 && reliable) {
            // A reliable 180 is resent until its PRACK, like a reliable 183.
            call.SendKept(kGiveUpReliable, out);
        } else {
            call.Send(out);
        }
        return true;
    }

    // ---- the INVITE client ----

    // `recording`: a leg that carries a recording to a recording server, with the
    // participant text of the call it records; it has no media thread of its own (the
    // recorded call's thread feeds it) and no pipe.
    int32_t Dial(const CMsgSIP& prepared, const CRequestAddrSIP& addr, const CCallAccountSIP& account,
                 const char* codecs, int32_t timing, const char* pipe, const char* originUser,
                 bool recording = false, const char* participantText = "") {
        // Until the INVITE goes out, each failure stores its code, releases the call without
        // events and returns -1. The host has not been given the id yet, so it could not place an
        // event about it.
        CCallSIP* call = s_.calls_.CreateOutgoing();
        if (!call) {
            s_.SetLastErrorCode(kInviteNotBuilt);
            return -1;
        }
        call->recordingLeg = recording;
        // The argument defers the session for a recording leg, which is fed by the recorded call's
        // media.
        if (!call->CreateMedia(recording)) {
            s_.SetLastErrorCode(call->GetMediaError());
            ReleaseQuiet(*call);
            return -1;
        }
        call->mediaCreated = true;
        // A dial whose pipe cannot be had would be a call nobody hears.
        if (!recording && pipe && *pipe && !call->ConnectPipe(pipe)) {
            s_.SetLastErrorCode(kPipeFailed);
            ReleaseQuiet(*call);
            return -1;
        }
        CAddrSIP peer;
        prepared.GetPeer(peer);
        call->SetDestination(peer);
        call->account = account;
        call->localCodecs.SetDigits(codecs && *codecs ? codecs : nullptr);
        // A recording is offered in the clear whatever the calls use.
        if (!recording) call->crypto = s_.MediaCrypto();
        // The origin user is the given text, else the login. A recording leg with neither takes
        // the user of the From address, and \"admin\" as the last resort.
        call->originUser.AssignText(originUser && *originUser ? originUser : addr.login.GetText());
        if (recording && call->originUser.IsEmpty()) {
            CSysStringA display;
            if (!GetUriUserDisplaySIP(addr.from.GetText(), call->originUser, display) ||
                call->originUser.IsEmpty())
                call->originUser.AssignText("admin");
        }
        call->SetOutgoingDialog(addr.requestUri.GetText(), addr.from.GetText(), addr.to.GetText(),
                                addr.contactUser.GetText());
        CMsgSIP invite;
        // True marks the INVITE that opens the dialog; hold, unhold and ReInvite pass false for
        // one within it.
        call->BuildInvite(true, invite);
        s_.ApplyHeaders(invite, 0);
        const bool offered = recording ? call->AddRecordingOfferSdp(participantText, invite)
                                       : call->AddOfferSdp("sendrecv", invite);
        if (!offered) {
            s_.SetLastErrorCode(call->GetMediaError() ? call->GetMediaError() : kInviteNotBuilt);
            ReleaseQuiet(*call);
            return -1;
        }
        // Stored with its SDP: OnInviteChallenge takes the body from here again, and
        // OnInviteResponse uses it to tell that an INVITE of ours exists.
        call->sentInvite = invite;
        // The purpose tells the response handlers what the INVITE was for: 0 a dial or ReInvite, 1
        // a hold, 2 an unhold.
        call->purpose = 0;
        call->direction = 2;
        call->SetState(kCallInviteSent);
        // The timing is split as in Accept, but with no default: a timing of 0 passes 0 for both
        // deadlines.
        call->SendWithDeadlines(kGiveUpInvite, invite, (timing >> 16) & 0xFFFF, timing & 0xFFFF);
        return call->Id();
    }

    // ---- events of a dialled call: a recording leg's are also its recorded call's ----

    void ReportConnecting(CCallSIP& call, int status, const char* reason) {
        D().OnCallSessionConnecting(call.Id(), status, reason);
        if (call.recordingLeg) s_.recPairs_.OnLegConnecting(call.Id(), status, reason);
    }

    void ReportConnected(CCallSIP& call) {
        D().OnOutgoingCallConnected(call.Id());
        if (call.recordingLeg) s_.recPairs_.OnLegConnected(call.Id());
    }

    // A failed or timed-out leg leaves its pair, and is closed with it.
    void ReportFailed(CCallSIP& call, int status, const char* reason, const char* contact) {
        D().OnCallSessionFailed(call.Id(), status, reason, contact);
        if (call.recordingLeg) s_.recPairs_.OnLegFailed(call.Id(), status, reason);
    }

    void ReportTimeout(CCallSIP& call) {
        D().OnCallSessionTimeout(call.Id());
        if (call.recordingLeg) s_.recPairs_.OnLegTimeout(call.Id());
    }

    void Ack(CCallSIP& call, const CMsgSIP& response) {
        CMsgSIP ack;
        call.BuildAck(response, ack);
        call.Send(ack);
    }

    void OnInviteResponse(CCallSIP& call, CMsgSIP& msg) {
        // Only an INVITE of ours has responses.
        if (!call.sentInvite.IsINVITE()) return;
        const int status = msg.GetStatusCode();
        CSysStringA reason;
        msg.GetReasonPhrase(reason);
        // A response shows that the INVITE has arrived, so its resends stop. The time-out is left
        // running, since a phone that rings still has to be answered in time.
        call.StopPrimary();
        // Read before the branches below change the state, because they decide by what the call
        // was when the response came.
        const int32_t state = call.State();
        const bool early = state == kCallInviteSent || state == kCallInviteAuthSent || state == kCallTrying ||
                           state == kCallRinging;
        if (msg.IsProvisional()) {
            // A provisional response that comes after the call was cancelled, failed or connected
            // is out of date.
            if (!early) return;
            if (status == 100) {
                // A 100 does not take a call back from ringing to trying.
                if (state == kCallInviteSent || state == kCallInviteAuthSent) call.SetState(kCallTrying);
            } else if (status == 180 || status == 183) {
                // The To tag of a 180 or 183 opens an early dialog, which the PRACK below needs
                // for its address and tags.
                call.TakeDialogFromResponse(msg, false);
                if (status == 180) call.SetState(kCallRinging);
                if (msg.Packet()->require100rel) SendPrack(call, msg);
            }
            ReportConnecting(call, status, reason.GetText());
            return;
        }
        if (msg.IsSuccess()) {
            OnInviteSuccess(call, msg);
            return;
        }
        // True means that the challenge has been acknowledged already. False lets it continue as
        // an ordinary failure, which is acknowledged on the next line, so each final response gets
        // one ACK.
        if ((status == 401 || status == 407) && OnInviteChallenge(call, msg)) return;
        Ack(call, msg);
        if (state == kCallConnected) {
            // One outcome per hold or unhold; a repeated answer is only acknowledged.
            if (call.purpose == 1 && !call.holdReported) {
                call.holdReported = true;
                D().OnHoldCallFailed(call.Id(), status, reason.GetText());
            } else if (call.purpose == 2 && !call.unholdReported) {
                call.unholdReported = true;
                D().OnUnHoldCallFailed(call.Id(), status, reason.GetText());
            }
            return;
        }
        if (status == 487) {
            call.SetState(kCallFailed);
            return;
        }
        // The response to an INVITE that was cancelled or has already failed needs the ACK and
        // nothing more.
        if (!early) return;
        CSysStringA contact;
        if (msg.IsRedirect()) {
            // The redirect is not followed here; its Contact goes to the host with the failure
            // event, and the host may dial it.
            call.SetState(kCallRedirected);
            msg.GetContact(contact);
        } else {
            call.SetState(kCallFailed);
        }
        call.ResetTransactions();
        call.StopTimeout();
        ReportFailed(call, status, reason.GetText(), contact.GetText());
    }

    void OnInviteSuccess(CCallSIP& call, CMsgSIP& msg) {
        call.inviteDigest.ResetNonceCount();
        // The dialog is taken first because the ACK must carry the To tag of this 200. The ACK
        // follows before the state is looked at, so a repeated 200 is acknowledged again in each
        // state.
        call.TakeDialogFromResponse(msg, true);
        Ack(call, msg);
        // Either the answer to an INVITE within the dialog or a repeat of the first 200. The
        // reported flags keep hold and unhold to one event each, and for purpose 0 the SDP is
        // simply applied again.
        if (call.State() == kCallConnected) {
            CSysStringA body;
            if (call.purpose == 1 && !call.holdReported) {
                call.holdReported = true;
                D().OnHoldCallSuccess(call.Id());
            } else if (call.purpose == 2 && !call.unholdReported) {
                call.unholdReported = true;
                // Taking a call off hold needs the peer's current address and codecs. The hold
                // branch applies nothing, as no media is wanted then.
                if (msg.GetBody(body)) ApplySdp(call, body.GetText());
                D().OnUnHoldCallSuccess(call.Id());
            } else if (call.purpose == 0) {
                call.StopTimeout();
                if (msg.GetBody(body)) ApplySdp(call, body.GetText());
            }
            return;
        }
        if (call.State() == kCallCancelled || call.closedByHost) {
            // The answer crossed our CANCEL or came after the host let go: the dialog
            // exists, so it is acknowledged and ended at once.
            call.SetState(kCallConnected);
            SendBye(call);
            return;
        }
        // The host has already been told that this call failed, so the answer is acknowledged but
        // does not revive it.
        if (call.State() == kCallFailed || call.State() == kCallRedirected) return;
        call.SetState(kCallConnected);
        CSysStringA body;
        msg.GetBody(body);
        int telephoneEvent = -1;
        // Kept for GetCallCodecList; ApplySdp reads the codecs from the body for itself.
        msg.GetRemoteCodecsSDP(call.remoteCodecs, telephoneEvent);
        ApplySdp(call, body.GetText());
        // A dialled call has no INVITE of the peer's: its agent is the one that answered.
        msg.GetUserAgent(call.userAgent);
        // The answer deadline has been met. Left armed, it would go on to Timeout for a call that
        // is already up.
        call.StopTimeout();
        call.SuspendTimeout(false, true);
        call.connected = true;
        call.inAllCalls = false;
        ReportConnected(call);
    }

    // True when the challenge was answered.
    bool OnInviteChallenge(CCallSIP& call, CMsgSIP& msg) {
        const bool reInvite = call.State() == kCallConnected;
        // While the credentials are out, a further challenge means that they were not accepted,
        // and the call fails. A re-INVITE leaves the state connected, so a counter does this work
        // for it.
        if (!reInvite && call.State() == kCallInviteAuthSent) return false;
        if (reInvite && !call.reInviteChallenges.Take(msg.IsChallengeStale())) return false;
        // The refused INVITE is acknowledged before its successor goes out, because the two are
        // separate transactions.
        Ack(call, msg);
        CSysStringA uri, auth, proxyAuth;
        call.sentInvite.GetRequestUri(uri);
        if (!call.inviteDigest.BuildCredentials(msg, "INVITE", call.account.credLogin.GetText(),
                                                call.account.credPassword.GetText(), uri.GetText(), auth,
                                                proxyAuth))
            return true;
        CMsgSIP invite;
        call.BuildInvite(!reInvite, invite);
        invite.SetAuthorization(auth.GetText(), proxyAuth.GetText());
        if (!reInvite) s_.ApplyHeaders(invite, 0);
        CSysStringA type, body;
        call.sentInvite.GetContentType(type);
        // The SDP is the one from the first attempt, so the offer and the local ports stay the
        // same.
        if (call.sentInvite.GetBody(body)) invite.SetBody(type.GetText(), body.GetText());
        if (!reInvite) call.SetState(kCallInviteAuthSent);
        call.sentInvite = invite;
        call.SendKept(kGiveUpInvite, invite);
        return true;
    }

    void SendPrack(CCallSIP& call, const CMsgSIP& provisional) {
        CMsgSIP prack;
        call.BuildPrack(provisional, prack);
        // A new PRACK may be challenged again, whatever happened to an earlier one.
        call.prackChallenges.Reset();
        call.Send(prack);
        call.prackSlot.Arm(prack, s_.ElapsedMs());
    }

    void OnPrackResponse(CCallSIP& call, CMsgSIP& msg) {
        if (msg.IsProvisional()) return;
        // Stopping ends the resends; the slot's message is still read below to build the next
        // attempt.
        call.prackSlot.Stop();
        if ((msg.IsUnauthorized() || msg.IsProxyAuthRequired()) &&
            call.prackChallenges.Take(msg.IsChallengeStale())) {
            CSysStringA uri, auth, proxyAuth;
            call.prackSlot.message.GetRequestUri(uri);
            if (!call.prackDigest.BuildCredentials(msg, "PRACK", call.account.credLogin.GetText(),
                                                   call.account.credPassword.GetText(), uri.GetText(), auth,
                                                   proxyAuth))
                return;
            // A copy, because arming the slot again puts a new message in its place.
            CMsgSIP prack = call.prackSlot.message;
            CMsgSIP again;
            call.BuildRequest("PRACK", again);
            CSysStringA text, tag;
            prack.GetTo(text);
            prack.GetToTag(tag);
            again.SetToWithTag(text.GetText(), tag.GetText());
            // The repeated PRACK must acknowledge the same provisional response, so RAck and the
            // To tag are carried over from the first one.
            again.SetRAck(prack.Packet()->rack.GetText());
            again.SetAuthorization(auth.GetText(), proxyAuth.GetText());
            call.Send(again);
            call.prackSlot.Arm(again, s_.ElapsedMs());
        }
    }

    // The INVITE went unanswered: cancel it and tell the host.
    void InviteTimeout(CCallSIP& call) {
        // Set before the CANCEL goes out, so a 200 that crosses it is acknowledged and ended with
        // a BYE.
        call.SetState(kCallCancelled);
        CMsgSIP cancel;
        call.BuildCancel(cancel);
        call.SendKept(kGiveUpCancel, cancel);
        call.inviteDigest.ResetNonceCount();
        ReportTimeout(call);
    }

    // ---- REFER sent ----

    bool SendRefer(CCallSIP& call, const char* target, const char* replaces) {
        if (call.State() != kCallConnected) return call.Fail(kNotConnected);
        CMsgSIP refer;
        if (!call.BuildRefer(target, replaces, refer)) return call.Fail(kReferNotBuilt);
        // Target and Replaces text are kept because a challenged REFER is built anew from them.
        call.referTarget.AssignText(target ? target : "");
        call.referReplaces.AssignText(replaces ? replaces : "");
        call.sentRefer = refer;
        // Cleared so that a NOTIFY is not taken as the outcome of this REFER before the peer has
        // accepted it.
        call.referSentAccepted = false;
        call.referChallenges.Reset();
        call.SendKept(kGiveUpRefer, refer);
        return true;
    }

    void OnReferResponse(CCallSIP& call, CMsgSIP& msg) {
        if (msg.IsProvisional()) return;
        call.StopPrimary();
        CSysStringA reason;
        msg.GetReasonPhrase(reason);
        if (msg.IsSuccess()) {
            // Acceptance means only that the peer will try. The outcome comes in a NOTIFY, which
            // OnReferNotify heeds from now on.
            call.referSentAccepted = true;
            D().OnSendReqTransferCallAccepted(call.Id());
            return;
        }
        if ((msg.IsUnauthorized() || msg.IsProxyAuthRequired()) &&
            call.referChallenges.Take(msg.IsChallengeStale())) {
            CSysStringA uri, auth, proxyAuth;
            call.sentRefer.GetRequestUri(uri);
            if (call.referDigest.BuildCredentials(msg, "REFER", call.account.credLogin.GetText(),
                                                  call.account.credPassword.GetText(), uri.GetText(), auth,
                                                  proxyAuth)) {
                CMsgSIP refer;
                if (call.BuildRefer(call.referTarget.GetText(), call.referReplaces.GetText(), refer)) {
                    refer.SetAuthorization(auth.GetText(), proxyAuth.GetText());
                    call.sentRefer = refer;
                    call.SendKept(kGiveUpRefer, refer);
                    return;
                }
            }
        }
        // Reached by a plain refusal and by a challenge that could not be answered. The host gets
        // the status and reason of the last response.
        D().OnSendReqTransferCallFailed(call.Id(), msg.GetStatusCode(), reason.GetText());
    }

    // A NOTIFY of the refer package: the outcome of our REFER, acted on only while the
    // peer has accepted that REFER and the NOTIFY names its CSeq.
    void OnReferNotify(CCallSIP& call, CMsgSIP& msg) {
        // Answered before the content is judged, so the peer stops resending a NOTIFY that turns
        // out not to matter.
        SendOnce(call, msg, 200, "OK");
        CSysStringA event, method, number;
        msg.GetEvent(event);
        CSysStringA sent;
        call.sentRefer.GetCSeq(sent);
        SplitCSeqSIP(sent.GetText(), method, number);
        CSysStringA expected;
        expected.Format("id=%s", number.GetText());
        // With CSeq 3 the text sought is id=3. In refer;id=3 it is found at 6 and ends at 10, the
        // end of the text, so it matches. In refer;id=31 the character at 10 is a 1, so it does
        // not.
        const int at = event.FindNoCase(expected.GetText());
        const int after = at + expected.GetLength();
        const bool named = at >= 0 && (after >= event.GetLength() || event.GetText()[after] == ';' ||
                                       event.GetText()[after] == ' ');
        if (!call.referSentAccepted || number.IsEmpty() || !named) return;
        CSysStringA body;
        if (!msg.GetBody(body)) return;
        // The body starts with a status line. In \"SIP/2.0 200 OK\" the spaces are at 7 and 11,
        // which gives the code 200 and the reason OK. The reason ends at a carriage return, else
        // at a line feed, else with the body.
        const int first = body.FindChar(' ');
        if (first < 0) return;
        const int second = body.FindChar(' ', first + 1);
        if (second < 0) return;
        const int code = std::atoi(body.Mid(first + 1, second - first - 1).GetText());
        int end = body.FindChar('\r', second + 1);
        if (end < 0) end = body.FindChar('\n', second + 1);
        const CSysStringA reason =
            end < 0 ? body.Mid(second + 1, body.GetLength()) : body.Mid(second + 1, end - second - 1);
        // Codes below 200 fall through both branches: the transfer is still under way, and a later
        // NOTIFY brings its outcome.
        if (code >= 200 && code <= 299) {
            // Clearing the flag makes a repeated NOTIFY harmless, as the test above then returns.
            call.referSentAccepted = false;
            if (call.State() != kCallIdle && !call.hangupReported) {
                // Set before the event. The pool is searched again after it, so that Close runs
                // only on a call that is still there.
                call.hangupReported = true;
                D().OnCallSessionHangup(call.Id());
            }
            // Transferred: the call ends as if the host closed it.
            if (s_.calls_.FindById(call.Id()) == &call) Close(call);
        } else if (code >= 300 && code <= 699) {
            call.referSentAccepted = false;
            D().OnSendReqTransferCallFailed(call.Id(), code, reason.GetText());
        }
    }

    // ---- ReInviteCall ----

    bool ReInvite(CCallSIP& call, const char* user, const char* display, const char* codecs,
                  int32_t direction, int32_t timing) {
        if (call.State() != kCallConnected) return call.Fail(kNotConnected);
        // Takes the server's present crypto setting, which may differ from the one in force when
        // the call began.
        call.crypto = s_.MediaCrypto();
        if (codecs && *codecs) call.localCodecs.SetDigits(codecs);
        if (user && *user) call.SetLocalUser(user, display);
        CMsgSIP invite;
        call.BuildInvite(false, invite);
        if (!call.AddOfferSdp(DirectionTextSDP(direction), invite))
            return call.Fail(call.GetMediaError() ? call.GetMediaError() : kInviteNotBuilt);
        // Stored once the offer is complete; a failure above leaves the previous INVITE in place
        // for late responses.
        call.sentInvite = invite;
        call.purpose = 0;
        call.reInviteChallenges.Reset();
        call.SendWithDeadlines(kGiveUpInvite, invite, (timing >> 16) & 0xFFFF, timing & 0xFFFF);
        return true;
    }

    // ---- hold ----

    bool Hold(CCallSIP& call, bool hold) {
        if (call.State() != kCallConnected) return call.Fail(kNotConnected);
        CMsgSIP invite;
        call.BuildInvite(false, invite);
        if (!call.AddOfferSdp(hold ? "sendonly" : "sendrecv", invite))
            return call.Fail(call.GetMediaError() ? call.GetMediaError() : kInviteNotBuilt);
        call.sentInvite = invite;
        // OnInviteSuccess and OnInviteResponse choose the hold or unhold event by this value, and
        // the flag cleared below allows exactly that event once more.
        call.purpose = hold ? 1 : 2;
        call.reInviteChallenges.Reset();
        if (hold) {
            call.holdReported = false;
        } else {
            call.unholdReported = false;
        }
        call.SendKept(kGiveUpInvite, invite);
        // Raised after the INVITE has been sent; success or failure follows when the response
        // comes.
        if (hold) {
            D().OnHoldCallTrying(call.Id());
        } else {
            D().OnUnHoldCallTrying(call.Id());
        }
        return true;
    }

    // ---- periodic work ----

    void GiveUp(CCallSIP& call, int32_t code) {
        // The code names the message whose resends ran out. Each case undoes what that message had
        // begun, and the state tests skip a call that has moved on in the meantime.
        switch (code) {
            case kGiveUpInvite:
                // Only an unanswered dial becomes a time-out. An unanswered re-INVITE leaves the
                // connected call as it was.
                if (call.State() != kCallConnected && call.direction == 2 && call.State() != kCallCancelled &&
                    call.State() != kCallFailed && call.State() != kCallRedirected)
                    InviteTimeout(call);
                break;
            case kGiveUpCancel:
                call.ResetTransactions();
                break;
            case kGiveUpFinal:
                // No ACK came for the refusal; in the rejecting state nothing else is expected
                // from the peer.
                if (call.State() == kCallRejecting) call.ResetTransactions();
                break;
            case kGiveUpOk:
                if (call.State() != kCallConnected) {
                    call.SetState(kCallIdle);
                    // The 200 OK was never acknowledged: the dialog is not ours to keep.
                    // A host that closed it already is told nothing more; the peer that
                    // may have seen the 200 gets a BYE.
                    SendBye(call);
                    if (!call.closedByHost) {
                        ReleaseMediaOf(call);
                        D().OnIncomingCallTimeout(call.Id());
                    }
                }
                break;
            case kGiveUpRefer:
                D().OnSendReqTransferCallTimeout(call.Id());
                break;
            case kGiveUpChallenge:
                // A challenged caller that never came back leaves nothing behind.
                ReleaseMediaOf(call);
                Release(call);
                break;
            default:
                break;
        }
    }

    void Timeout(CCallSIP& call) {
        // A deadline set by SendWithDeadlines has passed. A dialled call that is still early is
        // cancelled; one that has been answered or has failed is left alone.
        if (call.direction == 2) {
            const int32_t state = call.State();
            if (state == kCallInviteSent || state == kCallInviteAuthSent || state == kCallTrying ||
                state == kCallRinging)
                InviteTimeout(call);
            return;
        }
        if (call.direction != 1) return;
        ReleaseMediaOf(call);
        if (call.State() == kCallAccepted) {
            // The caller may hold our 200 OK: the dialog it made ends with a BYE.
            call.SetState(kCallIdle);
            SendBye(call);
        }
        if (!call.closedByHost) D().OnIncomingCallTimeout(call.Id());
    }

  private:
    CMainServerSIP& s_;
};

// ---- the server's side ----

void CMainServerSIP::SendCallMsg(const CMsgSIP& msg) {
    SendMsgSIP(msg);
}

void CMainServerSIP::OnCallGiveUp(CCallSIP& call, int32_t code) {
    CCallLogicSIP(*this).GiveUp(call, code);
}

void CMainServerSIP::OnCallTimeout(CCallSIP& call) {
    CCallLogicSIP(*this).Timeout(call);
}

void CMainServerSIP::OnByeGiveUp(CCallSIP& call) {
    CCallLogicSIP logic(*this);
    // The BYE was never answered. The dialog is treated as over: resends stop, and Finish reports
    // the close and releases the call at once.
    call.ResetTransactions();
    if (call.byeState == CCallSIP::kByeSent) logic.Finish(call, kByeGivenUp);
}

void CMainServerSIP::OnCallRequest(CCallSIP& call, CMsgSIP& msg) {
    // A released call may still be found until OnCallsTwoSecondStep deletes it, and it must not
    // react any more.
    if (call.released) return;
    CCallLogicSIP(*this).OnRequest(call, msg);
}

void CMainServerSIP::OnCallResponse(CCallSIP& call, CMsgSIP& msg) {
    if (call.released || !call.MatchesResponse(msg)) return;
    CCallLogicSIP logic(*this);
    if (msg.IsResponseTo("INVITE")) {
        logic.OnInviteResponse(call, msg);
    } else if (msg.IsResponseTo("CANCEL")) {
        // This ends the CANCEL's own resends. The outcome of the call comes as the final response
        // to the INVITE.
        if (!msg.IsProvisional()) call.ResetTransactions();
    } else if (msg.IsResponseTo("PRACK")) {
        logic.OnPrackResponse(call, msg);
    } else if (msg.IsResponseTo("BYE")) {
        logic.OnByeResponse(call, msg);
    } else if (msg.IsResponseTo("REFER")) {
        logic.OnReferResponse(call, msg);
    } else if (msg.IsResponseTo("NOTIFY")) {
        // Slot 1 resends the NOTIFY of an accepted transfer until this final response.
        if (!msg.IsProvisional()) call.StopSlot(1);
    }
}

void CMainServerSIP::OnNewInvite(CMsgSIP& msg) {
    CCallLogicSIP(*this).OnNewInvite(msg);
}

void CMainServerSIP::OnCallsHalfSecond(uint64_t elapsedMs) {
    // The loops run over a snapshot because a step can release calls and so change the pool; the
    // released flag is tested for calls that went earlier in the same pass.
    for (CCallSIP* call : calls_.Snapshot())
        if (!call->released && call->inAllCalls) call->HalfSecondTick(elapsedMs);
}

void CMainServerSIP::OnCallsTwoSecondStep() {
    for (CCallSIP* call : calls_.Snapshot())
        if (!call->released) call->TwoSecondStep(ElapsedMs());
    // Deleting waits until the loop is done, when no step is still working with a call.
    calls_.DeleteReleased();
}

void CMainServerSIP::OnCallsSweepClosed() {
    CCallLogicSIP logic(*this);
    for (CCallSIP* call : calls_.Snapshot()) {
        if (call->released || !call->inClosing) continue;
        // The first sweep marks a closing call and the next one releases it. A call closed just
        // before a sweep thus has a full interval left for its BYE or CANCEL to be answered.
        if (call->closingMark) {
            logic.Release(*call);
        } else {
            call->closingMark = true;
        }
    }
}

void CMainServerSIP::OnCallsLivenessSweep() {
    CCallLogicSIP logic(*this);
    for (CCallSIP* call : calls_.Snapshot()) {
        if (call->released) continue;
        // A connected or closing call is not judged here; clearing the first mark makes the count
        // start over if it ever becomes eligible again.
        if (call->connected || call->inClosing) {
            call->liveMark1 = false;
            continue;
        }
        // A call that stays unconnected takes three sweeps: the first sets liveMark1, the second
        // sets liveMark2, frees the media and reports the call as cancelled, and the third reports
        // that again and closes the call for the host.
        if (call->liveMark2) {
            logic.ReleaseMediaOf(*call);
            Dispatcher().OnCallSessionCancelled(call->Id());
            logic.Close(*call);
        } else if (call->liveMark1) {
            call->liveMark2 = true;
            logic.ReleaseMediaOf(*call);
            Dispatcher().OnCallSessionCancelled(call->Id());
        } else {
            call->liveMark1 = true;
        }
    }
}

// ---- API operations ----

bool CMainServerSIP::AcceptCall(int32_t call, const char* codecs, int32_t timing, const char* pipe) {
    CCallSIP* c = CallOrFail(call);
    if (!c) return false;
    if (CCallLogicSIP(*this).Accept(*c, codecs, timing, pipe)) return true;
    // The logic leaves its code on the call; here it becomes the server's last error, where the
    // API caller looks for it.
    return Fail(c->LastError());
}

bool CMainServerSIP::AttachCallPipe(int32_t call, const char* pipe) {
    if (!CallOrFail(call)) return false;
    // This goes to the media layer by id and not through the call's binding, so the code is read
    // from the media layer.
    return media_.ConnectPipe(call, pipe) || Fail(media_.GetLastError());
}

bool CMainServerSIP::CloseCall(int32_t call) {
    CCallSIP* c = CallOrFail(call);
    if (!c) return false;
    CCallLogicSIP(*this).Close(*c);
    return true;
}

bool CMainServerSIP::ReInviteCall(int32_t call, const char* user, const char* display, const char* codecs,
                                  int32_t direction, int32_t timing) {
    CCallSIP* c = CallOrFail(call);
    if (!c) return false;
    return CCallLogicSIP(*this).ReInvite(*c, user, display, codecs, direction, timing) ||
           Fail(c->LastError());
}

int32_t CMainServerSIP::PrepareUserDial(const char* user, const char* const texts[6], CDialSIP& dial) {
    // Returns 0 or an error code and sets no last error itself, so that DialUser and the recording
    // leg can each report in their own way. A null user is looked up as an empty name.
    CUserRecordSIP* account = users_.FindUser(user ? user : "");
    if (!account) return kUserNotFound;
    if (!account->IsRegistered()) return kUserNotRegistered;
    // The caller texts name the From; the party texts stand in when both are empty; the
    // last text is the user as the phone is called.
    if (!FillCallRequestAddrUserSIP(*account, Text(texts[0]), Text(texts[1]), Text(texts[2]), Text(texts[3]),
                                    Text(texts[4]), Text(texts[5]), dial.addr, dial.prepared))
        return kInviteNotBuilt;
    dial.account.kind = CCallAccountSIP::kUser;
    dial.account.peerName = account->UserName();
    dial.account.userName = account->UserName();
    // These credentials answer a challenge of the INVITE and of later requests in the dialog.
    dial.account.credLogin = dial.addr.login;
    dial.account.credPassword = dial.addr.password;
    return 0;
}

int32_t CMainServerSIP::PrepareLineDial(int32_t line, const char* const texts[6], CDialSIP& dial) {
    CLineEntrySIP* entry = lines_.Find(line);
    if (!entry) return kLineNotFound;
    // The catch-all line has no upstream server of its own, so there is nowhere to send the call.
    if (entry->IsCatchAll()) return kCatchAllLine;
    // Caller name and caller id make the From (the line's own address when both are
    // empty); the line's user name is the Contact user; the last text is dialled.
    if (!FillCallRequestAddrLineSIP(*entry, Text(texts[0]), Text(texts[1]), Text(texts[3]), Text(texts[5]),
                                    dial.addr, dial.prepared))
        return kInviteNotBuilt;
    dial.account.kind = CCallAccountSIP::kLine;
    dial.account.lineId = entry->Id();
    // An upstream challenge is answered with the line's own credentials.
    dial.account.credLogin = dial.addr.authLogin.IsEmpty() ? dial.addr.login : dial.addr.authLogin;
    dial.account.credPassword = entry->Password();
    return 0;
}

int32_t CMainServerSIP::DialUser(const char* user, const char* text1, const char* text2, const char* text3,
                                 const char* text4, const char* text5, const char* text6, const char* codecs,
                                 int32_t timing, const char* pipe) {
    const char* const texts[6] = {text1, text2, text3, text4, text5, text6};
    CDialSIP dial;
    // The code is 0 on success, so the branch runs for failures alone; nothing has been created by
    // then that would need releasing.
    if (const int32_t code = PrepareUserDial(user, texts, dial)) {
        SetLastErrorCode(code);
        return -1;
    }
    // The empty origin user makes Dial fall back to the login in the prepared address.
    return DialRequest(dial.prepared, dial.addr, dial.account, codecs, timing, pipe, "");
}

int32_t CMainServerSIP::DialLine(int32_t line, const char* text1, const char* text2, const char* text3,
                                 const char* text4, const char* text5, const char* text6, const char* codecs,
                                 int32_t timing, const char* pipe) {
    const char* const texts[6] = {text1, text2, text3, text4, text5, text6};
    CDialSIP dial;
    if (const int32_t code = PrepareLineDial(line, texts, dial)) {
        SetLastErrorCode(code);
        return -1;
    }
    return DialRequest(dial.prepared, dial.addr, dial.account, codecs, timing, pipe, "");
}

bool CMainServerSIP::SendStatusResponse(int32_t call, int32_t status, const char* reason, const char* contact,
                                        bool* final, const char* codecs) {
    // Cleared before the lookup, so the caller reads a defined value on the failing paths too.
    if (final) *final = false;
    CCallSIP* c = CallOrFail(call);
    if (!c) return false;
    CCallLogicSIP logic(*this);
    if (!logic.SendStatus(*c, status, reason, contact, final, codecs)) return Fail(c->LastError());
    // With early media one request for 180 yields two responses: the 180 and then a 183 with the
    // SDP. If the second fails, the operation fails although the 180 has gone out.
    if (status == 180 && c->earlyMedia &&
        !logic.SendStatus(*c, 183, "Session Progress", contact, final, codecs))
        return Fail(c->LastError());
    return true;
}

bool CMainServerSIP::AcceptTransferCall(int32_t call) {
    CCallSIP* c = CallOrFail(call);
    if (!c) return false;
    // A REFER is decided once; a second accept, or an accept after a rejection, fails here.
    if (c->referState != CCallSIP::kReferPending) return Fail(kReferNotProcessed);
    CMsgSIP accepted;
    if (!c->BuildResponse(c->receivedRefer, 202, "Accepted", "", "", accepted))
        return Fail(kResponseNotBuilt);
    c->Send(accepted);
    CMsgSIP notify;
    c->BuildRequest("NOTIFY", notify);
    CSysStringA event;
    // The id is the CSeq of the REFER, so the peer can tell which transfer is meant: for CSeq 42
    // the text is refer;id=42. OnReferNotify applies the same rule to NOTIFYs for our own REFER.
    event.Format("refer;id=%lld", static_cast<long long>(c->referCSeq));
    notify.SetEvent(event.GetText());
    // One NOTIFY carries the result and ends the subscription, so no further ones have to follow.
    notify.SetSubscriptionState("terminated;reason=noresource");
    notify.SetBody("message/sipfrag;version=2.0", "SIP/2.0 200 OK");
    c->Send(notify);
    // Resends the NOTIFY until its final response stops slot 1; OnRefer also sends it again while
    // that slot is busy.
    c->ArmNotifyRefer(notify);
    c->referState = CCallSIP::kReferAccepted;
    return true;
}

bool CMainServerSIP::RejectTransferCall(int32_t call) {
    CCallSIP* c = CallOrFail(call);
    if (!c) return false;
    if (c->referState != CCallSIP::kReferPending) return Fail(kReferNotPending);
    CMsgSIP forbidden;
    if (!c->BuildResponse(c->receivedRefer, 403, "Forbidden", "", "", forbidden))
        return Fail(kResponseNotBuilt);
    c->Send(forbidden);
    // Remembered so that a repeat of the same REFER is answered with 403 again and not offered to
    // the host.
    c->referState = CCallSIP::kReferRejected;
    return true;
}

bool CMainServerSIP::SendReqTransferCallBlind(int32_t call, const char* target) {
    CCallSIP* c = CallOrFail(call);
    if (!c) return false;
    return CCallLogicSIP(*this).SendRefer(*c, target, "") || Fail(c->LastError());
}

bool CMainServerSIP::SendReqTransferCallConsult(int32_t call, int32_t otherCall) {
    CCallSIP* c = CallOrFail(call);
    if (!c) return false;
    CCallSIP* other = CallOrFail(otherCall);
    if (!other) return false;
    CSysStringA target;
    if (!NormalizeUriSIP(other->RemoteParty().GetText(), target) || target.IsEmpty())
        return Fail(kToUriInvalid);
    CSysStringA replaces;
    // The tags are written from the view of the party that will receive the Replaces, the remote
    // side of the other call: its own tag is our remote tag. With remote tag a1 and local tag b2
    // the text ends in ;to-tag=a1;from-tag=b2.
    replaces.Format("%s;to-tag=%s;from-tag=%s", other->GetCallIdText().GetText(),
                    other->RemoteTag().GetText(), other->LocalTag().GetText());
    return CCallLogicSIP(*this).SendRefer(*c, target.GetText(), replaces.GetText()) || Fail(c->LastError());
}

bool CMainServerSIP::HoldCall(int32_t call, bool hold) {
    CCallSIP* c = CallOrFail(call);
    if (!c) return false;
    return CCallLogicSIP(*this).Hold(*c, hold) || Fail(c->LastError());
}

int32_t CMainServerSIP::DialRequest(const CMsgSIP& prepared, const CRequestAddrSIP& addr,
                                    const CCallAccountSIP& account, const char* codecs, int32_t timing,
                                    const char* pipe, const char* originUser) {
    return CCallLogicSIP(*this).Dial(prepared, addr, account, codecs, timing, pipe, originUser);
}

bool CMainServerSIP::EnableEarlyMedia(int32_t call) {
    CCallSIP* c = CallOrFail(call);
    if (!c) return false;
    // Sets a flag that takes effect with the next status response; what has already been sent
    // stays as it is.
    c->earlyMedia = true;
    return true;
}

bool CMainServerSIP::DisableEarlyMedia(int32_t call) {
    CCallSIP* c = CallOrFail(call);
    if (!c) return false;
    c->earlyMedia = false;
    return true;
}

CSysStringA CMainServerSIP::GetCallIdSIP(int32_t call) {
    CCallSIP* c = CallOrFail(call);
    return c ? c->GetCallIdText() : CSysStringA();
}

CSysStringA CMainServerSIP::GetCallCodecList(int32_t call, int32_t selector) {
    CCallSIP* c = CallOrFail(call);
    CSysStringA digits;
    // Selector 0 gives the peer's codecs, other values give ours. An unknown call gives an empty
    // text.
    if (c) (selector == 0 ? c->remoteCodecs : c->localCodecs).GetDigits(digits);
    return digits;
}

CSysStringA CMainServerSIP::GetUserAgentNameCall(int32_t call) {
    CCallSIP* c = CallOrFail(call);
    return c ? c->userAgent : CSysStringA();
}

bool CMainServerSIP::SetExtDataREC(int32_t call, const char* text) {
    CCallSIP* c = CallOrFail(call);
    if (!c) return false;
    // Read when a recording leg is dialled, so it has to be set before connecting to the recording
    // server; a later change does not reach a leg that already exists.
    c->recordingExtData.AssignText(Text(text));
    return true;
}

// The six texts address the leg as they address a dial; the seventh is its codec list;
// the time-out is the dial's packed timing.
bool CMainServerSIP::ConnectToServerRECUser(int32_t mainCall, const char* user, const char* text1,
                                            const char* text2, const char* text3, const char* text4,
                                            const char* text5, const char* text6, const char* text7,
                                            int32_t timeout) {
    const char* const texts[6] = {text1, text2, text3, text4, text5, text6};
    // The lambda refers to this method's arguments and array, which is sound because
    // ConnectRecordingLeg uses it before it returns.
    return ConnectRecordingLeg(
        mainCall, [&](CDialSIP& dial) { return PrepareUserDial(user, texts, dial); }, text7, timeout);
}

bool CMainServerSIP::ConnectToServerRECLine(int32_t mainCall, int32_t line, const char* text1,
                                            const char* text2, const char* text3, const char* text4,
                                            const char* text5, const char* text6, const char* text7,
                                            int32_t timeout) {
    const char* const texts[6] = {text1, text2, text3, text4, text5, text6};
    return ConnectRecordingLeg(
        mainCall, [&](CDialSIP& dial) { return PrepareLineDial(line, texts, dial); }, text7, timeout);
}

void CMainServerSIP::CloseRecordingLegSIP(int32_t leg) {
    // As CloseCall does, but quietly: the leg may have ended already, and no API caller
    // waits for a result (a leg closing now is not closed again).
    CCallSIP* c = calls_.FindById(leg);
    // Closing a call also removes its recording pair, which can ask for this leg to be closed
    // while it is already closing; the closedByHost test stops that circle.
    if (c && !c->released && !c->closedByHost) CCallLogicSIP(*this).Close(*c);
}

bool CMainServerSIP::ConnectRecordingLeg(int32_t mainCall, const std::function<int32_t(CDialSIP&)>& prepare,
                                         const char* codecs, int32_t timing) {
    CCallSIP* c = CallOrFail(mainCall);
    if (!c) return false;
    CCallSIP& main = *c;
    CDialSIP dial;
    if (const int32_t code = prepare(dial)) return Fail(code);
    // A call without media has nothing to record: no leg is dialled for it.
    if (!media_.SessionOf(main.Id())) return Fail(CMediaLayer::kBadIdError);
    const int32_t leg = CCallLogicSIP(*this).Dial(dial.prepared, dial.addr, dial.account, codecs, timing, "",
                                                  "", true, main.recordingExtData.GetText());
    // Dial has already set the error code and released the leg.
    if (leg == -1) return false;
    // The pair replaces any earlier one of the call (closing its leg) and links the media.
    if (!recPairs_.Add(main.Id(), leg)) {
        // Read before the leg is closed, since closing it works on the media layer too and could
        // replace the code.
        const int32_t code = media_.GetLastError();
        CloseRecordingLegSIP(leg);
        return Fail(code);
    }
    return true;
}
