/*
 * Carries HTTPS requests from a WebRTC dispatcher thread to the HTTPS thread and brings the
 * results back as runnables. CMainURL holds at most one current request: Open creates it,
 * AddHeader edits its pending spec and Send gives that spec away, so the calls must come in that
 * order. OnRunnable turns each returning item into a call on the holder, which passes it to its
 * own owner. A body or a failure ends the request, and the holder retires it before reporting.
 */
#include "webrtc/html_client.h"

#include <atomic>
#include <cstring>

#include "runtime/utf_text.h"

namespace KezSystemWebRTC {

namespace {

// Counts requests constructed and not yet destroyed, retired ones included. Relaxed order is
// enough because the number guards no other data.
std::atomic<int32_t> g_liveRequests{0};

bool IsOnWebRtcDispatcher() {
    return KezRuntime::GetDispatcherState<KezRuntime::CopyWebRTC>() != nullptr;
}

bool EqualsNoCase(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// An https URL with no blank or control character (which could cut it or add a header).
bool IsSendableUrl(const char* url) {
    // The prefix is 8 characters long, so at least one more must follow. Testing the length first
    // also keeps the comparison within the text.
    if (!url || std::strlen(url) <= 8 || !EqualsNoCase(url, "https://", 8)) return false;
    for (const char* p = url; *p; ++p) {
        // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
        // would be refused as control characters.
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

// ---- the request ----

CSysWinHTTP::CSysWinHTTP(CMainURL* owner, std::unique_ptr<CKezHtmlNode> context)
    : owner_(owner), context_(std::move(context)), link_(std::make_shared<CHtmlPostLink>(this)) {
    g_liveRequests.fetch_add(1, std::memory_order_relaxed);
}

CSysWinHTTP::~CSysWinHTTP() {
    Cut();
    g_liveRequests.fetch_sub(1, std::memory_order_relaxed);
}

int32_t CSysWinHTTP::GetLiveCount() {
    return g_liveRequests.load(std::memory_order_relaxed);
}

bool CSysWinHTTP::Prepare(const char* userAgent, const char* verb, const char* url) {
    // If this fails no spec is created, and AddHeader and Send then refuse as well.
    if (!AttachToCurrentThread()) return false;
    spec_ = std::make_unique<CHtmlTransferSpec>();
    spec_->id = NewHtmlTransferIdWebRTC();
    // The transfer shares the link instead of holding a bare pointer to the request, so the link
    // stays valid even if the request is deleted first.
    spec_->link = link_;
    spec_->url = url;
    spec_->userAgent = userAgent ? userAgent : "";
    spec_->verb = verb && *verb ? verb : "GET";
    spec_->caFile = GetHtmlTrustFileWebRTC().GetText();
    return true;
}

bool CSysWinHTTP::AddHeader(const char* line) {
    if (!spec_ || !line) return false;
    const char* colon = std::strchr(line, ':');
    if (!colon || colon == line) return false;
    // A line break inside the text would end this header and begin another.
    for (const char* p = line; *p; ++p)
        if (*p == '\r' || *p == '\n') return false;
    const std::size_t nameLength = static_cast<std::size_t>(colon - line);
    for (std::string& h : spec_->headers) {
        // A repeated name replaces the earlier line: "Accept: a" then "accept: b" leaves only
        // "accept: b". Requiring the colon at the same position keeps "Accept" from matching
        // "Accept-Language".
        if (h.size() > nameLength && h[nameLength] == ':' && EqualsNoCase(h.data(), line, nameLength)) {
            h = line;
            return true;
        }
    }
    spec_->headers.emplace_back(line);
    return true;
}

bool CSysWinHTTP::Send(int32_t tag, std::string&& utf8Body) {
    if (!spec_) return false;
    tag_ = tag;
    spec_->body = std::move(utf8Body);
    // Copied now because the spec is moved away below, and CloseTransfer needs the id to cancel.
    // With the spec gone, a second Send on this request returns false.
    transferId_ = spec_->id;
    // The sent item goes first, so it precedes whatever the HTTPS thread posts.
    if (!PostRunnable(kHtmlItemSent, nullptr, 0, nullptr)) return false;
    if (!SubmitHtmlTransferWebRTC(std::move(spec_))) return false;
    transferLive_ = true;
    return true;
}

void CSysWinHTTP::CloseTransfer() {
    // The flag is cleared by a final item as well, so a finished transfer is not cancelled, and
    // neither is one that was never submitted.
    if (transferLive_) CancelHtmlTransferWebRTC(transferId_);
    transferLive_ = false;
}

void CSysWinHTTP::Cut() {
    // Clearing the owner first makes OnRunnable drop any item that still arrives. The link and the
    // thread are cut before the transfer is cancelled. Repeating the whole sequence is harmless,
    // which matters because both Retire and the destructor run it.
    owner_ = nullptr;
    link_->Cut();
    DetachThread();
    CloseTransfer();
    spec_.reset();
}

void CSysWinHTTP::OnRunnable(int32_t id, void*, uint64_t value, CKezRunnableNodeUI* node) {
    const auto* event = dynamic_cast<CEventWinHTTP*>(node);
    const char16_t* text = event ? event->text.GetText() : u"";
    // The owner's callback may retire this request and clear owner_, so the pointer is read once
    // up front and no member is touched after a callback.
    CMainURL* owner = owner_;
    if (!owner) return;
    CKezHtmlNode* context = context_.get();
    switch (id) {
        case kHtmlItemBody:
            transferLive_ = false;
            owner->OnResponseBody(tag_, text, context);
            break;
        case kHtmlItemStatus: {
            // The status sits in the low 32 bits of the value. A 200 only waits for its body item,
            // while a 404 is reported as a failure at once with its text.
            const auto status = static_cast<int32_t>(static_cast<uint32_t>(value));
            if (status >= 200 && status <= 299) break;  // the body follows
            transferLive_ = false;                      // the HTTPS thread ends it after the headers
            owner->OnRequestFailed(tag_, status, text, context);
            break;
        }
        case kHtmlItemLocation:
            owner->OnLocationHeader(tag_, text, context);
            break;
        case kHtmlItemError: {
            transferLive_ = false;
            CSysStringW message(kHtmlTransportErrorText);
            // No HTTP status exists for a transport error, so -1 tells it apart from a server's
            // answer.
            owner->OnRequestFailed(tag_, -1, message.GetText(), context);
            break;
        }
        case kHtmlItemSent:
            owner->OnRequestSent(tag_, context);
            break;
        default:
            break;
    }
}

// ---- the holder ----

CMainURL::CMainURL(CKezHtmlLib* owner) : owner_(owner) {
    CThreadStorageMainURL::ForCurrentThread(true);
}

CMainURL::~CMainURL() {
    Retire();
}

bool CMainURL::Open(const char* userAgent, const char* verb, const char* url,
                    std::unique_ptr<CKezHtmlNode> context) {
    // Runs before the checks, so even an Open that fails drops the previous request.
    Retire();
    if (!IsOnWebRtcDispatcher() || !IsHtmlClientRunningWebRTC() || !IsSendableUrl(url)) return false;
    // Retired requests of this thread need its storage, whichever thread built the owner.
    CThreadStorageMainURL::ForCurrentThread(true);
    current_ = new CSysWinHTTP(this, std::move(context));
    if (!current_->Prepare(userAgent, verb, url)) {
        Retire();
        return false;
    }
    return true;
}

bool CMainURL::Open(const char* userAgent, const char* verb, const char* host, int32_t port, const char* path,
                    std::unique_ptr<CKezHtmlNode> context) {
    CSysStringA url;
    // The path must bring its own leading slash: port 443 and "/v1" end the address with
    // ":443/v1", but "v1" would run into the port.
    url.Format("https://%s:%d%s", host ? host : "", static_cast<int>(port), path ? path : "");
    return Open(userAgent, verb, url.GetText(), std::move(context));
}

bool CMainURL::AddHeader(const char* line) {
    return current_ && current_->AddHeader(line);
}

bool CMainURL::Send(int32_t tag, const char16_t* body) {
    if (!current_) return false;
    const std::size_t units = static_cast<std::size_t>(WideTextLength(body));
    std::string utf8;
    if (units) {
        // The first call only measures, the second writes into the sized buffer. A negative size
        // means the text cannot be converted, and the request is retired unsent.
        const std::ptrdiff_t bytes = Utf16ToUtf8(body, units);
        if (bytes < 0) {
            Retire();
            return false;
        }
        utf8.resize(static_cast<std::size_t>(bytes));
        Utf16ToUtf8(body, units, utf8.data());
    }
    if (!current_->Send(tag, std::move(utf8))) {
        Retire();
        return false;
    }
    return true;
}

bool CMainURL::SendUTF8(int32_t tag, const char* body, std::size_t length) {
    if (!current_) return false;
    // The explicit length lets the body contain zero bytes. A null body is sent as an empty one,
    // whatever length is given.
    if (!current_->Send(tag, std::string(body ? body : "", body ? length : 0))) {
        Retire();
        return false;
    }
    return true;
}

void CMainURL::Retire() {
    CSysWinHTTP* request = current_;
    if (!request) return;
    // The holder lets go before the request is cut. The request is handed to the thread's storage,
    // not deleted here, because Retire can be running inside that request's own OnRunnable.
    current_ = nullptr;
    request->Cut();
    // On a thread that is ending nothing can reach it any more: it goes at once.
    CThreadStorageMainURL::Retire(request);
}

void CMainURL::OnRequestSent(int32_t tag, CKezHtmlNode* context) {
    owner_->OnHtmlSent(tag, context);
}

void CMainURL::OnResponseBody(int32_t tag, const char16_t* body, CKezHtmlNode* context) {
    // Retiring first leaves the holder free, so the owner can open its next request from within
    // the callback. The context still belongs to the retired request, so the owner may use it only
    // during the call.
    Retire();
    owner_->OnHtmlBody(tag, body, context);
}

void CMainURL::OnLocationHeader(int32_t tag, const char16_t* text, CKezHtmlNode* context) {
    // There is no Retire here: a location header does not end the request, and its final item is
    // still expected.
    const CSysStringA narrow(text);
    owner_->OnHtmlLocation(tag, narrow.GetText(), context);
}

void CMainURL::OnRequestFailed(int32_t tag, int32_t status, const char16_t* text, CKezHtmlNode* context) {
    Retire();
    const CSysStringA narrow(text);
    owner_->OnHtmlFailed(tag, status, narrow.GetText(), context);
}

}  // namespace KezSystemWebRTC
