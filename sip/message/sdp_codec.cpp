/*
 * Turns session descriptions in SDP form, lines of the shape "x=value", into a tree of records and
 * lists, and prints such a tree back as text. One codec template does the work for two memory
 * schemes: the global functions take blocks from a message handle, while those in KezSystemWebRTC
 * use the heap and need FreeTextSDP at the end. Parsing walks a fixed line order, with Line asking
 * Take for a value and Store copying it into the tree. Printing follows the same order through the
 * Put methods into one growing buffer. The cursor, tree pointer and buffer live in a codec object
 * made afresh by each wrapper, so nothing carries over between calls.
 */
#include "sip/message/sdp_codec.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

// Memory of the arena build: blocks from the handle, never freed singly.
struct ArenaMem {
    static constexpr size_t kOutputStart = 4000;
    CTextMsgSIP* h;
    void* Alloc(size_t n) const { return TextArenaAlloc(n, h); }
    void Free(void*) const {}
    void* Grow(void* old, size_t, size_t n) const { return TextArenaGrow(old, n, h); }
};

// Memory of the heap build: one zero-filled heap block per record, text and list node.
struct HeapMem {
    // Print asks Alloc for this size, so it must stay within kTextArenaMaxSIP, and it must not be
    // zero because Put grows the buffer by doubling.
    static constexpr size_t kOutputStart = 4096;
    // The extra byte is the terminator: a text of n characters gets n + 1 zeroed bytes, so a
    // zero-length request still gives a valid empty string. Requests above kTextArenaMaxSIP fail
    // as if memory had run out.
    void* Alloc(size_t n) const { return n > kTextArenaMaxSIP ? nullptr : std::calloc(1, n + 1); }
    void Free(void* p) const { std::free(p); }
    // Only the part past oldSize is cleared, so the text already written survives. Growing from
    // 4096 to 8192 reallocates 8193 bytes and zeroes the 4097 from offset 4096. On failure realloc
    // leaves the old block valid and the caller still owns it.
    void* Grow(void* old, size_t oldSize, size_t n) const {
        void* p = std::realloc(old, n + 1);
        if (p) std::memset(static_cast<char*>(p) + oldSize, 0, n + 1 - oldSize);
        return p;
    }
};

// Mem supplies Alloc, Free, Grow and kOutputStart. Both schemes run the same code, so failure
// paths call Free even where it does nothing.
template <class Mem>
class SdpCodec {
  public:
    explicit SdpCodec(Mem mem) : m_(mem) {}

    template <class T>
    T* New() const {
        // No constructor runs here. The code counts on the block being zero-filled, so that unset
        // pointers are null and lists start empty; record types must therefore stay valid as
        // all-zero bytes.
        return static_cast<T*>(m_.Alloc(sizeof(T)));
    }

    // Writes no terminator of its own and relies on Alloc to leave a zero byte after the text. The
    // size test keeps memcpy away from an empty view, whose data pointer may be null.
    char* Copy(sv v) const {
        auto* text = static_cast<char*>(m_.Alloc(v.size()));
        if (text && !v.empty()) std::memcpy(text, v.data(), v.size());
        return text;
    }

    // Returns the new element count, or -1 on failure. The list takes the element over only on
    // success; after -1 the caller still has to free it. The node's next pointer is not set here
    // because New gives it zeroed.
    int Append(CTextListSIP* list, void* element) const {
        if (!list) return -1;
        auto* node = New<CTextNodeSIP>();
        if (!node) return -1;
        node->element = element;
        if (list->last)
            list->last->next = node;
        else
            list->first = node;
        list->last = node;
        return ++list->count;
    }

    // ---- freeing (no-ops in the arena build) ----
    void FreeTexts(CTextListSIP& list) const {
        for (CTextNodeSIP* n = list.first; n;) {
            // The link is read before the node is released, since it lies inside the freed block.
            CTextNodeSIP* next = n->next;
            m_.Free(n->element);
            m_.Free(n);
            n = next;
        }
        // Resetting the list leaves no pointers to freed nodes, so a second pass over it finds
        // nothing.
        list = {};
    }
    template <class T, class F>
    void FreeRecords(CTextListSIP& list, F freeOne) const {
        for (CTextNodeSIP* n = list.first; n;) {
            CTextNodeSIP* next = n->next;
            // freeOne releases the record with its texts, and the loop then releases the node that
            // held it. The callbacks passed in this codec accept a null record.
            freeOne(static_cast<T*>(n->element));
            m_.Free(n);
            n = next;
        }
        list = {};
    }
    // Works on half-filled records too, which is how the readers clean up: fields not reached yet
    // are null, and freeing null does nothing.
    void FreeConn(CTextConnSDP* c) const {
        if (!c) return;
        m_.Free(c->netType), m_.Free(c->addrType), m_.Free(c->address), m_.Free(c->ttl), m_.Free(c->count);
        m_.Free(c);
    }
    void FreeBand(CTextBandSDP* b) const {
        if (!b) return;
        m_.Free(b->type), m_.Free(b->bandwidth), m_.Free(b);
    }
    void FreeTime(CTextTimeSDP* t) const {
        if (!t) return;
        m_.Free(t->start), m_.Free(t->stop);
        FreeTexts(t->repeats);
        m_.Free(t);
    }
    void FreeKey(CTextKeySDP* k) const {
        if (!k) return;
        m_.Free(k->method), m_.Free(k->key), m_.Free(k);
    }
    void FreeAttr(CTextAttrSDP* a) const {
        if (!a) return;
        m_.Free(a->name), m_.Free(a->value), m_.Free(a);
    }
    void FreeMedia(CTextMediaSDP* md) const {
        if (!md) return;
        m_.Free(md->media), m_.Free(md->port), m_.Free(md->portCount), m_.Free(md->protocol);
        FreeTexts(md->formats);
        m_.Free(md->info);
        FreeRecords<CTextConnSDP>(md->conns, [this](CTextConnSDP* c) { FreeConn(c); });
        FreeRecords<CTextBandSDP>(md->bands, [this](CTextBandSDP* b) { FreeBand(b); });
        FreeRecords<CTextAttrSDP>(md->attrs, [this](CTextAttrSDP* a) { FreeAttr(a); });
        FreeKey(md->key);
        m_.Free(md);
    }
    // Releases the tree from the leaves up, ending with the root. A new owned field in CTextSDP
    // has to be added here as well, or the heap build leaks it.
    void FreeTree(CTextSDP* t) const {
        if (!t) return;
        for (char* f : {t->v, t->oUser, t->oSessionId, t->oVersion, t->oNetType, t->oAddrType, t->oAddress,
                        t->s, t->i, t->u, t->z})
            m_.Free(f);
        FreeTexts(t->emails);
        FreeTexts(t->phones);
        FreeConn(t->conn);
        FreeRecords<CTextBandSDP>(t->bands, [this](CTextBandSDP* b) { FreeBand(b); });
        FreeRecords<CTextTimeSDP>(t->times, [this](CTextTimeSDP* x) { FreeTime(x); });
        FreeKey(t->key);
        FreeRecords<CTextAttrSDP>(t->attrs, [this](CTextAttrSDP* a) { FreeAttr(a); });
        FreeRecords<CTextMediaSDP>(t->media, [this](CTextMediaSDP* md) { FreeMedia(md); });
        m_.Free(t);
    }

    // ---- parsing ----
    int Parse(CTextSDP* tree, const char* text) {
        if (!tree || !text) return -1;
        t_ = sv(text);
        pos_ = 0;
        tree_ = tree;
        if (t_.size() < 2 || t_[0] != 'v' || t_[1] != '=') return -1;
        if (Line('v') != 1) return -1;
        int r;
        // The "s=" line is accepted before "o=" as well as after it, and may be absent. If both
        // places have one, the later value replaces the earlier.
        if ((r = Line('s')) < 0) return -1;
        if (Line('o') != 1) return -1;
        if ((r = Line('s')) < 0 || (r = Line('i')) < 0) return -1;
        // Line gives 0 when another type stands at the cursor, so these lines are optional, but
        // their order is fixed.
        if (Line('u') < 0 || Repeated('e') < 0 || Repeated('p') < 0 || Line('c') < 0 || Repeated('b') < 0)
            return -1;
        // At least one "t=" line is required. Up to this point a line that fits no step ends in
        // -1, because the cursor never moves past it and this check then fails.
        if (Line('t') != 1) return -1;
        // Reads groups of one "t=" line and its "r=" lines. Repeats must be taken before the next
        // "t=", since Store adds them to the last time record. An empty line or the end of the
        // text finishes the parse with success.
        for (;;) {
            if (AtEnd()) return 0;
            if (Repeated('r') < 0) return -1;
            if (AtEnd()) return 0;
            if ((r = Line('t')) < 0) return -1;
            if (r == 0) break;
        }
        for (char type : {'z', 'k'}) {
            if (AtEnd()) return 0;
            if (Line(type) < 0) return -1;
        }
        if (AtEnd()) return 0;
        if (Repeated('a') < 0) return -1;
        // Each "m=" opens a new section, and the lines read after it go to that section because
        // LastMedia then returns it. The inner order is fixed: with "m=", "a=", "c=" the "c=" line
        // is not taken by the 'a' step, the next Line('m') gives 0, and parsing stops there with
        // success.
        for (;;) {
            if (AtEnd()) return 0;
            if ((r = Line('m')) < 0) return -1;
            if (r == 0) return 0;  // an unexpected line ends the description
            for (char type : {'i', 'c', 'b', 'k', 'a'}) {
                if (AtEnd()) return 0;
                const bool repeated = type == 'c' || type == 'b' || type == 'a';
                if ((repeated ? Repeated(type) : Line(type)) < 0) return -1;
            }
        }
    }

    // ---- printing ----
    int Print(const CTextSDP* t, char** out) {
        *out = nullptr;
        // These are the fields of the mandatory "v=" and "o=" lines. They are checked before the
        // buffer is allocated, so this exit has nothing to free.
        if (!t || !t->v || !t->oUser || !t->oSessionId || !t->oVersion || !t->oNetType || !t->oAddrType ||
            !t->oAddress)
            return -1;
        out_ = static_cast<char*>(m_.Alloc(Mem::kOutputStart));
        cap_ = Mem::kOutputStart;
        len_ = 0;
        // If the allocation failed, the Put calls below do nothing and the single check of ok_ at
        // the end reports it.
        ok_ = out_ != nullptr;
        Put("v=", t->v);
        Put("o=");
        for (const char* f : {t->oUser, t->oSessionId, t->oVersion, t->oNetType, t->oAddrType}) {
            Put(f);
            Put(" ");
        }
        Put(t->oAddress);
        Put("\r\n");
        // The order from here on has to match the one Parse expects, or the printed text could not
        // be read back in full.
        if (t->s) Put("s=", t->s);
        if (t->i) Put("i=", t->i);
        if (t->u) Put("u=", t->u);
        for (CTextNodeSIP* n = t->emails.first; n; n = n->next) Put("e=", static_cast<char*>(n->element));
        for (CTextNodeSIP* n = t->phones.first; n; n = n->next) Put("p=", static_cast<char*>(n->element));
        // The null test is needed because PutConn treats a missing record as an error, while a
        // session without a connection line is valid.
        if (t->conn) PutConn(t->conn);
        PutList<CTextBandSDP>(t->bands, &SdpCodec::PutBand);
        PutList<CTextTimeSDP>(t->times, &SdpCodec::PutTime);
        if (t->z) Put("z=", t->z);
        if (t->key) PutKey(t->key);
        PutList<CTextAttrSDP>(t->attrs, &SdpCodec::PutAttr);
        PutList<CTextMediaSDP>(t->media, &SdpCodec::PutMedia);
        // A failed allocation or a record lacking a required field ends here. The partial text is
        // dropped and *out stays null.
        if (!ok_) {
            m_.Free(out_);
            return -1;
        }
        *out = out_;
        // The buffer now belongs to the caller in the heap build; in the arena build it stays with
        // the handle's memory.
        return 0;
    }

  private:
    // ---- line reading ----
    bool AtEnd() const { return pos_ >= t_.size() || t_[pos_] == '\r' || t_[pos_] == '\n'; }

    // 1 with the value of a line of this type at the cursor, 0 when the line there is of
    // another type (or is not a "x=" line at all), -1 when it is malformed.
    int Take(char type, sv* value) {
        // The cursor stays put on 0, so the caller can try the next type on the same line.
        if (pos_ + 1 >= t_.size() || t_[pos_] != type || t_[pos_ + 1] != '=') return 0;
        const size_t start = pos_ + 2;
        const size_t end = t_.find_first_of("\r\n", start);
        // A value must not be empty, and the last line needs its line break too: "s=" followed
        // directly by a break is malformed, and so is "t=0 0" at the very end of the text.
        if (end == npos || end == start) return -1;
        *value = t_.substr(start, end - start);
        // For "v=0\r\n" at position 0 the value starts at 2 and the break is found at 3. The
        // cursor goes to 4, then past '\n' to 5, the start of the next line.
        pos_ = end + 1;
        if (pos_ < t_.size() && t_[pos_] == '\n') ++pos_;
        return 1;
    }

    // The token up to `sep` (at least one character); the cursor moves past the separator.
    static bool Cut(sv& v, char sep, sv* token) {
        const size_t at = v.find(sep);
        // A leading separator fails, so two spaces in a row are rejected. On failure v is
        // unchanged; on success what remains may be empty, which callers must check where it
        // matters.
        if (at == npos || at == 0) return false;
        *token = v.substr(0, at);
        v.remove_prefix(at + 1);
        return true;
    }

    // Reads lines of one type until another type or a malformed line stops it. The result is
    // therefore 0 or -1, never 1, and having no such line counts as success.
    int Repeated(char type) {
        int r;
        while ((r = Line(type)) == 1) {
        }
        return r;
    }

    // Null until the first "m=" line is stored. This is what decides whether a line belongs to the
    // session or to a media section.
    CTextMediaSDP* LastMedia() const {
        return tree_->media.last ? static_cast<CTextMediaSDP*>(tree_->media.last->element) : nullptr;
    }

    // Gives 1 when a line was read and stored, 0 when another type is at the cursor, and -1 when
    // the line is malformed or could not be stored.
    int Line(char type) {
        sv v;
        const int r = Take(type, &v);
        if (r <= 0) return r;
        return Store(type, v) == 0 ? 1 : -1;
    }

    // Replaces a single text field.
    int SetText(char** field, sv v) {
        // The copy is made before the old text is released, so a failed allocation leaves the
        // field as it was.
        char* text = Copy(v);
        if (!text) return -1;
        m_.Free(*field);
        *field = text;
        return 0;
    }

    int AppendText(CTextListSIP* list, sv v) {
        char* text = Copy(v);
        if (!text) return -1;
        if (Append(list, text) < 0) {
            m_.Free(text);
            return -1;
        }
        return 0;
    }

    // Takes ownership of rec whatever the outcome: it ends up in the list or is passed to freeOne.
    // A null rec means the reader failed and is reported as -1.
    template <class T, class F>
    int AppendRecord(CTextListSIP* list, T* rec, F freeOne) {
        if (!rec) return -1;
        if (Append(list, rec) < 0) {
            freeOne(rec);
            return -1;
        }
        return 0;
    }

    // Copies the value into the tree and returns 0, or -1 on bad syntax or lack of memory. Types
    // i, c, b, k and a go to the current media section if there is one, otherwise to the session.
    int Store(char type, sv v) {
        CTextMediaSDP* md = LastMedia();
        switch (type) {
            case 'v':
                return SetText(&tree_->v, v);
            case 's':
                return SetText(&tree_->s, v);
            case 'i':
                return SetText(md ? &md->info : &tree_->i, v);
            case 'u':
                return SetText(&tree_->u, v);
            case 'z':
                return SetText(&tree_->z, v);
            case 'e':
                return AppendText(&tree_->emails, v);
            case 'p':
                return AppendText(&tree_->phones, v);
            case 'o':
                return StoreOrigin(v);
            case 'c': {
                CTextConnSDP* c = ReadConn(v);
                if (!c) return -1;
                // A media section can collect several connections, while the session has one slot
                // whose old record is released on replacement.
                if (md) return AppendRecord(&md->conns, c, [this](CTextConnSDP* x) { FreeConn(x); });
                FreeConn(tree_->conn);
                tree_->conn = c;
                return 0;
            }
            case 'b': {
                CTextBandSDP* b = ReadBand(v);
                return AppendRecord(md ? &md->bands : &tree_->bands, b,
                                    [this](CTextBandSDP* x) { FreeBand(x); });
            }
            case 't': {
                CTextTimeSDP* tm = ReadTime(v);
                return AppendRecord(&tree_->times, tm, [this](CTextTimeSDP* x) { FreeTime(x); });
            }
            case 'r': {
                // A repeat needs a time record to belong to.
                if (!tree_->times.last) return -1;
                return AppendText(&static_cast<CTextTimeSDP*>(tree_->times.last->element)->repeats, v);
            }
            case 'k': {
                CTextKeySDP* k = ReadKey(v);
                if (!k) return -1;
                CTextKeySDP** slot = md ? &md->key : &tree_->key;
                // The old key is released only after the new one has been read completely, so a
                // bad line leaves it in place.
                FreeKey(*slot);
                *slot = k;
                return 0;
            }
            case 'a': {
                CTextAttrSDP* a = ReadAttr(v);
                return AppendRecord(md ? &md->attrs : &tree_->attrs, a,
                                    [this](CTextAttrSDP* x) { FreeAttr(x); });
            }
            case 'm': {
                CTextMediaSDP* m = ReadMedia(v);
                return AppendRecord(&tree_->media, m, [this](CTextMediaSDP* x) { FreeMedia(x); });
            }
        }
        return -1;
    }

    int StoreOrigin(sv v) {
        sv parts[5];
        // Five tokens are cut off and the rest is the address: "- 12 1 IN IP4 host" gives "-",
        // "12", "1", "IN", "IP4" and leaves "host". The syntax is checked in full before any field
        // is replaced.
        for (sv& p : parts)
            if (!Cut(v, ' ', &p)) return -1;
        if (v.empty()) return -1;
        // The order must match that of parts, as the loop pairs them by index.
        char** fields[] = {&tree_->oUser, &tree_->oSessionId, &tree_->oVersion, &tree_->oNetType,
                           &tree_->oAddrType};
        for (size_t k = 0; k < 5; ++k)
            if (SetText(fields[k], parts[k]) != 0) return -1;
        return SetText(&tree_->oAddress, v);
    }

    // Each reader gives a complete record or null; what it had started is freed.
    CTextConnSDP* ReadConn(sv v) {
        auto* c = New<CTextConnSDP>();
        if (!c) return nullptr;
        sv net, addrType, address = v;
        bool ok = Cut(address, ' ', &net) && Cut(address, ' ', &addrType);
        sv ttl, count;
        bool hasTtl = false, hasCount = false;
        if (ok) {
            // Splits off up to two suffixes: "host/127/3" gives address "host", ttl "127" and
            // count "3". A single suffix goes to ttl. With no second slash, substr(0, npos) takes
            // the whole rest.
            const size_t slash = address.find('/');
            if (slash != npos) {
                sv rest = address.substr(slash + 1);
                address = address.substr(0, slash);
                const size_t second = rest.find('/');
                ttl = rest.substr(0, second);
                hasTtl = true;
                if (second != npos) {
                    count = rest.substr(second + 1);
                    hasCount = true;
                }
            }
            // A slash promises a value, so "host/" and "host/127/" are rejected. The flags are
            // needed because an empty view alone can't tell a missing suffix from an empty one.
            ok = !address.empty() && (!hasTtl || !ttl.empty()) && (!hasCount || !count.empty());
        }
        // The chain stops at the first failed copy. Later fields then stay null, and FreeConn
        // copes with that.
        ok = ok && (c->netType = Copy(net)) && (c->addrType = Copy(addrType)) &&
             (c->address = Copy(address)) && (!hasTtl || (c->ttl = Copy(ttl))) &&
             (!hasCount || (c->count = Copy(count)));
        if (!ok) {
            FreeConn(c);
            return nullptr;
        }
        return c;
    }

    CTextBandSDP* ReadBand(sv v) {
        auto* b = New<CTextBandSDP>();
        if (!b) return nullptr;
        sv type;
        // "AS:128" gives type "AS" and bandwidth "128"; both sides of the colon must have text.
        bool ok = Cut(v, ':', &type) && !v.empty() && (b->type = Copy(type)) && (b->bandwidth = Copy(v));
        if (!ok) {
            FreeBand(b);
            return nullptr;
        }
        return b;
    }

    CTextTimeSDP* ReadTime(sv v) {
        auto* tm = New<CTextTimeSDP>();
        if (!tm) return nullptr;
        sv start;
        bool ok = Cut(v, ' ', &start) && !v.empty() && (tm->start = Copy(start)) && (tm->stop = Copy(v));
        if (!ok) {
            FreeTime(tm);
            return nullptr;
        }
        return tm;
    }

    CTextKeySDP* ReadKey(sv v) {
        auto* k = New<CTextKeySDP>();
        if (!k) return nullptr;
        bool ok;
        // Without a colon the whole value is the method and key stays null, which PutKey uses to
        // leave the colon out.
        if (v.find(':') == npos) {
            ok = (k->method = Copy(v)) != nullptr;
        } else {
            sv method;
            ok = Cut(v, ':', &method) && (k->method = Copy(method)) && (k->key = Copy(v));
        }
        if (!ok) {
            FreeKey(k);
            return nullptr;
        }
        return k;
    }

    CTextAttrSDP* ReadAttr(sv v) {
        auto* a = New<CTextAttrSDP>();
        if (!a) return nullptr;
        bool ok;
        if (v.find(':') == npos) {
            ok = (a->name = Copy(v)) != nullptr;
        } else {
            sv name;
            // Only the first colon splits: "rtpmap:0 PCMU/8000" gives name "rtpmap" and value "0
            // PCMU/8000", and further colons stay in the value. A value without a colon, such as
            // "sendrecv", becomes a name with a null value.
            ok = Cut(v, ':', &name) && (a->name = Copy(name)) && (a->value = Copy(v));
        }
        if (!ok) {
            FreeAttr(a);
            return nullptr;
        }
        return a;
    }

    CTextMediaSDP* ReadMedia(sv v) {
        auto* md = New<CTextMediaSDP>();
        if (!md) return nullptr;
        sv media, port, protocol;
        // Each Cut needs a following space, so a line that ends right after the protocol is
        // rejected.
        bool ok =
            Cut(v, ' ', &media) && Cut(v, ' ', &port) && Cut(v, ' ', &protocol) && (md->media = Copy(media));
        if (ok) {
            // "49170/2" gives port "49170" and portCount "2". Without a slash portCount stays
            // null, and a slash needs text on both sides.
            const size_t slash = port.find('/');
            if (slash != npos) {
                sv count = port.substr(slash + 1);
                port = port.substr(0, slash);
                ok = !port.empty() && !count.empty() && (md->portCount = Copy(count));
            }
            ok = ok && (md->port = Copy(port)) && (md->protocol = Copy(protocol));
        }
        // Collects the formats: for "0 8" the first pass cuts off "0" and the second takes "8" as
        // the last. A trailing space leaves an empty last format, which fails the line.
        while (ok) {
            sv format;
            const bool last = v.find(' ') == npos;
            if (last) {
                format = v;
                ok = !format.empty();
            } else {
                ok = Cut(v, ' ', &format);
            }
            ok = ok && AppendText(&md->formats, format) == 0;
            // The last format is not removed from v, so without this break it would be added again
            // and again.
            if (last) break;
        }
        if (!ok) {
            FreeMedia(md);
            return nullptr;
        }
        return md;
    }

    // ---- output ----
    void Put(const char* s) {
        // After a first failure further output is skipped, which lets callers chain Put calls
        // without checking each one. Null text writes nothing.
        if (!ok_ || !s) return;
        const size_t n = std::strlen(s);
        // The text may fill the buffer exactly, in which case the terminator lands at out_[cap_].
        // Mem must therefore provide one byte beyond the size asked for, as HeapMem does.
        if (len_ + n > cap_) {
            // Doubles until the text fits: with 4096 bytes, 4090 used and 5000 to add, 9090 are
            // needed, so the size goes to 8192 and then 16384.
            size_t cap = cap_;
            while (cap < len_ + n) cap *= 2;
            char* grown = static_cast<char*>(m_.Grow(out_, cap_, cap));
            // out_ still points to the old block here, and Print releases it when it sees ok_
            // false.
            if (!grown) {
                ok_ = false;
                return;
            }
            out_ = grown;
            cap_ = cap;
        }
        std::memcpy(out_ + len_, s, n);
        len_ += n;
        out_[len_] = '\0';
    }
    void Put(const char* prefix, const char* value) {
        Put(prefix);
        Put(value);
        Put("\r\n");
    }
    // Marks the whole print as failed when a required field is missing. ok_ is not set back to
    // true before the next Print.
    void Need(bool present) {
        if (!present) ok_ = false;
    }

    // Passes each element to a Put method, which does its own null check through Need.
    template <class T>
    void PutList(const CTextListSIP& list, void (SdpCodec::*put)(const T*)) {
        for (CTextNodeSIP* n = list.first; n; n = n->next) (this->*put)(static_cast<const T*>(n->element));
    }

    void PutConn(const CTextConnSDP* c) {
        Need(c && c->netType && c->addrType && c->address);
        // Needed before c is used, as Need only records the failure and does not leave the method.
        if (!ok_) return;
        Put("c=");
        Put(c->netType);
        Put(" ");
        Put(c->addrType);
        Put(" ");
        Put(c->address);
        if (c->ttl) Put("/"), Put(c->ttl);
        if (c->count) Put("/"), Put(c->count);
        Put("\r\n");
    }
    void PutBand(const CTextBandSDP* b) {
        Need(b && b->type && b->bandwidth);
        if (!ok_) return;
        Put("b=");
        Put(b->type);
        Put(":");
        // The empty second argument makes this overload finish the line with "\r\n".
        Put(b->bandwidth, "");
    }
    void PutTime(const CTextTimeSDP* tm) {
        Need(tm && tm->start && tm->stop);
        if (!ok_) return;
        Put("t=");
        Put(tm->start);
        Put(" ");
        Put(tm->stop, "");
        // Repeats come directly after their own "t=" line, so that Parse attaches them to the
        // right record.
        for (CTextNodeSIP* n = tm->repeats.first; n; n = n->next) Put("r=", static_cast<char*>(n->element));
    }
    void PutKey(const CTextKeySDP* k) {
        Need(k && k->method);
        if (!ok_) return;
        Put("k=");
        Put(k->method);
        if (k->key) Put(":"), Put(k->key);
        Put("\r\n");
    }
    void PutAttr(const CTextAttrSDP* a) {
        Need(a && a->name);
        if (!ok_) return;
        Put("a=");
        Put(a->name);
        if (a->value) Put(":"), Put(a->value);
        Put("\r\n");
    }
    void PutMedia(const CTextMediaSDP* md) {
        Need(md && md->media && md->port && md->protocol);
        if (!ok_) return;
        Put("m=");
        Put(md->media);
        Put(" ");
        Put(md->port);
        if (md->portCount) Put("/"), Put(md->portCount);
        Put(" ");
        Put(md->protocol);
        for (CTextNodeSIP* n = md->formats.first; n; n = n->next)
            Put(" "), Put(static_cast<char*>(n->element));
        Put("\r\n");
        // The order i, c, b, k, a is the one Parse expects inside a media section.
        if (md->info) Put("i=", md->info);
        PutList<CTextConnSDP>(md->conns, &SdpCodec::PutConn);
        PutList<CTextBandSDP>(md->bands, &SdpCodec::PutBand);
        if (md->key) PutKey(md->key);
        PutList<CTextAttrSDP>(md->attrs, &SdpCodec::PutAttr);
    }

    Mem m_;
    // A view of the caller's text, used only while Parse runs. Stored values are copies, so the
    // tree does not depend on that text afterwards.
    sv t_;
    size_t pos_ = 0;
    CTextSDP* tree_ = nullptr;
    char* out_ = nullptr;
    // Usable size of out_, without the byte for the terminator.
    size_t cap_ = 0;
    size_t len_ = 0;
    bool ok_ = true;
};

// Gives an empty record through out. If the allocation fails, *out is null and the result is -1.
template <class T, class Mem>
int InitRecord(T** out, Mem mem) {
    if (!out) return -1;
    *out = SdpCodec<Mem>(mem).template New<T>();
    return *out ? 0 : -1;
}

// A negative index stands for the session in the functions that use this one, so it never names a
// media section here.
CTextMediaSDP* MediaAt(const CTextSDP* tree, int media) {
    if (!tree || media < 0) return nullptr;
    return TextListAt<CTextMediaSDP>(&tree->media, media);
}

}  // namespace

int InitTextSDP(CTextSDP** out, CTextMsgSIP* h) {
    return InitRecord(out, ArenaMem{h});
}
int InitMediaSDP(CTextMediaSDP** out, CTextMsgSIP* h) {
    return InitRecord(out, ArenaMem{h});
}
int InitTimeSDP(CTextTimeSDP** out, CTextMsgSIP* h) {
    return InitRecord(out, ArenaMem{h});
}
int InitConnSDP(CTextConnSDP** out, CTextMsgSIP* h) {
    return InitRecord(out, ArenaMem{h});
}

int ParseTextSDP(CTextSDP* tree, const char* text, CTextMsgSIP* h) {
    return SdpCodec<ArenaMem>(ArenaMem{h}).Parse(tree, text);
}

int PrintTextSDP(const CTextSDP* tree, char** out, CTextMsgSIP* h) {
    if (!out) return -1;
    return SdpCodec<ArenaMem>(ArenaMem{h}).Print(tree, out);
}

CTextAttrSDP* GetAttrSDP(const CTextSDP* tree, int media, int n) {
    if (!tree) return nullptr;
    // With a negative media index, n counts the session's own attributes.
    if (media < 0) return TextListAt<CTextAttrSDP>(&tree->attrs, n);
    CTextMediaSDP* md = MediaAt(tree, media);
    return md ? TextListAt<CTextAttrSDP>(&md->attrs, n) : nullptr;
}

namespace KezSystemWebRTC {

// The record comes from the heap and the caller must release it, in this case with FreeTextSDP.
int InitTextSDP(CTextSDP** out) {
    return InitRecord(out, HeapMem{});
}
int InitMediaSDP(CTextMediaSDP** out) {
    return InitRecord(out, HeapMem{});
}
int InitTimeSDP(CTextTimeSDP** out) {
    return InitRecord(out, HeapMem{});
}
int InitConnSDP(CTextConnSDP** out) {
    return InitRecord(out, HeapMem{});
}

int ParseTextSDP(CTextSDP* tree, const char* text) {
    return SdpCodec<HeapMem>(HeapMem{}).Parse(tree, text);
}

int PrintTextSDP(const CTextSDP* tree, char** out) {
    if (!out) return -1;
    return SdpCodec<HeapMem>(HeapMem{}).Print(tree, out);
}

int AddConnSDP(CTextSDP* tree, int media, const char* netType, const char* addrType, const char* address) {
    if (!tree) return -1;
    CTextMediaSDP* md = nullptr;
    // After this line a null md can only mean the session, because an index that finds no section
    // has already returned.
    if (media >= 0 && !(md = MediaAt(tree, media))) return -1;
    SdpCodec<HeapMem> codec{HeapMem{}};
    auto* c = codec.New<CTextConnSDP>();
    if (!c) return -1;
    // DupTextSDP takes its blocks from the same heap scheme as the codec, so FreeConn can release
    // them.
    c->netType = DupTextSDP(netType);
    c->addrType = DupTextSDP(addrType);
    c->address = DupTextSDP(address);
    // A null argument is allowed and leaves its field null, so only a null copy of a non-null text
    // counts as a failure. PutConn later refuses a connection with one of these fields missing.
    if ((netType && !c->netType) || (addrType && !c->addrType) || (address && !c->address)) {
        codec.FreeConn(c);
        return -1;
    }
    if (!md) {
        // The new record is complete by now, so an earlier failure leaves the existing connection
        // untouched.
        codec.FreeConn(tree->conn);
        tree->conn = c;
        return 0;
    }
    if (codec.Append(&md->conns, c) < 0) {
        codec.FreeConn(c);
        return -1;
    }
    return 0;
}

int AddAttrSDP(CTextSDP* tree, int media, const char* name, const char* value) {
    if (!tree) return -1;
    CTextMediaSDP* md = nullptr;
    if (media >= 0 && !(md = MediaAt(tree, media))) return -1;
    SdpCodec<HeapMem> codec{HeapMem{}};
    auto* a = codec.New<CTextAttrSDP>();
    if (!a) return -1;
    a->name = DupTextSDP(name);
    a->value = DupTextSDP(value);
    // Append comes last in the condition, so whenever the branch is taken the record is in no list
    // and can be freed here. A null value makes an attribute printed without a colon.
    if ((name && !a->name) || (value && !a->value) || codec.Append(md ? &md->attrs : &tree->attrs, a) < 0) {
        codec.FreeAttr(a);
        return -1;
    }
    return 0;
}

// Returns null for null input and also when the allocation fails or the text is longer than
// kTextArenaMaxSIP. The terminator comes from Alloc's zeroed extra byte.
char* DupTextSDP(const char* text) {
    if (!text) return nullptr;
    const size_t n = std::strlen(text);
    auto* copy = static_cast<char*>(HeapMem{}.Alloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// On success the list owns the element, and freeing the tree releases it too, so it must come from
// the heap functions here. On -1 it still belongs to the caller.
int AppendSDP(CTextListSIP* list, void* element) {
    return SdpCodec<HeapMem>(HeapMem{}).Append(list, element);
}

// Uses std::free on the tree's blocks, so it is for trees built by the functions of this
// namespace, not for those living in a message handle's memory.
void FreeTextSDP(CTextSDP* tree) {
    SdpCodec<HeapMem>(HeapMem{}).FreeTree(tree);
}
// For a media record that is not in a tree. Once added to a tree's media list, it is released by
// FreeTextSDP, and freeing it here as well would release it twice.
void FreeMediaSDP(CTextMediaSDP* media) {
    SdpCodec<HeapMem>(HeapMem{}).FreeMedia(media);
}

}  // namespace KezSystemWebRTC
