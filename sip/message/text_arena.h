// The SIP/SDP text codec's memory: one arena per message, nothing freed singly.
//
// Every record and text the codec builds while parsing or printing one message is carved
// from the arena of a `CTextMsgSIP` handle. A handle either owns a caller-supplied byte
// area (a fixed buffer, typically on the stack) or, with a null base, takes its blocks from
// the calling thread's arena, which the dispatcher resets before its next callback. Callers
// copy what they keep into owned strings before that happens.
//
// Every operation returns 0 for success and -1 for failure unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "runtime/thread_arena.h"

struct CTextTreeSIP;
class CSysStringA;
class CSysStringList;

// Codec handle. `capacity` is the size of the caller-supplied area; allocations never pass
// its end. With a null base the calling thread's arena is used and offset/capacity are
// unused; the handle finds that arena once, at its first allocation, and bumps in it
// directly from then on, so a handle with a null base serves one thread only.
struct CTextMsgSIP {
    uint8_t* base = nullptr;
    uint32_t offset = 0;
    CTextTreeSIP* tree = nullptr;
    uint32_t capacity = 0;
    CSysThreadArena* arena = nullptr;

    CTextMsgSIP() = default;
    CTextMsgSIP(void* area, uint32_t size) : base(static_cast<uint8_t*>(area)), capacity(size) {}

    // Whole messages and one header at a time (sip_headers.cpp). Setters make the tree
    // when there is none yet; getters give empty outputs and false without one.
    bool CreateTree();
    bool Parse(const char* text);
    bool Parse(const char* text, size_t length);
    bool Print(CSysStringA& out);
    bool Print(const char** text, int32_t* length);
    char* CopyText(const char* text);

    bool SetRequestUri(const char* text);
    bool GetRequestUri(CSysStringA& out);
    bool SetMethod(const char* text);
    bool GetMethod(CSysStringA& out);
    bool SetStatusCode(int code);
    bool GetStatusCode(int& code);
    bool SetReasonPhrase(const char* text);
    bool GetReasonPhrase(CSysStringA& out);
    bool SetCallId(const char* text);
    bool GetCallId(CSysStringA& out);
    bool SetCSeq(const char* text);
    bool GetCSeq(CSysStringA& value, CSysStringA& method, CSysStringA& number);
    bool SetTo(const char* text, const char* tag);
    bool GetTo(CSysStringA& text, CSysStringA& tag);
    bool SetFrom(const char* text, const char* tag);
    bool GetFrom(CSysStringA& text, CSysStringA& tag);
    bool SetContact(const char* text);
    bool GetContact(CSysStringA& out);
    bool GetContactExpires(CSysStringA& out);
    bool ClearVias();
    bool AddVia(const char* text);
    bool SetViaList(const CSysStringList& list);
    bool GetViaList(CSysStringList& list);
    bool AddRecordRoute(const char* text);
    bool AddRoute(const char* text);
    bool AddRecordRoutes(const CSysStringList& list);
    bool AddRoutes(const CSysStringList& list);
    bool GetRecordRouteList(CSysStringList& list);
    bool AddAcceptValue(const char* text);
    bool AddAcceptEncodingValue(const char* text);
    bool AddAccept(const CSysStringList& list);
    bool GetAcceptList(CSysStringList& list);
    bool AddAcceptEncoding(const CSysStringList& list);
    bool GetAcceptEncodingList(CSysStringList& list);
    bool AddAllow();
    bool SetContentType(const char* text);
    bool GetContentType(CSysStringA& out);
    bool SetBody(const char* text);
    bool SetBody(const char* bytes, size_t length);
    bool GetBody(CSysStringA& out);
    bool SetCredentials(const char* authorization, const char* proxyAuthorization);
    bool HasAuthorization();
    bool GetCredentials(CSysStringA& user, CSysStringA& realm, CSysStringA& nonce, CSysStringA& uri,
                        CSysStringA& response);
    bool SetWwwAuthenticate(const char* text);
    bool GetWwwChallenge(CSysStringA& realm, CSysStringA& nonce, CSysStringA& opaque, CSysStringA& qop);
    bool GetProxyChallenge(CSysStringA& realm, CSysStringA& nonce, CSysStringA& opaque, CSysStringA& qop);
    bool AddCustomHeader(const char* name, const char* value);
    bool AddCustomHeaders(const CSysStringList& names, const CSysStringList& values);
    bool GetOtherHeaders(CSysStringList& names, CSysStringList& values);

    bool SetUserAgent(const char* text);
    bool GetUserAgent(CSysStringA& out);
    bool SetExpires(const char* text);
    bool GetExpires(CSysStringA& out);
    bool SetMaxForwards(const char* text);
    bool SetRAck(const char* text);
    bool SetRSeq(const char* text);
    bool GetRSeq(CSysStringA& out);
    bool SetReferTo(const char* text);
    bool GetReferTo(CSysStringA& out);
    bool SetReferredBy(const char* text);
    bool GetReferredBy(CSysStringA& out);
    bool SetSubscriptionState(const char* text);
    bool GetSubscriptionState(CSysStringA& out);
    bool SetEvent(const char* text);
    bool GetEvent(CSysStringA& out);
    bool SetRequire(const char* text);
    bool GetRequire(CSysStringA& out);
    bool SetContentDisposition(const char* text);
    bool AddSupported100rel();
    bool HasSupported100rel();
    bool AddRequire100rel();
    bool HasRequire100rel();

  private:
    bool EnsureTree();
    bool AddNamed(const char* name, const char* text);
    bool GetNamed(const char* name, CSysStringA& out);
    bool HasOptionTag(const char* header, const char* tag);
};

// The area the quick single-header parsers put on their own stack.
inline constexpr uint32_t kTextAreaQuickSIP = 4096;

// Largest single request; keeps the size arithmetic far from overflow.
inline constexpr size_t kTextArenaMaxSIP = 0x7FFFFFF0u;

// A zero-filled block of n + 1 bytes (so a text of n characters always fits with its
// terminator). Blocks are aligned for any record the codec stores in them. Null on failure.
void* TextArenaAlloc(size_t n, CTextMsgSIP* h);
// The same block with its content left as it is.
void* TextArenaCarveSIP(size_t n, CTextMsgSIP* h);

// Blocks are carved inline, from the handle's own area or straight from the thread arena
// the handle found before; only the first allocation of a handle with a null base, a full
// area or a large block take the general path.
inline void* TextArenaCarveInlineSIP(size_t n, CTextMsgSIP* h) {
    constexpr uintptr_t kAlign = alignof(std::max_align_t);
    if (h && n < 4096) {
        if (h->base) {
            if (h->offset <= h->capacity) {
                const uintptr_t base = reinterpret_cast<uintptr_t>(h->base);
                const uintptr_t first = (base + h->offset + sizeof(uint32_t) + kAlign - 1) & ~(kAlign - 1);
                const size_t used = static_cast<size_t>(first - base);
                if (used <= h->capacity && n + 1 <= h->capacity - used) {
                    uint8_t* block = h->base + used;
                    h->offset = static_cast<uint32_t>(used + n + 1);
                    const auto size = static_cast<uint32_t>(n);
                    std::memcpy(block - sizeof(uint32_t), &size, sizeof size);
                    return block;
                }
            }
        } else if (h->arena) {
            // Arena pieces start on the block alignment; the length word takes the end of
            // the first slot.
            static_assert(CSysThreadArena::kAlignment == kAlign);
            auto* piece = static_cast<uint8_t*>(h->arena->Alloc(kAlign + n + 1));
            if (!piece) return nullptr;
            uint8_t* block = piece + kAlign;
            const auto size = static_cast<uint32_t>(n);
            std::memcpy(block - sizeof(uint32_t), &size, sizeof size);
            return block;
        }
    }
    return TextArenaCarveSIP(n, h);
}

template <class T>
T* TextArenaNew(CTextMsgSIP* h) {
    void* block = TextArenaCarveInlineSIP(sizeof(T), h);
    if (block) std::memset(block, 0, sizeof(T) + 1);
    return static_cast<T*>(block);
}

// A block for m bytes holding the content of the old block (as much as fits); the old block
// is abandoned. A null old block behaves as TextArenaAlloc.
void* TextArenaGrow(void* old, size_t m, CTextMsgSIP* h);

// Arena copies of a text. TextArenaCopy gives null for a null text (and on failure);
// TextArenaCopyNonEmpty fails (-1) for a null or empty text.
char* TextArenaCopy(const char* text, CTextMsgSIP* h);
char* TextArenaCopyN(const char* text, size_t n, CTextMsgSIP* h);
inline char* TextArenaCopyView(std::string_view v, CTextMsgSIP* h) {
    return TextArenaCopyN(v.data(), v.size(), h);
}
int TextArenaCopyNonEmpty(const char* text, char** out, CTextMsgSIP* h);

// Singly linked list {count, first node}. The tail pointer only makes appends O(1).
struct CTextNodeSIP {
    CTextNodeSIP* next;
    void* element;
};
struct CTextListSIP {
    int32_t count;
    CTextNodeSIP* first;
    CTextNodeSIP* last;
};

int TextListAppend(CTextListSIP* list, void* element, CTextMsgSIP* h);  // new count or -1
void* TextListGet(const CTextListSIP* list, int32_t index);
template <class T>
T* TextListAt(const CTextListSIP* list, int32_t index) {
    return static_cast<T*>(TextListGet(list, index));
}
int TextListAtEnd(const CTextListSIP* list, int32_t index);  // -1 absent, 1 at end, 0 otherwise
void TextListDiscard(CTextListSIP* list);

// Name/value pair; a null value is a parameter written without "=".
struct CTextParamSIP {
    char* name;
    char* value;
};

// Trims both texts in place and appends the pair (the texts are kept, not copied).
int AddTextParamSIP(CTextListSIP* list, char* name, char* value, CTextMsgSIP* h);
// Copies views into the arena, trims them and appends the pair.
int AddTextParamViewSIP(CTextListSIP* list, std::string_view name, const std::string_view* value,
                        CTextMsgSIP* h);
// The first pair whose name equals `name` without regard to case, or null.
CTextParamSIP* FindTextParamSIP(const CTextListSIP* list, std::string_view name);

// Blanks are space, tab, CR and LF.
inline bool IsBlankSIP(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
int TrimTextInPlace(char* text);
void CopyTextTrimmed(char* dest, const char* src, size_t count);
std::string_view TrimViewSIP(std::string_view v);

// The first double quote not preceded by an odd number of backslashes, or null.
const char* FindUnescapedQuote(const char* text);
inline char* FindUnescapedQuote(char* text) {
    return const_cast<char*>(FindUnescapedQuote(static_cast<const char*>(text)));
}
// The same within a view: its offset, or npos.
size_t FindUnescapedQuoteView(std::string_view v, size_t from = 0);

// ASCII-only case folding: protocol tokens are compared byte by byte.
inline char LowerSIP(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
bool EqualNoCaseSIP(std::string_view a, std::string_view b);
bool StartsNoCaseSIP(std::string_view text, std::string_view prefix);

// Decimal numbers read by the codecs: digits only, no sign, no overflow, within [lo, hi].
// A port is 0 to 65535 (0 stands for the default port). -1 when the text is not such a number.
int ParseDecimalSIP(std::string_view text, uint64_t lo, uint64_t hi, uint64_t* out);
int ParsePortSIP(std::string_view text);

// A growing arena text for the printers, written straight into one buffer: appends that
// fit are inline, a full buffer doubles (copying only what was written), and nothing is
// zero-filled. Every append fails once an allocation failed.
class CTextOutSIP {
  public:
    CTextOutSIP(CTextMsgSIP* h, size_t initial);
    bool Append(std::string_view s) {
        if (s.size() > cap_ - len_) return AppendGrown(s);
        if (!s.empty()) std::memcpy(buf_ + len_, s.data(), s.size());
        len_ += s.size();
        return true;
    }
    bool Append(char c) {
        if (len_ == cap_) return AppendGrown(std::string_view(&c, 1));
        buf_[len_++] = c;
        return true;
    }
    bool AppendText(const char* s) { return s ? Append(std::string_view(s)) : ok_; }
    // Room for `n` more bytes at the end, for the caller to fill; null after a failure.
    char* Extend(size_t n) {
        if (n > cap_ - len_) return ExtendGrown(n);
        char* at = buf_ + len_;
        len_ += n;
        return at;
    }
    // Drops what was written after `length`.
    void Truncate(size_t length) {
        if (length < len_) len_ = length;
    }
    bool Ok() const { return ok_; }
    size_t Length() const { return len_; }
    // What was written so far, not terminated.
    char* Data() { return buf_; }
    // The finished text (zero-terminated), or null after a failure.
    char* Take() {
        if (!ok_) return nullptr;
        buf_[len_] = '\0';
        return buf_;
    }

  private:
    bool AppendGrown(std::string_view s);
    char* ExtendGrown(size_t n);
    bool Grow(size_t extra);
    CTextMsgSIP* h_;
    char* buf_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;  // bytes of text the buffer holds; one more is kept for the terminator
    bool ok_ = true;
};

// Runs a writer of one element into a fresh arena text: the printers' form of the
// writers, for callers that want the element's text alone.
template <class T>
int PrintThroughSIP(bool (*write)(CTextOutSIP&, const T*), const T* element, char** out, CTextMsgSIP* h,
                    size_t initial) {
    if (!out) return -1;
    *out = nullptr;
    CTextOutSIP o(h, initial);
    if (!write(o, element)) return -1;
    *out = o.Take();
    return *out ? 0 : -1;
}

// Gives a plain thread (a test, a fuzzer, a tool) a thread arena for the scope's lifetime,
// so that handles with a null base work there. On a thread that already has an arena it
// does nothing. Not for dispatcher threads: they have their own.
class CTextArenaScopeSIP {
  public:
    CTextArenaScopeSIP();
    ~CTextArenaScopeSIP();
    CTextArenaScopeSIP(const CTextArenaScopeSIP&) = delete;
    CTextArenaScopeSIP& operator=(const CTextArenaScopeSIP&) = delete;
    // Drops everything allocated so far, as the dispatcher does between callbacks.
    void Reset();

  private:
    void* context_ = nullptr;
};
