/*
 * Keeps one process-wide API endpoint and turns HTTP client events into request-level events.
 * LoadApiSettingsOpenAI parses the environment's base URL and publishes it; OpenRequest later
 * takes a copy, puts the base path before the request path and adds the bearer header. Responses
 * then come back through the OnHtml handlers, which pass them on as OnRestSent, OnRestBody or
 * OnRestFailed. Both an error object in a body and a failed HTTP status end in OnRestFailed, so a
 * derived request handles failure in one place. The shared endpoint is read and written under a
 * single mutex.
 */
#include "webrtc/openai_rest.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "webrtc/json_document.h"

namespace KezOpenHtml {

namespace {

std::mutex g_endpointLock;

// Built on first use with the default base, so a request opened before any settings are loaded
// still has a destination. Callers hold g_endpointLock while they use the returned reference.
CApiEndpointOpenAI& Endpoint() {
    static CApiEndpointOpenAI* endpoint = [] {
        auto* e = new CApiEndpointOpenAI;  // outlives every user
        e->Parse(kDefaultBaseUrlOpenAI);
        return e;
    }();
    return *endpoint;
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool IsAddressChar(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

}  // namespace

bool CApiEndpointOpenAI::Parse(const char* url) {
    if (!url) return false;
    const std::string text(url);
    if (text.size() < 9 || strncasecmp(text.c_str(), "https://", 8) != 0) return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Checked over the whole URL before splitting, so neither host nor path can carry a space,
        // line break, query, fragment or user name into a request.
        if (u <= 0x20 || u == 0x7F || c == '?' || c == '#' || c == '\\' || c == '@') return false;
    }
    const std::string rest = text.substr(8);
    const std::size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
    std::string host;
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        // A closing bracket at index 1 means "[]", an address with nothing in it.
        if (close == std::string::npos || close < 2) return false;
        // The brackets stay with the host, so the colons inside are not taken for a port
        // separator: "[::1]:8443" gives "[::1]" and 8443.
        host = authority.substr(0, close + 1);
        for (std::size_t i = 1; i < close; ++i)
            if (!IsAddressChar(authority[i])) return false;
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            portText = after.substr(1);
            if (portText.empty()) return false;
        }
    } else {
        const std::size_t colon = authority.find(':');
        // Splits at the first colon; a second one lands in the port text and fails the digit check
        // below.
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return false;
        }
        for (char c : host)
            if (!IsNameChar(c)) return false;
    }
    if (host.empty()) return false;
    int32_t port = 443;
    if (!portText.empty()) {
        // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the
        // range check.
        if (portText.size() > 5) return false;
        port = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return false;
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Members are written only after every check has passed, which keeps the old endpoint whole
    // when parsing fails.
    this->host = host.c_str();
    this->port = port;
    this->basePath = path.c_str();
    return true;
}

bool LoadApiSettingsOpenAI() {
    const char* base = std::getenv(kBaseUrlVariableOpenAI);
    const char* caFile = std::getenv(kCaFileVariableOpenAI);
    CApiEndpointOpenAI endpoint;
    // Parsed into a local first: a bad base URL returns before the shared endpoint or the trust
    // file is touched.
    if (!endpoint.Parse(base && *base ? base : kDefaultBaseUrlOpenAI)) return false;
    SetApiEndpointOpenAI(endpoint);
    KezSystemWebRTC::SetHtmlTrustFileWebRTC(caFile ? caFile : "");
    return true;
}

void SetApiEndpointOpenAI(const CApiEndpointOpenAI& endpoint) {
    std::lock_guard<std::mutex> g(g_endpointLock);
    CApiEndpointOpenAI& e = Endpoint();
    e.host = endpoint.host;
    e.port = endpoint.port;
    e.basePath = endpoint.basePath;
}

CApiEndpointOpenAI GetApiEndpointOpenAI() {
    std::lock_guard<std::mutex> g(g_endpointLock);
    const CApiEndpointOpenAI& e = Endpoint();
    CApiEndpointOpenAI copy;
    copy.host = e.host;
    copy.port = e.port;
    copy.basePath = e.basePath;
    return copy;
}

bool ReadErrorObjectOpenAI(const char16_t* body, std::size_t length, CRestFailureOpenAI& failure) {
    if (!body || length == 0) return false;
    KezJsonDocument doc;
    if (!JsonParse(doc, body, length)) return false;
    const KezJsonValue* error = JsonFindMember(doc, u"error", 5);
    if (!error || error->IsNull()) return false;
    // Clears texts left from an earlier use, so a member missing from this error object reads as
    // empty.
    failure = CRestFailureOpenAI{};
    // Only an object has the texts; any other non-null value is a failure without them.
    if (error->IsObject()) {
        JsonGetString(doc, error, "message", failure.message);
        JsonGetString(doc, error, "type", failure.type);
        JsonGetString(doc, error, "code", failure.code);
        JsonGetString(doc, error, "param", failure.param);
    }
    return true;
}

// ---- the request ----

bool CKezHtmlExLib::OpenRequest(const char* apiKey, const char* path,
                                std::unique_ptr<KezSystemWebRTC::CKezHtmlNode> context) {
    // A copy taken once, so host, port and base path belong together even if the endpoint is
    // replaced meanwhile.
    const CApiEndpointOpenAI endpoint = GetApiEndpointOpenAI();
    CSysStringA fullPath(endpoint.basePath);
    fullPath.Append(path);
    if (!m_url.Open(kUserAgentOpenAI, "POST", endpoint.host.GetText(), endpoint.port, fullPath.GetText(),
                    std::move(context))) {
        m_url.Retire();
        return false;
    }
    // Built in place so that no copy of the key is left in a formatting buffer.
    std::string header = "Authorization: Bearer ";
    header += apiKey ? apiKey : "";
    const bool added = m_url.AddHeader(header.c_str());
    std::fill(header.begin(), header.end(), '\0');
    if (!added) {
        m_url.Retire();
        return false;
    }
    return true;
}

void CKezHtmlExLib::OnHtmlSent(int32_t, KezSystemWebRTC::CKezHtmlNode* context) {
    OnRestSent(context);
}

// The body is searched for an error object before it counts as a success. A null body has length
// 0, holds no error and reaches OnRestBody as an empty text.
void CKezHtmlExLib::OnHtmlBody(int32_t, const char16_t* body, KezSystemWebRTC::CKezHtmlNode* context) {
    CRestFailureOpenAI failure;
    const std::size_t length = body ? static_cast<std::size_t>(WideTextLength(body)) : 0;
    if (ReadErrorObjectOpenAI(body, length, failure)) {
        OnRestFailed(failure, context);
        return;
    }
    OnRestBody(body ? body : u"", context);
}

void CKezHtmlExLib::OnHtmlLocation(int32_t, const char* text, KezSystemWebRTC::CKezHtmlNode*) {
    const char* slash = text ? std::strrchr(text, '/') : nullptr;
    // A location ending in "/calls/abc" gives "abc"; one without any "/" leaves the previous id in
    // place.
    if (slash) m_callId = slash + 1;
}

void CKezHtmlExLib::OnHtmlFailed(int32_t, int32_t status, const char* text,
                                 KezSystemWebRTC::CKezHtmlNode* context) {
    CRestFailureOpenAI failure;
    // Status 404 with the text "Not Found" gives "Failed Http Status [Not Found : 404]".
    failure.message.Format("Failed Http Status [%s : %d]", text ? text : "", static_cast<int>(status));
    failure.type = "Failed Http Status";
    failure.code = CSysStringA(status);
    OnRestFailed(failure, context);
}

}  // namespace KezOpenHtml
