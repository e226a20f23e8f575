/*
 * Bump-allocates the codec's blocks and builds its lists, parameters, text helpers and output
 * buffers on top of them. Requests end in CarveBlock or its inline twin in the header, which must
 * keep the same block layout because TextArenaGrow reads the length word of either. The handle
 * carries the shared state: an offset into its own area, or the thread arena found at first use.
 * Failures come back as null or -1, and blocks already carved stay where they are until the whole
 * area or arena is dropped.
 */
#include "sip/message/text_arena.h"

#include <cstring>

#include "runtime/thread_arena.h"
#include "runtime/thread_context.h"

namespace {

// Records hold pointers and 64-bit fields, so every block's data is aligned; the length
// word sits in the four bytes right before the data.
constexpr uintptr_t kAlign = alignof(std::max_align_t);
constexpr size_t kHeader = sizeof(uint32_t);

// A block of n + 1 bytes whose content is left as it is; the length word is written.
uint8_t* CarveBlock(size_t n, CTextMsgSIP* h) {
    // The size limit also guarantees that n + 1 cannot wrap and that n fits the 32-bit length
    // word.
    if (!h || n > kTextArenaMaxSIP) return nullptr;
    const size_t data = n + 1;
    uint8_t* block;
    if (h->base) {
        // Offsets, not pointers, until the block is known to fit inside the area.
        if (h->offset > h->capacity) return nullptr;
        const uintptr_t base = reinterpret_cast<uintptr_t>(h->base);
        // Room for the length word is added before rounding up, so the word cannot overlap the
        // previous block. With 16-byte alignment, an aligned base and offset 22, 22 + 4 + 15 = 41
        // rounds down to 32: data starts at 32 and the word sits at 28 to 31.
        const uintptr_t first = (base + h->offset + kHeader + kAlign - 1) & ~(kAlign - 1);
        const size_t used = static_cast<size_t>(first - base);
        // The subtraction comes after the used check because it would wrap if used exceeded the
        // capacity. A refused request leaves the offset alone, so a smaller one can still succeed.
        if (used > h->capacity || data > h->capacity - used) return nullptr;
        block = h->base + used;
        h->offset = static_cast<uint32_t>(used + data);
    } else {
        if (!h->arena) {
            auto* ctx = GetThreadContext<KezRuntime::CopyGlobal>();
            if (!ctx) return nullptr;
            // Cached in the handle, so later small requests take the inline path without a thread
            // lookup.
            h->arena = &ctx->arena;
        }
        // The length word takes the end of the first aligned slot.
        auto* piece = static_cast<uint8_t*>(h->arena->Alloc(kAlign + data));
        if (!piece) return nullptr;
        block = piece + kAlign;
    }
    // The word records the data size only, so a growth never copies beyond the old block.
    const auto size = static_cast<uint32_t>(n);
    std::memcpy(block - kHeader, &size, sizeof size);
    return block;
}

}  // namespace

void* TextArenaCarveSIP(size_t n, CTextMsgSIP* h) {
    return CarveBlock(n, h);
}

void* TextArenaAlloc(size_t n, CTextMsgSIP* h) {
    uint8_t* block = CarveBlock(n, h);
    if (block) std::memset(block, 0, n + 1);
    return block;
}

void* TextArenaGrow(void* old, size_t m, CTextMsgSIP* h) {
    void* grown = TextArenaAlloc(m, h);
    if (!grown || !old) return grown;
    uint32_t oldSize;
    // The old block must come from one of the carve functions, since its size is read from the
    // word before it. Growing a 3-byte block to 10 copies 3 bytes and leaves the rest zero; when
    // shrinking, the extra last byte stays zero as terminator.
    std::memcpy(&oldSize, static_cast<uint8_t*>(old) - kHeader, sizeof oldSize);
    std::memcpy(grown, old, oldSize < m ? oldSize : m);
    return grown;
}

char* TextArenaCopyN(const char* text, size_t n, CTextMsgSIP* h) {
    if (!text) return nullptr;
    // Every byte is written: the copy, then its terminator.
    auto* copy = static_cast<char*>(TextArenaCarveInlineSIP(n, h));
    if (!copy) return nullptr;
    if (n) std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

char* TextArenaCopy(const char* text, CTextMsgSIP* h) {
    return text ? TextArenaCopyN(text, std::strlen(text), h) : nullptr;
}

int TextArenaCopyNonEmpty(const char* text, char** out, CTextMsgSIP* h) {
    // On this path *out is left untouched, whereas a failed copy sets it to null.
    if (!text || !*text) return -1;
    *out = TextArenaCopy(text, h);
    return *out ? 0 : -1;
}

int TextListAppend(CTextListSIP* list, void* element, CTextMsgSIP* h) {
    if (!list) return -1;
    auto* node = TextArenaNew<CTextNodeSIP>(h);
    if (!node) return -1;
    // The element pointer is stored as is, so what it points to must live as long as the list. The
    // node's next is already null from the zero fill.
    node->element = element;
    if (list->last)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
    return ++list->count;
}

void* TextListGet(const CTextListSIP* list, int32_t index) {
    if (!list || index < 0 || index >= list->count) return nullptr;
    CTextNodeSIP* node = list->first;
    for (int32_t i = 0; node && i < index; ++i) node = node->next;
    return node ? node->element : nullptr;
}

int TextListAtEnd(const CTextListSIP* list, int32_t index) {
    if (!list) return -1;
    // A negative index counts as not at the end, although TextListGet gives null for it.
    return index >= list->count ? 1 : 0;
}

void TextListDiscard(CTextListSIP* list) {
    if (!list) return;
    while (list->first) {
        list->first = list->first->next;
        --list->count;
    }
    list->count = 0;
    list->last = nullptr;
}

namespace {

// A pair and the list node that holds it, carved as one block: parameters are the most
// numerous records of a message.
struct ParamNode {
    CTextNodeSIP node;
    CTextParamSIP pair;
};

int AppendPair(CTextListSIP* list, char* name, char* value, CTextMsgSIP* h) {
    auto* block = TextArenaNew<ParamNode>(h);
    if (!block) return -1;
    block->pair.name = name;
    block->pair.value = value;
    // The element points into the same block, so list readers see an ordinary node and need not
    // know how it was carved.
    block->node.element = &block->pair;
    if (list->last)
        list->last->next = &block->node;
    else
        list->first = &block->node;
    list->last = &block->node;
    ++list->count;
    return 0;
}

}  // namespace

int AddTextParamSIP(CTextListSIP* list, char* name, char* value, CTextMsgSIP* h) {
    if (!list) return -1;
    // A null name or value passes through: the trim's -1 is ignored and the pair stores the null.
    TrimTextInPlace(name);
    TrimTextInPlace(value);
    return AppendPair(list, name, value, h);
}

int AddTextParamViewSIP(CTextListSIP* list, std::string_view name, const std::string_view* value,
                        CTextMsgSIP* h) {
    if (!list) return -1;
    // Trimmed as views, so the copies need no second pass.
    char* n = TextArenaCopyView(TrimViewSIP(name), h);
    char* v = value ? TextArenaCopyView(TrimViewSIP(*value), h) : nullptr;
    // Checked before anything is linked, so a failed copy leaves the list unchanged. A value of
    // blanks alone becomes an empty text, which stays distinct from a null value.
    if (!n || (value && !v)) return -1;
    return AppendPair(list, n, v, h);
}

CTextParamSIP* FindTextParamSIP(const CTextListSIP* list, std::string_view name) {
    if (!list) return nullptr;
    for (CTextNodeSIP* n = list->first; n; n = n->next) {
        auto* p = static_cast<CTextParamSIP*>(n->element);
        if (p && p->name && EqualNoCaseSIP(p->name, name)) return p;
    }
    return nullptr;
}

int TrimTextInPlace(char* text) {
    if (!text) return -1;
    size_t len = std::strlen(text);
    size_t start = 0;
    while (start < len && IsBlankSIP(text[start])) ++start;
    while (len > start && IsBlankSIP(text[len - 1])) --len;
    // The ranges can overlap, hence memmove. For "  ab " len drops to 4 and start is 2, so two
    // bytes move to the front and the terminator lands at index 2.
    if (start) std::memmove(text, text + start, len - start);
    text[len - start] = '\0';
    return 0;
}

// Writes exactly count bytes to dest, padding with zeros what trimming removed. When nothing is
// trimmed there is no terminator.
void CopyTextTrimmed(char* dest, const char* src, size_t count) {
    std::string_view v = TrimViewSIP(std::string_view(src, count));
    std::memmove(dest, v.data(), v.size());
    std::memset(dest + v.size(), 0, count - v.size());
}

std::string_view TrimViewSIP(std::string_view v) {
    while (!v.empty() && IsBlankSIP(v.front())) v.remove_prefix(1);
    while (!v.empty() && IsBlankSIP(v.back())) v.remove_suffix(1);
    return v;
}

const char* FindUnescapedQuote(const char* text) {
    if (!text) return nullptr;
    size_t pos = FindUnescapedQuoteView(text);
    return pos == std::string_view::npos ? nullptr : text + pos;
}

size_t FindUnescapedQuoteView(std::string_view v, size_t from) {
    // Counts the run of backslashes directly before the current character, starting at from;
    // earlier ones are not seen. A quote after one backslash is skipped, after two it is found.
    size_t backslashes = 0;
    for (size_t i = from; i < v.size(); ++i) {
        if (v[i] == '"' && backslashes % 2 == 0) return i;
        backslashes = v[i] == '\\' ? backslashes + 1 : 0;
    }
    return std::string_view::npos;
}

bool EqualNoCaseSIP(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerSIP(a[i]) != LowerSIP(b[i])) return false;
    return true;
}

bool StartsNoCaseSIP(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualNoCaseSIP(text.substr(0, prefix.size()), prefix);
}

int ParseDecimalSIP(std::string_view text, uint64_t lo, uint64_t hi, uint64_t* out) {
    if (text.empty()) return -1;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        const auto d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit 5
        // gives exactly UINT64_MAX and passes, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return -1;
        v = v * 10 + d;
    }
    if (v < lo || v > hi) return -1;
    if (out) *out = v;
    return 0;
}

int ParsePortSIP(std::string_view text) {
    uint64_t v;
    // Port 0 is accepted as written: readers of a received URI or Via take it as "no port".
    return ParseDecimalSIP(text, 0, 65535, &v) == 0 ? static_cast<int>(v) : -1;
}

CTextOutSIP::CTextOutSIP(CTextMsgSIP* h, size_t initial) : h_(h) {
    buf_ = static_cast<char*>(TextArenaCarveInlineSIP(initial, h));
    ok_ = buf_ != nullptr;
    // The block holds one byte more than cap_, which is what lets Take write its terminator
    // without growing.
    cap_ = ok_ ? initial : 0;
}

bool CTextOutSIP::Grow(size_t extra) {
    if (!ok_) return false;
    if (extra > kTextArenaMaxSIP - len_) {
        ok_ = false;
        // With both at zero, a later non-empty append no longer fits, so it comes back to Grow and
        // stops at the ok_ test.
        cap_ = len_ = 0;
        return false;
    }
    // Doubles until the request fits: capacity 64 with 60 bytes written and 100 more needed goes
    // to 128, then 256. The limit test above ensures the loop ends even once clamped to the
    // maximum.
    size_t cap = cap_ ? cap_ : 64;
    while (cap < len_ + extra) cap = cap > kTextArenaMaxSIP / 2 ? kTextArenaMaxSIP : cap * 2;
    auto* grown = static_cast<char*>(TextArenaCarveInlineSIP(cap, h_));
    if (!grown) {
        ok_ = false;
        cap_ = len_ = 0;
        return false;
    }
    if (len_) std::memcpy(grown, buf_, len_);
    buf_ = grown;
    cap_ = cap;
    return true;
}

bool CTextOutSIP::AppendGrown(std::string_view s) {
    if (!Grow(s.size())) return false;
    // Grow has made room, so this call takes the inline path and cannot recurse again. The old
    // buffer is abandoned rather than freed, so s may even view text written earlier.
    return Append(s);
}

char* CTextOutSIP::ExtendGrown(size_t n) {
    if (!Grow(n)) return nullptr;
    return Extend(n);
}

CTextArenaScopeSIP::CTextArenaScopeSIP() {
    // context_ stays null when the thread already has a context, which turns both the destructor
    // and Reset into no-ops.
    if (!GetThreadContext<KezRuntime::CopyGlobal>())
        context_ = CreateThreadContext<KezRuntime::CopyGlobal>("xKezTextArenaScope");
}

CTextArenaScopeSIP::~CTextArenaScopeSIP() {
    // Frees the context only while it is still the calling thread's current one. Handles that
    // cached its arena must not be used afterwards.
    if (context_ && GetThreadContext<KezRuntime::CopyGlobal>() == context_)
        FreeThreadContext<KezRuntime::CopyGlobal>();
}

void CTextArenaScopeSIP::Reset() {
    if (context_) KezRuntime::ResetThreadArena<KezRuntime::CopyGlobal>();
}
