#pragma once
// The asynchronous HTTPS client of the AI side, as its users see it on the thread that
// opens their requests (the engine thread). An owner (CKezHtmlLib) has one CMainURL, which
// holds at most one current request (CSysWinHTTP): Open, AddHeader and Send prepare it and
// hand it to the HTTPS thread; the request's results come back as items posted to it and
// become four events of the owner, all on the opening thread: sent, Location header, body
// (2xx only) and failure. After its body or its failure a request is retired: its owner
// link is cut, anything still queued for it is dropped, and it is freed by a later
// two-pass sweep of the thread's retired list, never inside its own event.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/dispatcher_thread.h"
#include "runtime/kez_string.h"
#include "runtime/runnable.h"
#include "webrtc/html_thread.h"
#include "webrtc/retired_sweep.h"

namespace KezSystemWebRTC {

// The caller's object that travels with a request and comes back with each of its
// events; owned and deleted by the request.
class CKezHtmlNode {
  public:
    virtual ~CKezHtmlNode() = default;
};

// What a request reports to its CMainURL (texts as they came, in UTF-16).
class ISysWinHTTP {
  public:
    virtual ~ISysWinHTTP() = default;
    virtual void OnRequestSent(int32_t tag, CKezHtmlNode* context) = 0;
    virtual void OnResponseBody(int32_t tag, const char16_t* body, CKezHtmlNode* context) = 0;
    virtual void OnLocationHeader(int32_t tag, const char16_t* text, CKezHtmlNode* context) = 0;
    virtual void OnRequestFailed(int32_t tag, int32_t status, const char16_t* text,
                                 CKezHtmlNode* context) = 0;
};

class CKezHtmlLib;
class CMainURL;

// One request, bound to the thread that opened it.
class CSysWinHTTP final : public CKezRunnableUILib {
  public:
    CSysWinHTTP(CMainURL* owner, std::unique_ptr<CKezHtmlNode> context);
    // Ends the transfer if it still runs (without waiting for the HTTPS thread) and frees
    // the context.
    ~CSysWinHTTP() override;

    void OnRunnable(int32_t id, void* pointer, uint64_t value, CKezRunnableNodeUI* node) override;

    // ---- the CMainURL's side ----
    bool Prepare(const char* userAgent, const char* verb, const char* url);
    bool AddHeader(const char* line);
    bool Send(int32_t tag, std::string&& utf8Body);
    // Cuts the owner link and the HTTPS thread's way back, drops what is queued, and ends
    // the transfer.
    void Cut();

    static constexpr uint32_t kSweepMs = 60000;
    bool HasSweepMark() const { return sweepMark_; }
    void SetSweepMark() { sweepMark_ = true; }

    // Request objects alive in the process (tests).
    static int32_t GetLiveCount();

  private:
    void CloseTransfer();

    CMainURL* owner_;
    std::unique_ptr<CKezHtmlNode> context_;
    std::shared_ptr<CHtmlPostLink> link_;
    std::unique_ptr<CHtmlTransferSpec> spec_;  // until sent
    uint64_t transferId_ = 0;
    bool transferLive_ = false;  // sent and not yet known to have ended
    int32_t tag_ = 0;
    bool sweepMark_ = false;
};

// The request holder of one owner.
class CMainURL final : public ISysWinHTTP {
  public:
    // The first CMainURL built on a dispatcher thread gives that thread its retired list
    // and starts the list's sweep.
    explicit CMainURL(CKezHtmlLib* owner);
    // Retires the current request.
    ~CMainURL() override;
    CMainURL(const CMainURL&) = delete;
    CMainURL& operator=(const CMainURL&) = delete;

    // Retires the current request, then prepares a new one for `url` (an https URL). False
    // on a thread that is no dispatcher thread of the AI side, while the HTTPS client does
    // not run, or for a URL with blanks or control characters; `context` is then deleted.
    bool Open(const char* userAgent, const char* verb, const char* url,
              std::unique_ptr<CKezHtmlNode> context);
    // The Part's form: host, port and path make the URL.
    bool Open(const char* userAgent, const char* verb, const char* host, int32_t port, const char* path,
              std::unique_ptr<CKezHtmlNode> context);
    // One "Name: value" line, added or replacing one of that name. False without a current
    // request or for a line with a line break or NUL (it could add headers of its own).
    bool AddHeader(const char* line);
    // Sends the current request with `body` (UTF-16, sent as UTF-8; empty sends no data).
    // False without a current request, for a body that is not valid UTF-16 or when the
    // HTTPS thread does not take it; the request is then retired and no event comes.
    bool Send(int32_t tag, const char16_t* body);
    // The same with a body already in UTF-8.
    bool SendUTF8(int32_t tag, const char* body, std::size_t length);
    // Forgets the current request and retires it (see above).
    void Retire();

    bool HasRequest() const { return current_ != nullptr; }

    // ---- events of the current request ----
    void OnRequestSent(int32_t tag, CKezHtmlNode* context) override;
    void OnResponseBody(int32_t tag, const char16_t* body, CKezHtmlNode* context) override;
    void OnLocationHeader(int32_t tag, const char16_t* text, CKezHtmlNode* context) override;
    void OnRequestFailed(int32_t tag, int32_t status, const char16_t* text, CKezHtmlNode* context) override;

  private:
    CKezHtmlLib* owner_;
    CSysWinHTTP* current_ = nullptr;
};

// Base of every request owner. The tag is the integer given to Send; the context the
// object given to Open. Narrow texts are UTF-8.
class CKezHtmlLib {
  public:
    CKezHtmlLib() : m_url(this) {}
    virtual ~CKezHtmlLib() = default;
    CKezHtmlLib(const CKezHtmlLib&) = delete;
    CKezHtmlLib& operator=(const CKezHtmlLib&) = delete;

    virtual void OnHtmlSent(int32_t tag, CKezHtmlNode* context) = 0;
    // Only for a status from 200 to 299; the request is already retired.
    virtual void OnHtmlBody(int32_t tag, const char16_t* body, CKezHtmlNode* context) = 0;
    virtual void OnHtmlLocation(int32_t tag, const char* text, CKezHtmlNode* context) = 0;
    // A status outside 200 to 299 with its reason phrase, or -1 for a transport error;
    // the request is already retired.
    virtual void OnHtmlFailed(int32_t tag, int32_t status, const char* text, CKezHtmlNode* context) = 0;

  protected:
    CMainURL m_url;
};

// The text of every transport failure.
inline constexpr const char* kHtmlTransportErrorText =
    "Request error: the connection to the web server was unexpectedly closed";

// The retired requests of one dispatcher thread, swept every 60 s.
using CThreadStorageMainURL = CRetiredSweepWebRTC<CSysWinHTTP>;

}  // namespace KezSystemWebRTC
