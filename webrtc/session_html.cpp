/*
 * Takes one Realtime call from its multipart create request, through the answer or failure, to its
 * hang-up. The holder keeps one current request and passes its events to the peer; the request
 * joins two REST parts, so the create-call reply and the hang-up reply arrive at different
 * handlers. The request's state, closed flag and pending flag together decide when the hang-up
 * goes out. A request that is let go is cut from its holder first, then closed, then retired.
 */
#include "webrtc/session_html.h"

#include <atomic>
#include <cstring>

namespace KezOpenHtml {

namespace {

std::atomic<int32_t> g_liveSessions{0};

}  // namespace

std::string BuildCreateCallBodyOpenAI(const char* offer, const char* sessionDocument) {
    const std::string boundary = kMultipartBoundaryOpenAI;
    std::string body;
    // Null texts count as empty, giving an empty part. The extra 400 bytes cover the three
    // boundary lines and the part headers, about 290 bytes.
    body.reserve(std::strlen(offer ? offer : "") + std::strlen(sessionDocument ? sessionDocument : "") + 400);
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"sdp\"\r\nContent-Type: application/sdp\r\n\r\n";
    body += offer ? offer : "";
    // The line break before the boundary belongs to the delimiter, so the offer keeps its own last
    // line break.
    body += "\r\n--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"session\"\r\nContent-Type: application/json\r\n\r\n";
    body += sessionDocument ? sessionDocument : "";
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

// ---- the two parts ----

void CSessionOpenHtml::OnRestSent(KezSystemWebRTC::CKezHtmlNode*) {
    OnCreateCallSent();
}

void CSessionOpenHtml::OnRestBody(const char16_t* body, KezSystemWebRTC::CKezHtmlNode*) {
    // The narrow copy ends with this call, so receivers must copy the text if they keep it.
    const CSysStringA sdp(body);
    OnCreateCallAnswer(sdp.GetText());
}

void CSessionOpenHtml::OnRestFailed(const CRestFailureOpenAI& failure, KezSystemWebRTC::CKezHtmlNode*) {
    OnCreateCallFailed(failure);
}

void CSessionCloseHtml::OnRestBody(const char16_t*, KezSystemWebRTC::CKezHtmlNode*) {
    OnHangupDone();
}

// ---- the request ----

CSessionHtml::CSessionHtml(ISessionHtml* owner) : owner_(owner) {
    g_liveSessions.fetch_add(1, std::memory_order_relaxed);
}

CSessionHtml::~CSessionHtml() {
    g_liveSessions.fetch_sub(1, std::memory_order_relaxed);
}

int32_t CSessionHtml::GetLiveCount() {
    return g_liveSessions.load(std::memory_order_relaxed);
}

bool CSessionHtml::CreateCall(const char* apiKey, const char* offer, const CSysStringA& sessionDocument) {
    if (closed_) return false;
    apiKey_ = apiKey;
    if (!CSessionOpenHtml::OpenRequest(apiKey, "/realtime/calls")) return false;
    CSysStringA contentType;
    contentType.Format("Content-Type: multipart/form-data; boundary=%s", kMultipartBoundaryOpenAI);
    const std::string body = BuildCreateCallBodyOpenAI(offer, sessionDocument.GetText());
    if (!CSessionOpenHtml::m_url.AddHeader(contentType.GetText()) ||
        !CSessionOpenHtml::m_url.SendUTF8(0, body.data(), body.size())) {
        CSessionOpenHtml::m_url.Retire();
        return false;
    }
    // Set only after a successful send: a Close() after a failed start must not wait for an answer
    // that cannot come.
    state_ = kSessionCalling;
    return true;
}

void CSessionHtml::Close() {
    if (closed_) return;
    closed_ = true;
    if (state_ == kSessionCalling) {
        // The call id comes with the answer: the hang-up waits for it.
        hangupPending_ = true;
        return;
    }
    hangupPending_ = false;
    SendHangup();
    state_ = kSessionHangingUp;
}

// Without a call id there is no call to end and nothing is sent. The hang-up uses the second
// part's own m_url, apart from the create call's.
void CSessionHtml::SendHangup() {
    const CSysStringA& callId = GetCallId();
    if (callId.IsEmpty()) return;
    CSysStringA path;
    path.Format("/realtime/calls/%s/hangup", callId.GetText());
    if (!CSessionCloseHtml::OpenRequest(apiKey_.GetText(), path.GetText()) ||
        !CSessionCloseHtml::m_url.Send(0, u"")) {
        CSessionCloseHtml::m_url.Retire();
    }
}

void CSessionHtml::OnCreateCallSent() {
    if (owner_) owner_->OnSessionSent();
}

// After an early Close() the state stays kSessionAnswered until the hang-up is answered, and the
// owner hears nothing.
void CSessionHtml::OnCreateCallAnswer(const char* sdp) {
    state_ = kSessionAnswered;
    if (hangupPending_) {
        // Closed while the answer was on its way: it is not used.
        hangupPending_ = false;
        SendHangup();
        return;
    }
    if (owner_) owner_->OnSessionAnswer(sdp);
}

void CSessionHtml::OnCreateCallFailed(const CRestFailureOpenAI& failure) {
    state_ = kSessionFailed;
    if (owner_) owner_->OnSessionFailure(failure);
}

void CSessionHtml::OnHangupDone() {
    sweepMark_ = true;
    state_ = kSessionIdle;
}

// ---- the holder ----

CSessionMainHtml::CSessionMainHtml(CKezSessionLibHtml* owner) : owner_(owner) {
    CKezHtmlThreadStorageOpenAI::ForCurrentThread(true);
}

CSessionMainHtml::~CSessionMainHtml() {
    CloseCall();
}

bool CSessionMainHtml::StartCall(const char* apiKey, const char* offer, const CSysStringA& sessionDocument) {
    CloseCall();
    current_ = new CSessionHtml(this);
    if (!current_->CreateCall(apiKey, offer, sessionDocument)) {
        CloseCall();
        return false;
    }
    return true;
}

void CSessionMainHtml::CloseCall() {
    CSessionHtml* request = current_;
    if (!request) return;
    // Cleared first, so a nested CloseCall() finds nothing to do. Retire() comes last because it
    // may free the request at once.
    current_ = nullptr;
    request->CutOwner();
    request->Close();
    // On an ending engine thread it goes at once, and with it the hang-up just sent.
    CKezHtmlThreadStorageOpenAI::Retire(request);
}

void CSessionMainHtml::OnSessionSent() {
    if (owner_) owner_->OnSessionRequestSent();
}

void CSessionMainHtml::OnSessionAnswer(const char* sdp) {
    if (owner_) owner_->OnSessionAnswer(sdp);
}

void CSessionMainHtml::OnSessionFailure(const CRestFailureOpenAI& failure) {
    // Closing before the report lets the owner start a new call from its callback without that
    // call being closed here.
    CloseCall();
    CSysStringW text;
    text.Format("Session Response Html: Msg: %s, Type: %s, Code: %s, Param: %s", failure.message.GetText(),
                failure.type.GetText(), failure.code.GetText(), failure.param.GetText());
    if (owner_) owner_->OnSessionFailed(text.GetText());
}

}  // namespace KezOpenHtml
