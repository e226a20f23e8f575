#pragma once
// REST requests to the OpenAI API (call set-up, hang-up, vector-store search): where they
// go, how they are opened, and how a response becomes a success body or one failure with
// the service's four texts (message, type, code, param).
//
// Where the requests go is read when the engine initialises: OPENAI_BASE_URL (the
// variable the service's own client libraries read; default https://api.openai.com/v1),
// which every request path follows ("/realtime/calls" goes to <base>/realtime/calls), and
// KEZ_OPENAI_CA_FILE, a CA file to verify the service against in place of the system's
// trust store. Only https is accepted; certificate and host-name checks are always on.

#include <cstdint>
#include <memory>

#include "runtime/kez_string.h"
#include "webrtc/html_client.h"

namespace KezOpenHtml {

inline constexpr const char* kUserAgentOpenAI = "OpenAI SDP Sender/2.0";
inline constexpr const char* kDefaultBaseUrlOpenAI = "https://api.openai.com/v1";
inline constexpr const char* kBaseUrlVariableOpenAI = "OPENAI_BASE_URL";
inline constexpr const char* kCaFileVariableOpenAI = "KEZ_OPENAI_CA_FILE";

// The base every request path is appended to.
struct CApiEndpointOpenAI {
    CSysStringA host;  // an IPv6 address keeps its brackets
    int32_t port = 443;
    CSysStringA basePath;  // no trailing "/"; may be empty

    // An https URL with a host, an optional port (1 to 65535) and an optional path; no
    // user name, query or fragment, no blank or control character. False (nothing
    // changed) for anything else.
    bool Parse(const char* url);
};

// Reads both settings from the environment (an unset or empty base means the default)
// and makes them the ones requests are opened with. False, nothing changed, when the base
// is not a usable https URL.
bool LoadApiSettingsOpenAI();
void SetApiEndpointOpenAI(const CApiEndpointOpenAI& endpoint);
CApiEndpointOpenAI GetApiEndpointOpenAI();

// The service's four failure texts.
struct CRestFailureOpenAI {
    CSysStringA message;
    CSysStringA type;
    CSysStringA code;
    CSysStringA param;
};

// True when `body` (UTF-16, `length` units) is JSON with a member "error" whose value is
// not null; `failure` then has that object's "message", "type", "code" and "param"
// strings, each empty when absent or not a string.
bool ReadErrorObjectOpenAI(const char16_t* body, std::size_t length, CRestFailureOpenAI& failure);

// An OpenAI REST request: its owner events, and the call id of a Location header.
class CKezHtmlExLib : public KezSystemWebRTC::CKezHtmlLib {
  public:
    // Opens a POST of `path` (below the base) with the user agent and the bearer
    // authorisation of `apiKey`. False (the request retired) when either step fails.
    bool OpenRequest(const char* apiKey, const char* path,
                     std::unique_ptr<KezSystemWebRTC::CKezHtmlNode> context = nullptr);

    // The text after the last "/" of the latest Location header.
    const CSysStringA& CallId() const { return m_callId; }

    // ---- the client's events ----
    void OnHtmlSent(int32_t tag, KezSystemWebRTC::CKezHtmlNode* context) override;
    // A body holding an error object is a failure; any other is a success.
    void OnHtmlBody(int32_t tag, const char16_t* body, KezSystemWebRTC::CKezHtmlNode* context) override;
    void OnHtmlLocation(int32_t tag, const char* text, KezSystemWebRTC::CKezHtmlNode* context) override;
    // "Failed Http Status [<reason> : <status>]", type "Failed Http Status", the status as
    // the code and an empty param.
    void OnHtmlFailed(int32_t tag, int32_t status, const char* text,
                      KezSystemWebRTC::CKezHtmlNode* context) override;

  protected:
    // ---- for the kinds of request ----
    virtual void OnRestSent(KezSystemWebRTC::CKezHtmlNode* /*context*/) {}
    virtual void OnRestBody(const char16_t* /*body*/, KezSystemWebRTC::CKezHtmlNode* /*context*/) {}
    virtual void OnRestFailed(const CRestFailureOpenAI& /*failure*/,
                              KezSystemWebRTC::CKezHtmlNode* /*context*/) {}

    CSysStringA m_callId;
};

}  // namespace KezOpenHtml
