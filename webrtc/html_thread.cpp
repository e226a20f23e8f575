/*
 * Runs HTTPS requests for other threads on one loop thread that drives a libcurl multi handle.
 * Submit and Cancel queue commands under a lock and wake that thread, where RunCommands turns them
 * into Begin or End. Curl then asks through callbacks for sockets to watch and a timer to set, and
 * hands over header lines and body bytes. Drive collects the transfers that ended: Finish posts
 * what the opener is still owed, then End detaches and frees. Results leave through the link in
 * the spec, whose lock keeps a post and a cut apart. The queue and its accepting flag are shared
 * between threads, while curl's handles and the transfer map belong to the loop thread.
 */
#include "webrtc/html_thread.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "platform/thread_loop.h"
#include "runtime/utf_text.h"

namespace KezSystemWebRTC {

namespace {

constexpr const char* kThreadName = "xKezHtmlThreadWebRTC";
constexpr int32_t kMessageWake = 1;

}  // namespace

// Well-formed text takes two passes of Utf8ToUtf16, one to count units and one to write them. A
// negative count sends the text to the slower loop below, which decodes by hand and replaces what
// is malformed.
void DecodeHtmlTextWebRTC(const char* data, std::size_t length, CSysStringW& out) {
    if (length == 0) {
        out.Empty();
        return;
    }
    const std::ptrdiff_t units = Utf8ToUtf16(data, length);
    if (units >= 0) {
        char16_t* buffer = out.GetBufferSetLength(static_cast<int>(units));
        if (buffer) Utf8ToUtf16(data, length, buffer);
        return;
    }
    std::u16string text;
    // One input byte gives at most one UTF-16 unit (four bytes give two), so this reservation is
    // enough for the whole loop.
    text.reserve(length);
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < length) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            text.push_back(c);
            ++i;
            continue;
        }
        uint32_t cp = 0;
        std::size_t need = 0;
        uint32_t min = 0;
        // The lead byte tells how many bytes follow, and min is the smallest code point that needs
        // that length. E0 80 80 decodes to 0, which is below 0x800, so it counts as overlong.
        // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence and cost one
        // replacement each.
        if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1Fu, need = 1, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0Fu, need = 2, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07u, need = 3, min = 0x10000;
        } else {
            text.push_back(0xFFFD);
            ++i;
            continue;
        }
        std::size_t k = 1;
        // k counts the bytes taken, the lead included, and stops at the first one that is no
        // continuation, so that byte is decoded afresh. For E2 82 41, k ends at 2 with need 2: one
        // U+FFFD comes out, then 'A'.
        while (k <= need && i + k < length && (p[i + k] & 0xC0) == 0x80) {
            cp = (cp << 6) | (p[i + k] & 0x3Fu);
            ++k;
        }
        // A cut sequence, an overlong form, a surrogate or a code point past U+10FFFF:
        // the bytes taken so far become one replacement character.
        if (k <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            text.push_back(0xFFFD);
            i += k;
            continue;
        }
        // Past U+FFFF a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600, whose upper ten
        // bits give D83D and lower ten DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            text.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            text.push_back(static_cast<char16_t>(cp));
        }
        i += k;
    }
    char16_t* buffer = out.GetBufferSetLength(static_cast<int>(text.size()));
    if (buffer) std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
}

namespace {

// A header line with its line end and surrounding blanks taken off.
std::string TrimLine(const char* data, std::size_t length) {
    // The end is cut before the beginning, and neither passes the other, so a line of nothing but
    // blanks and line ends becomes empty. TakeLine knows the end of the headers by that.
    std::size_t begin = 0;
    std::size_t end = length;
    while (end > begin &&
           (data[end - 1] == '\r' || data[end - 1] == '\n' || data[end - 1] == ' ' || data[end - 1] == '\t'))
        --end;
    while (begin < end && (data[begin] == ' ' || data[begin] == '\t')) ++begin;
    return std::string(data + begin, end - begin);
}

// Only the text is folded to lower case, so the prefix must be given in lower case. Folding covers
// ASCII letters alone and does not depend on the locale.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char a = text[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

// One request on the HTTPS thread.
struct CHtmlTransfer {
    // Must live as long as the transfer: curl reads the request body straight from it, and every
    // post goes through its link.
    std::unique_ptr<CHtmlTransferSpec> spec;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    CHtmlResponseHead head;
    bool ended = false;  // everything it will ever post has been posted
    std::string body;

    // The easy handle goes before the header list it refers to, and must already be out of the
    // multi handle. It is null here when Release has kept it for reuse.
    ~CHtmlTransfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }

    void PostHead() {
        Post(kHtmlItemStatus, static_cast<uint64_t>(static_cast<uint32_t>(head.status)), &head.statusText);
        if (!head.location.empty()) Post(kHtmlItemLocation, 0, &head.location);
    }

    // An item without text carries a null node. The link takes the node over even when it cannot
    // deliver it, so nothing is freed here.
    void Post(int32_t id, uint64_t value, const std::string* text) {
        CEventWinHTTP* node = nullptr;
        if (text) {
            node = new CEventWinHTTP;
            DecodeHtmlTextWebRTC(text->data(), text->size(), node->text);
        }
        spec->link->Post(id, value, node);
    }
};

// One object serves repeated starts: OnThreadStart builds the curl state anew and OnThreadStop
// brings it back to empty.
class CKezHtmlThreadWebRTC final : public CKezThreadUILib {
  public:
    // The thread must end here, while the members and overrides that it uses still exist; the base
    // destructor would run too late for that.
    ~CKezHtmlThreadWebRTC() override { StopThread(); }

    // Flag and queue change under one lock, so no command can slip in after OnThreadStop has
    // emptied the queue. True means queued, not started: a stop can still drop the request without
    // a post.
    bool Submit(std::unique_ptr<CHtmlTransferSpec> spec) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!accepting_) return false;
            commands_.push_back(Command{std::move(spec), 0});
        }
        Wake();
        return true;
    }

    // Uses the same queue as Submit, so a cancel made after its submit is also handled after it.
    void Cancel(uint64_t id) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!accepting_) return;
            commands_.push_back(Command{nullptr, id});
        }
        Wake();
    }

    // The map belongs to the HTTPS thread, so other threads read this copy of its size.
    int32_t TransferCount() const { return transferCount_.load(std::memory_order_acquire); }

    void OnThreadStart() override {
        loop_ = GetThreadLoop();
        multi_ = curl_multi_init();
        if (multi_) {
            curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CKezHtmlThreadWebRTC::SocketCallback);
            curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
            curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CKezHtmlThreadWebRTC::TimerCallback);
            curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        }
        std::lock_guard<std::mutex> g(lock_);
        // Set last, once the multi handle has its callbacks. If curl gave no multi handle, the
        // thread still runs but Submit refuses every request.
        accepting_ = multi_ != nullptr;
    }

    // Intake closes first, so the queue cannot refill during the clean-up. Queued specs are freed
    // with the local deque, outside the lock, and neither they nor running transfers post
    // anything.
    void OnThreadStop() override {
        std::deque<Command> left;
        {
            std::lock_guard<std::mutex> g(lock_);
            accepting_ = false;
            left.swap(commands_);
        }
        // The loop has ended: curl's calls back into it change nothing now.
        loop_ = nullptr;
        for (auto& [id, transfer] : transfers_) {
            // An easy handle must leave the multi handle before it is cleaned up, and the multi
            // handle itself goes last.
            curl_multi_remove_handle(multi_, transfer->easy);
            delete transfer;
        }
        transfers_.clear();
        for (CURL* e : idle_) curl_easy_cleanup(e);
        idle_.clear();
        transferCount_.store(0, std::memory_order_release);
        watched_.clear();
        timerId_ = 0;
        if (multi_) curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }

    void OnThreadMessage(int32_t id, void*, uint64_t) override {
        if (id == kMessageWake) RunCommands();
    }

  private:
    struct Command {
        std::unique_ptr<CHtmlTransferSpec> spec;  // a request to start, or
        uint64_t cancelId;                        // the request to end
    };

    void Wake() {
        // One wake-up per command; a wake-up that finds the queue empty does nothing.
        PostMessageToThread(kMessageWake, nullptr, 0);
    }

    // The swap keeps the lock short, and a command queued meanwhile brings its own wake-up.
    // Commands run in order, so a submit and its cancel in one batch add and remove the transfer
    // before Drive lets curl act on it.
    void RunCommands() {
        std::deque<Command> batch;
        {
            std::lock_guard<std::mutex> g(lock_);
            batch.swap(commands_);
        }
        for (Command& c : batch) {
            if (c.spec)
                Begin(std::move(c.spec));
            else
                End(c.cancelId);
        }
        // Started at once rather than one loop pass later, when curl's timer would fire.
        Drive(CURL_SOCKET_TIMEOUT, 0, true);
    }

    void Begin(std::unique_ptr<CHtmlTransferSpec> spec) {
        // Retired before it ever reached this thread: nothing to do.
        if (spec->link->IsCut()) return;
        auto* t = new CHtmlTransfer;
        t->spec = std::move(spec);
        if (!Configure(*t) || curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
            // A request that cannot start still owes its opener an end, here one error item with
            // no status before it. It never entered the map, so Release is called directly rather
            // than End.
            t->ended = true;
            t->Post(kHtmlItemError, 0, nullptr);
            Release(t);
            return;
        }
        transfers_.emplace(t->spec->id, t);
        transferCount_.store(static_cast<int32_t>(transfers_.size()), std::memory_order_release);
    }

    // Serves both cancels and finished transfers, and posts nothing itself. An unknown id is
    // normal: a cancel can arrive after the transfer has ended on its own.
    void End(uint64_t id) {
        auto it = transfers_.find(id);
        if (it == transfers_.end()) return;
        CHtmlTransfer* t = it->second;
        transfers_.erase(it);
        transferCount_.store(static_cast<int32_t>(transfers_.size()), std::memory_order_release);
        // Must come before Release, which resets or cleans up the handle; neither may happen while
        // the multi handle still uses it.
        curl_multi_remove_handle(multi_, t->easy);
        Release(t);
    }

    // A finished transfer's easy handle is kept, its options reset, for the next one.
    void Release(CHtmlTransfer* t) {
        // The reset also drops the handle's pointers to this transfer, its body and its header
        // list, all about to be deleted. Beyond kIdleHandles the handle is left to the destructor.
        if (t->easy && idle_.size() < kIdleHandles) {
            curl_easy_reset(t->easy);
            idle_.push_back(t->easy);
            t->easy = nullptr;
        }
        delete t;
    }

    // Fills in a handle that is new or reset, so options not set here have curl's defaults. On
    // failure the handle stays in t.easy, where Release finds it.
    bool Configure(CHtmlTransfer& t) {
        const CHtmlTransferSpec& s = *t.spec;
        if (!idle_.empty()) {
            t.easy = idle_.back();
            idle_.pop_back();
        } else {
            t.easy = curl_easy_init();
        }
        if (!t.easy) return false;
        CURL* e = t.easy;
        bool ok = true;
        // Remembers any failure, so a single refused option fails the whole request instead of
        // letting it run without that option.
        auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
        set(curl_easy_setopt(e, CURLOPT_URL, s.url.c_str()));
        set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
        set(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
        // HTTP/1.1, so that the status line has its reason phrase.
        set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
        set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
        set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
        set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
        if (!s.caFile.empty()) {
            // Only the given CA file: the system's store is not searched beside it.
            set(curl_easy_setopt(e, CURLOPT_CAINFO, s.caFile.c_str()));
            set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
        }
        // Direct, whatever the environment says about proxies.
        set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
        set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
        set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kHtmlConnectTimeoutMs));
        set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
        set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kHtmlStallSeconds));
        set(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kHtmlBodyLimit)));
        set(curl_easy_setopt(e, CURLOPT_USERAGENT, s.userAgent.c_str()));
        set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CKezHtmlThreadWebRTC::HeaderCallback));
        set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
        set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CKezHtmlThreadWebRTC::WriteCallback));
        set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
        if (s.verb == "POST") {
            set(curl_easy_setopt(e, CURLOPT_POST, 1L));
        } else if (s.verb != "GET") {
            set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s.verb.c_str()));
        }
        if (s.verb != "GET") {
            // A request that must not reach the service twice (a call set-up starts a paid
            // session) gets a connection of its own: on a kept connection that turns out to be
            // dead, libcurl sends the request again, and the server may have acted on the first.
            set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
            set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
        }
        // The explicit size lets the body hold NUL bytes. Verbs other than GET set it even when
        // empty, since a POST without fields would make curl ask its read callback for data. Curl
        // does not copy the bytes, so the spec's body must stay unchanged until the transfer ends.
        if (s.verb != "GET" || !s.body.empty()) {
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size())));
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.body.data()));
        }
        // No "Expect: 100-continue", no Accept the caller did not ask for, and no form
        // content type made up for a POST without one.
        bool hasContentType = false;
        // A failed append returns null and leaves the list as it was, so the old head is kept for
        // the destructor to free.
        auto add = [&t, &ok](const char* line) {
            curl_slist* next = curl_slist_append(t.headers, line);
            if (!next) ok = false;
            if (next) t.headers = next;
        };
        for (const std::string& h : s.headers) {
            if (StartsWithNoCase(h, "content-type:")) hasContentType = true;
            add(h.c_str());
        }
        // A name with nothing after its colon tells curl to leave out the header it would add by
        // itself.
        add("Expect:");
        add("Accept:");
        if (!hasContentType) add("Content-Type:");
        set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers));
        return ok;
    }

    // ---- curl's callbacks (this thread, inside curl_multi_socket_action) ----

    static size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
        // Curl passes one whole header line per call, without a closing NUL. Returning its length
        // means go on; another number stops the transfer.
        auto* t = static_cast<CHtmlTransfer*>(user);
        const std::size_t length = size * count;
        if (t->head.complete) return length;  // trailers
        if (!t->head.TakeLine(data, length)) return length;
        // A success posts its head together with what ends it (the body or an error), so
        // that the opener wakes once for all of it; the order stays the same.
        if (t->head.status >= 200 && t->head.status <= 299) return length;
        // A 302 with a Location header thus gives 102 with value 302, then 103, and no body or
        // error item after them.
        t->PostHead();
        // Not a success: the body is never read. Stopping here makes curl end the transfer
        // with an error, which posts nothing more.
        t->ended = true;
        return 0;
    }

    static size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<CHtmlTransfer*>(user);
        const std::size_t length = size * count;
        // Checked before the append, so the stored body cannot exceed the limit; exactly 4194304
        // bytes still pass. It counts bytes as they arrive, whatever length the server declared.
        if (t->body.size() + length > kHtmlBodyLimit) return 0;  // ends as a transport error
        t->body.append(data, length);
        return length;
    }

    // Curl calls this when its interest in a socket changes. The watched set tells a new socket,
    // which needs AddWatch, from a known one, which needs ModifyWatch.
    static int SocketCallback(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto* self = static_cast<CKezHtmlThreadWebRTC*>(user);
        if (!self->loop_) return 0;
        if (what == CURL_POLL_REMOVE) {
            if (self->watched_.erase(fd)) self->loop_->RemoveWatch(fd);
            return 0;
        }
        uint32_t interest = 0;
        if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) interest |= KezPlatform::kFdRead;
        if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) interest |= KezPlatform::kFdWrite;
        if (self->watched_.count(fd)) {
            self->loop_->ModifyWatch(fd, interest);
            return 0;
        }
        // The watch captures the socket and not a transfer, because one kept connection can serve
        // several transfers in turn.
        if (self->loop_->AddWatch(fd, interest, [self, fd](uint32_t events) { self->OnSocket(fd, events); }))
            self->watched_.insert(fd);
        else
            return -1;  // curl fails the transfer rather than wait for nothing
        return 0;
    }

    // Curl has one timer per multi handle, so each call replaces the pending one, and a negative
    // time just removes it.
    static int TimerCallback(CURLM*, long timeoutMs, void* user) {
        auto* self = static_cast<CKezHtmlThreadWebRTC*>(user);
        if (!self->loop_) return 0;
        if (self->timerId_) self->loop_->CancelTimer(self->timerId_);
        self->timerId_ = 0;
        if (timeoutMs < 0) return 0;
        // Run from the loop, never from inside curl.
        self->timerId_ = self->loop_->AddTimer(std::chrono::milliseconds(timeoutMs), [self] {
            // Cleared before Drive, because curl may set a new timer during it; clearing
            // afterwards would lose the new timer's id.
            self->timerId_ = 0;
            self->Drive(CURL_SOCKET_TIMEOUT, 0, true);
        });
        return self->timerId_ ? 0 : -1;
    }

    // Errors and hang-ups are passed on as an error bit, and curl itself finds the transfers they
    // concern.
    void OnSocket(curl_socket_t fd, uint32_t events) {
        int mask = 0;
        if (events & KezPlatform::kFdRead) mask |= CURL_CSELECT_IN;
        if (events & KezPlatform::kFdWrite) mask |= CURL_CSELECT_OUT;
        if (events & (KezPlatform::kFdError | KezPlatform::kFdHangup)) mask |= CURL_CSELECT_ERR;
        Drive(fd, mask, true);
    }

    // Lets curl act on `fd` (or on its timer) and collects the transfers that ended.
    void Drive(curl_socket_t fd, int mask, bool act) {
        if (!multi_) return;
        int running = 0;
        // The header, body, socket and timer callbacks can run inside this call. None of them
        // deletes a transfer; that waits for the loop below.
        if (act) curl_multi_socket_action(multi_, fd, mask, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CHtmlTransfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
            // Copied out now, because the message does not survive the handle's removal in End.
            const CURLcode result = msg->data.result;
            if (!t) continue;
            // Finish must come first, since End deletes the transfer.
            Finish(*t, result);
            End(t->spec->id);
        }
    }

    // A complete 200 posts 102, then 103 if there is a location, then 101. A 200 that breaks off
    // in its body posts 102 and 104, and a failure before the head is complete posts 104 alone. A
    // transfer that HeaderCallback stopped has posted everything already and is skipped.
    void Finish(CHtmlTransfer& t, CURLcode result) {
        if (t.ended) return;
        t.ended = true;
        if (t.head.complete) t.PostHead();
        if (result == CURLE_OK && t.head.complete && t.head.status >= 200 && t.head.status <= 299) {
            t.Post(kHtmlItemBody, 0, &t.body);
            std::string().swap(t.body);
        } else {
            t.Post(kHtmlItemError, 0, nullptr);
        }
    }

    // Any thread.
    std::mutex lock_;
    // Guarded by lock_, as is accepting_.
    std::deque<Command> commands_;
    bool accepting_ = false;
    std::atomic<int32_t> transferCount_{0};

    // This thread.
    KezPlatform::ThreadLoop* loop_ = nullptr;
    CURLM* multi_ = nullptr;
    // Owns its transfers: an entry leaves through End or OnThreadStop, and both see to its
    // deletion.
    std::unordered_map<uint64_t, CHtmlTransfer*> transfers_;
    std::unordered_set<curl_socket_t> watched_;
    static constexpr std::size_t kIdleHandles = 16;
    std::vector<CURL*> idle_;
    // 0 while no timer is pending.
    KezPlatform::ThreadLoop::TimerId timerId_ = 0;
};

// The process's client: the thread and how many starts it has.
struct CHtmlClientWebRTC {
    // Guards the count and is held while the thread starts or stops, so the two cannot overlap.
    // The trust file has its own lock and need not wait for them.
    std::mutex lock;
    int32_t starts = 0;
    CKezHtmlThreadWebRTC thread;
    std::mutex trustLock;
    std::string trustFile;
    std::atomic<uint64_t> nextId{0};
};

// The thread object exists from the first call on, even before any start; until then its accepting
// flag is false, so Submit refuses and Cancel does nothing.
CHtmlClientWebRTC& Client() {
    static CHtmlClientWebRTC* client = new CHtmlClientWebRTC;  // outlives every user
    return *client;
}

}  // namespace

// ---- response head ----

bool CHtmlResponseHead::TakeLine(const char* data, std::size_t length) {
    if (complete) return false;
    if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        // A status line starts each head; an interim one (1xx) is followed by the final
        // one, which starts over.
        const std::string line = TrimLine(data, length);
        // Everything is cleared so that a Location or reason phrase from an interim head cannot
        // end up in the final one.
        status = 0;
        statusText.clear();
        location.clear();
        locationSeen_ = false;
        const std::size_t sp = line.find(' ');
        if (sp != std::string::npos) {
            std::size_t i = sp + 1;
            int32_t code = 0;
            std::size_t digits = 0;
            // "HTTP/1.1 404 Not Found" gives 404 and "Not Found". With "2000" the loop stops after
            // three digits, the next character is no blank, and the status becomes 0, while the
            // reason phrase is still read.
            while (i < line.size() && digits < 3 && line[i] >= '0' && line[i] <= '9') {
                code = code * 10 + (line[i] - '0');
                ++i;
                ++digits;
            }
            const bool ends = i == line.size() || line[i] == ' ' || line[i] == '\t';
            status = digits == 3 && ends ? code : 0;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            statusText = line.substr(i);
        }
        return false;
    }
    const std::string line = TrimLine(data, length);
    if (!line.empty()) {
        // The first Location line wins, even an empty one. 9 is the length of "location:".
        if (!locationSeen_ && StartsWithNoCase(line, "location:")) {
            locationSeen_ = true;
            location = TrimLine(line.data() + 9, line.size() - 9);
        }
        return false;
    }
    // The blank line after the headers.
    if (status >= 100 && status < 200) return false;
    // Reached for status 0 too, so an unreadable status line still completes a head, which
    // HeaderCallback then treats as not a success.
    if (statusText.empty()) statusText = "UnKnown";
    complete = true;
    return true;
}

// ---- post link ----

bool CHtmlPostLink::Post(int32_t id, uint64_t value, CEventWinHTTP* node) {
    // Held through PostRunnable, so Cut cannot return while a post is under way. That is what lets
    // the opener delete its runnable right after cutting.
    std::lock_guard<std::mutex> g(lock_);
    if (target_ && target_->PostRunnable(id, nullptr, value, node)) return true;
    // Covers both a cut link and a runnable that did not take the item.
    delete node;
    return false;
}

void CHtmlPostLink::Cut() {
    std::lock_guard<std::mutex> g(lock_);
    target_ = nullptr;
}

// A false answer can be outdated at once. Begin uses it just to spare work, and Post checks the
// target again under the lock.
bool CHtmlPostLink::IsCut() {
    std::lock_guard<std::mutex> g(lock_);
    return target_ == nullptr;
}

// ---- the client ----

bool StartHtmlClientWebRTC() {
    // Runs once per process, before other curl calls, and its result is kept: after a failure,
    // later calls return false as well.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) return false;
    CHtmlClientWebRTC& c = Client();
    std::lock_guard<std::mutex> g(c.lock);
    // Only the first start launches the thread. If that fails the count stays 0, so a later call
    // tries again.
    if (c.starts == 0 && !c.thread.StartThread(kThreadName)) return false;
    ++c.starts;
    return true;
}

void StopHtmlClientWebRTC() {
    CHtmlClientWebRTC& c = Client();
    std::lock_guard<std::mutex> g(c.lock);
    // A surplus stop is ignored, so the count cannot go below zero and spoil the next start.
    if (c.starts == 0) return;
    if (--c.starts == 0) c.thread.StopThread();
}

// Goes by the count of starts and not by the flag Submit checks, so callers must still handle a
// refused Submit.
bool IsHtmlClientRunningWebRTC() {
    CHtmlClientWebRTC& c = Client();
    std::lock_guard<std::mutex> g(c.lock);
    return c.starts > 0;
}

bool SubmitHtmlTransferWebRTC(std::unique_ptr<CHtmlTransferSpec> spec) {
    return spec && Client().thread.Submit(std::move(spec));
}

void CancelHtmlTransferWebRTC(uint64_t id) {
    Client().thread.Cancel(id);
}

// fetch_add returns the old value, so the first id is 0 + 1 = 1. Relaxed order is enough, as the
// ids need only be distinct.
uint64_t NewHtmlTransferIdWebRTC() {
    return Client().nextId.fetch_add(1, std::memory_order_relaxed) + 1;
}

void SetHtmlTrustFileWebRTC(const char* path) {
    CHtmlClientWebRTC& c = Client();
    std::lock_guard<std::mutex> g(c.trustLock);
    c.trustFile = path ? path : "";
}

CSysStringA GetHtmlTrustFileWebRTC() {
    CHtmlClientWebRTC& c = Client();
    std::lock_guard<std::mutex> g(c.trustLock);
    // The result is built under the lock, so a change from another thread cannot alter the path
    // while it is read.
    return CSysStringA(c.trustFile.c_str());
}

int32_t GetHtmlTransferCountWebRTC() {
    return Client().thread.TransferCount();
}

}  // namespace KezSystemWebRTC
