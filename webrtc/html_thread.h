#pragma once
// The HTTPS thread of the AI side ("xKezHtmlThreadWebRTC"): one libcurl multi handle whose
// sockets and timer are watched by the thread's own loop. A request is prepared on the
// thread that opened it and handed over whole; from then on its easy handle lives and dies
// on this thread, and what the response brings back is posted to the opener's runnable as
// numbered items:
//
//   102 status line (value: status code; text: reason phrase, "UnKnown" when there is none)
//   103 Location header (text: its value; only when not empty)
//   101 response body complete (text: the body decoded from UTF-8; only for 2xx)
//   104 transport error (no text)
//
// A status outside 200 to 299 ends the transfer after its headers: the body is not read.
// A 2xx head is posted together with the body (or the error) that ends it, so the opener
// wakes once per response.
// Nothing here waits for anything but the loop, so no request can hold up another.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/dispatcher_thread.h"
#include "runtime/kez_string.h"
#include "runtime/runnable.h"

namespace KezSystemWebRTC {

// Item ids posted to a request's runnable.
enum : int32_t {
    kHtmlItemBody = 101,
    kHtmlItemStatus = 102,
    kHtmlItemLocation = 103,
    kHtmlItemError = 104,
    kHtmlItemSent = 105,
};

// Limits every request runs with.
inline constexpr long kHtmlConnectTimeoutMs = 60000;
// A request that moves no byte for this long ends as a transport error.
inline constexpr long kHtmlStallSeconds = 30;
// The largest response body taken; a larger one ends as a transport error. Far above any
// SDP answer or page of search results, it keeps a broken or hostile server from filling
// memory.
inline constexpr std::size_t kHtmlBodyLimit = std::size_t{4} << 20;

// One UTF-16 text carried by a posted item.
class CEventWinHTTP : public CKezRunnableNodeUI {
  public:
    CSysStringW text;
};

// The way back from the HTTPS thread to a request's runnable. The opener cuts it when the
// request is retired or deleted; from then on nothing more is posted, and the runnable may
// go at once, without waiting for the HTTPS thread.
class CHtmlPostLink {
  public:
    explicit CHtmlPostLink(CKezRunnableUILib* target) : target_(target) {}
    // Posts the item (the node becomes the runnable's); false (node deleted) when cut.
    bool Post(int32_t id, uint64_t value, CEventWinHTTP* node);
    void Cut();
    bool IsCut();

  private:
    std::mutex lock_;
    CKezRunnableUILib* target_;
};

// The head of a response, read line by line as it arrives.
struct CHtmlResponseHead {
    int32_t status = 0;      // 0 when the status line has no three-digit code
    std::string statusText;  // the reason phrase; "UnKnown" when there is none
    std::string location;    // the first Location header, trimmed
    bool complete = false;

    // Takes one line (its line end included). True when it completes the final head: the
    // blank line after a status other than 1xx; an interim head starts over.
    bool TakeLine(const char* data, std::size_t length);

  private:
    bool locationSeen_ = false;
};

// Response text (a body, a reason phrase, a header) decoded from UTF-8, each malformed
// sequence replaced by U+FFFD as Windows' own decoder does, so that a stray byte costs one
// character rather than the whole text.
void DecodeHtmlTextWebRTC(const char* data, std::size_t length, CSysStringW& out);

// Everything the HTTPS thread needs to run one request.
struct CHtmlTransferSpec {
    uint64_t id = 0;
    std::shared_ptr<CHtmlPostLink> link;
    std::string url;
    std::string userAgent;
    std::string verb;
    std::string caFile;  // empty: the system's trust store
    std::vector<std::string> headers;
    std::string body;  // UTF-8
};

// ---- the process's HTTPS client ----

// Starts the HTTPS thread (counted: each successful start needs its stop). False when the
// thread cannot start.
bool StartHtmlClientWebRTC();
// Undoes one start; the last one stops the thread, abandoning requests still running
// (their owners get nothing more).
void StopHtmlClientWebRTC();
bool IsHtmlClientRunningWebRTC();

// Hands a request to the HTTPS thread. False, and the request is dropped, when the thread does not run.
bool SubmitHtmlTransferWebRTC(std::unique_ptr<CHtmlTransferSpec> spec);
// Ends the request of that id if it still runs; nothing is posted for it any more.
void CancelHtmlTransferWebRTC(uint64_t id);
// A fresh request id (never 0).
uint64_t NewHtmlTransferIdWebRTC();

// The CA file requests opened from now on verify the server against (empty: the system's
// trust store). Peer and host-name checks are always on.
void SetHtmlTrustFileWebRTC(const char* path);
CSysStringA GetHtmlTrustFileWebRTC();

// Transfers the HTTPS thread holds now (tests).
int32_t GetHtmlTransferCountWebRTC();

}  // namespace KezSystemWebRTC
