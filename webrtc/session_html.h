#pragma once
// Setting a Realtime call up and hanging it up. A peer's CSessionMainHtml posts the SDP
// offer with the session document (one multipart POST) and hands the peer the answer or
// one failure text; when the session ends it makes sure the service is told to hang the
// call up exactly once, and only when the service gave the call an id. All of it runs on
// the engine thread; finished requests are retired to that thread's list and freed by a
// two-pass sweep, never inside their own events.

#include <cstdint>

#include <string>

#include "runtime/kez_string.h"
#include "webrtc/openai_rest.h"

namespace KezOpenHtml {

// States of a call set-up request.
enum : int32_t {
    kSessionCalling = 10,    // the create-call POST went to the client
    kSessionAnswered = 11,   // its body was a success
    kSessionFailed = 12,     // it failed
    kSessionHangingUp = 13,  // closed while not calling
    kSessionIdle = 14,       // built; hang-up answered
};

inline constexpr const char* kMultipartBoundaryOpenAI = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// The peer's side of its call set-up.
class CKezSessionLibHtml {
  public:
    virtual ~CKezSessionLibHtml() = default;
    // The create call went to the client.
    virtual void OnSessionRequestSent() = 0;
    // The service's SDP answer (handed on whatever it holds).
    virtual void OnSessionAnswer(const char* sdp) = 0;
    // "Session Response Html: Msg: ..., Type: ..., Code: ..., Param: ...".
    virtual void OnSessionFailed(const char16_t* message) = 0;
};

// What a request reports to its holder.
class ISessionHtml {
  public:
    virtual ~ISessionHtml() = default;
    virtual void OnSessionSent() = 0;
    virtual void OnSessionAnswer(const char* sdp) = 0;
    virtual void OnSessionFailure(const CRestFailureOpenAI& failure) = 0;
};

// The create-call part of a request.
class CSessionOpenHtml : public CKezHtmlExLib {
  protected:
    void OnRestSent(KezSystemWebRTC::CKezHtmlNode* context) final;
    void OnRestBody(const char16_t* body, KezSystemWebRTC::CKezHtmlNode* context) final;
    void OnRestFailed(const CRestFailureOpenAI& failure, KezSystemWebRTC::CKezHtmlNode* context) final;

    virtual void OnCreateCallSent() = 0;
    virtual void OnCreateCallAnswer(const char* sdp) = 0;
    virtual void OnCreateCallFailed(const CRestFailureOpenAI& failure) = 0;
};

// The hang-up part: only its success matters.
class CSessionCloseHtml : public CKezHtmlExLib {
  protected:
    void OnRestBody(const char16_t* body, KezSystemWebRTC::CKezHtmlNode* context) final;
    virtual void OnHangupDone() = 0;
};

// One call set-up with its hang-up.
class CSessionHtml final : public CSessionOpenHtml, public CSessionCloseHtml {
  public:
    explicit CSessionHtml(ISessionHtml* owner);
    ~CSessionHtml() override;

    // Posts the create call (false, nothing sent, when it is closed or a step fails; the
    // request is then retired at the client). `sessionDocument` is UTF-8 JSON.
    bool CreateCall(const char* apiKey, const char* offer, const CSysStringA& sessionDocument);
    // Closes it once: while calling the hang-up waits for the answer; otherwise it goes
    // out now (when there is a call id).
    void Close();
    void CutOwner() { owner_ = nullptr; }

    int32_t GetState() const { return state_; }
    bool IsClosed() const { return closed_; }
    bool IsHangupPending() const { return hangupPending_; }
    const CSysStringA& GetCallId() const { return CSessionOpenHtml::CallId(); }
    static constexpr uint32_t kSweepMs = 30000;
    bool HasSweepMark() const { return sweepMark_; }
    void SetSweepMark() { sweepMark_ = true; }

    // Requests alive in the process (tests).
    static int32_t GetLiveCount();

  private:
    void OnCreateCallSent() override;
    void OnCreateCallAnswer(const char* sdp) override;
    void OnCreateCallFailed(const CRestFailureOpenAI& failure) override;
    void OnHangupDone() override;
    void SendHangup();

    ISessionHtml* owner_;
    CSysStringA apiKey_;  // kept for the hang-up; never logged
    bool closed_ = false;
    bool hangupPending_ = false;
    bool sweepMark_ = false;
    int32_t state_ = kSessionIdle;
};

// One per peer: its current call set-up.
class CSessionMainHtml final : public ISessionHtml {
  public:
    // Gives the engine thread its list of retired requests on the first one built there.
    explicit CSessionMainHtml(CKezSessionLibHtml* owner);
    // Closes the current request.
    ~CSessionMainHtml() override;
    CSessionMainHtml(const CSessionMainHtml&) = delete;
    CSessionMainHtml& operator=(const CSessionMainHtml&) = delete;

    // Retires any earlier request, then sends the create call of `offer` and
    // `sessionDocument` with `apiKey`. False when nothing could be sent; no callback then.
    bool StartCall(const char* apiKey, const char* offer, const CSysStringA& sessionDocument);
    // Retires the current request; no later response reaches the owner, and the service
    // is told to hang up (now, or when a pending answer arrives).
    void CloseCall();

    CSessionHtml* GetCurrent() const { return current_; }

    void OnSessionSent() override;
    void OnSessionAnswer(const char* sdp) override;
    void OnSessionFailure(const CRestFailureOpenAI& failure) override;

  private:
    CKezSessionLibHtml* owner_;
    CSessionHtml* current_ = nullptr;
};

// The engine thread's retired call set-up requests, swept every 30 s.
using CKezHtmlThreadStorageOpenAI = KezSystemWebRTC::CRetiredSweepWebRTC<CSessionHtml>;

// The multipart body of a create call (UTF-8).
std::string BuildCreateCallBodyOpenAI(const char* offer, const char* sessionDocument);

}  // namespace KezOpenHtml
