/*
 * Moves SIP texts between the sockets and the server thread by way of two worker threads. A
 * received text gets a credit in ReserveReceived, is posted to the receive thread, parsed there,
 * and comes back through ReturnToServer to OnRunnable, which passes the message on. An outgoing
 * message is completed in PostBuildMsg, serialised on the build thread and returns the same way to
 * be sent. The credit travels inside the item, so its place is given back when the item is
 * destroyed, on whichever thread. StartTransport brings up the shared threads, timer and binding;
 * closing the last open transport stops them.
 */
#include "sip/core/socket_sip.h"

#include "runtime/error_table.h"
#include "sip/core/core_kinds.h"

namespace {

constexpr int32_t kThreadError = 278;

bool IsTransport(int transport) {
    return transport >= kTransportUDP && transport <= kTransportTLS;
}

}  // namespace

// ---- the two threads ----

void CKezSocketThreadRecvMsgSIP::OnThreadMessage(int32_t id, void* pointer, uint64_t) {
    // The queue carries bare pointers, so each branch first takes ownership and the object is
    // freed however the branch ends. An id other than kRunMessage must come with a
    // CReceivedTextSIP, because the cast happens before the id is tested.
    if (id == kRunMessage) {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(pointer));
        if (fn && *fn) (*fn)();
        return;
    }
    std::unique_ptr<CReceivedTextSIP> received(static_cast<CReceivedTextSIP*>(pointer));
    if (id == kParseMessage && received) ParseReceived(std::move(received));
}

void CKezSocketThreadRecvMsgSIP::ParseReceived(std::unique_ptr<CReceivedTextSIP> received) {
    auto item = std::make_unique<CKezSocketRunnableParam>();
    item->transport = received->transport;
    item->peer = received->peer;
    // The credit moves on to the new item, so the text counts as in flight until the server thread
    // is done with it, not just until it is parsed.
    item->credit = std::move(received->credit);
    auto msg = std::make_unique<CMsgSIP>();
    if (msg->ParseText(received->text.get(), received->length)) {
        item->kind = CKezSocketRunnableParam::kParsed;
        item->msg = std::move(msg);
        item->text = std::move(received->text);
        item->length = received->length;
    }
    // A text that did not parse goes back as well, with kind kNotParsed and no message; OnRunnable
    // then ignores it.
    owner_.ReturnToServer(CKezSocketSIP::kReceivedItem, 0, std::move(item));
}

void CKezSocketThreadBuildMsgSIP::OnThreadMessage(int32_t id, void* pointer, uint64_t) {
    std::unique_ptr<CKezSocketThreadBuildMsgParamSIP> item(
        static_cast<CKezSocketThreadBuildMsgParamSIP*>(pointer));
    if (id == kBuildMessage && item) BuildText(std::move(item));
}

void CKezSocketThreadBuildMsgSIP::BuildText(std::unique_ptr<CKezSocketThreadBuildMsgParamSIP> item) {
    const bool built = item->msg.BuildText(item->text);
    // The value tells OnRunnable whether item->text may be sent: 1 for built, 0 for failed.
    owner_.ReturnToServer(CKezSocketSIP::kBuiltItem, built ? 1 : 0, std::move(item));
}

// ---- the destroy list ----

CKezSocketDestroyMsgList::~CKezSocketDestroyMsgList() {
    StopTimer();
    FreeAll();
}

void CKezSocketDestroyMsgList::Park(std::unique_ptr<CKezRunnableNodeUI> item) {
    if (!item) return;
    std::lock_guard<CSysLockCS> g(lock_);
    items_.push_back(std::move(item));
}

void CKezSocketDestroyMsgList::FreeAll() {
    // The swapped-out items are destroyed at the end of the function, after the lock is released,
    // so their destructors never run under it and Park is not held up on another thread.
    std::vector<std::unique_ptr<CKezRunnableNodeUI>> items;
    {
        std::lock_guard<CSysLockCS> g(lock_);
        items.swap(items_);
    }
}

std::size_t CKezSocketDestroyMsgList::Count() {
    std::lock_guard<CSysLockCS> g(lock_);
    return items_.size();
}

// ---- the transport ----

CKezSocketSIP::CKezSocketSIP() : recvThread_(*this), buildThread_(*this), userAgent_(kDefaultUserAgent) {}

CKezSocketSIP::~CKezSocketSIP() {
    StopAllTransports();
}

bool CKezSocketSIP::IsTransportOpen(int transport) const {
    // The range test must come first, since it guards the index into open_.
    return IsTransport(transport) && open_[transport];
}

bool CKezSocketSIP::AreThreadsRunning() const {
    return recvThread_.IsThreadRunning() && buildThread_.IsThreadRunning();
}

bool CKezSocketSIP::StartShared() {
    // With everything already running nothing is touched, so opening a second transport keeps the
    // queued work. Otherwise the parts are started in turn, and a failure of any one stops them
    // all again.
    if (AreThreadsRunning() && IsAttached()) return true;
    destroyList_.StopTimer();
    if (!destroyList_.StartTimer(CKezSocketDestroyMsgList::kPeriodMs) || !AttachToCurrentThread() ||
        !recvThread_.StartThread(kRecvThreadName, kThreadStackSize, false) ||
        !buildThread_.StartThread(kBuildThreadName, kThreadStackSize, false)) {
        StopShared();
        return false;
    }
    return true;
}

void CKezSocketSIP::StopShared() {
    // FreeAll has to come last: a worker may still park an item while it is being stopped, and
    // that item is freed here too.
    DetachThread();
    recvThread_.StopThread();
    buildThread_.StopThread();
    destroyList_.StopTimer();
    destroyList_.FreeAll();
}

bool CKezSocketSIP::StartTransport(int transport, const char* listenIp, int port, const char* certificate) {
    if (!IsTransport(transport)) {
        transportError_ = 247;
        return false;
    }
    if (!StartShared()) {
        transportError_ = kThreadError;
        return false;
    }
    ClearAddressCache(transport);
    // Cleared before the attempt, so that a failed reopening counts as closed in the test below,
    // which stops the shared parts if no other transport is open.
    open_[transport] = false;
    bool ok = OpenSocket(transport, listenIp ? listenIp : "", port, certificate ? certificate : "");
    if (ok) {
        open_[transport] = true;
        ok = SetBufferSizes(transport, kSocketBufferBytes, kSocketBufferBytes);
    }
    if (!ok) transportError_ = GetLastSocketErrorCode();
    if (!open_[0] && !open_[1] && !open_[2]) StopShared();
    return ok;
}

void CKezSocketSIP::StopTransport(int transport) {
    if (!IsTransport(transport)) return;
    ClearAddressCache(transport);
    CloseSocket(transport);
    // Closing a transport that was not open must not run StopShared; the old state is therefore
    // read before it is cleared.
    const bool wasOpen = open_[transport];
    open_[transport] = false;
    if (wasOpen && !open_[0] && !open_[1] && !open_[2]) StopShared();
}

void CKezSocketSIP::StopAllTransports() {
    for (int t = kTransportUDP; t <= kTransportTLS; ++t) {
        ClearAddressCache(t);
        CloseSocket(t);
        open_[t] = false;
    }
    StopShared();
}

CFlightCreditSIP CKezSocketSIP::ReserveReceived() {
    const uint32_t limit = GetFlightLimit();
    // Either count at the limit refuses the text. With a limit of 2048 and 2047 received texts in
    // flight, one more is taken and the next is dropped. The test and the increment are separate
    // steps, which holds because just the server thread adds; other threads can only lower the
    // counts in between.
    if (receivedInFlight_.load(std::memory_order_acquire) >= limit ||
        buildsInFlight_.load(std::memory_order_acquire) >= limit) {
        droppedReceived_.fetch_add(1, std::memory_order_relaxed);
        return CFlightCreditSIP();
    }
    receivedInFlight_.fetch_add(1, std::memory_order_acq_rel);
    return CFlightCreditSIP(&receivedInFlight_);
}

bool CKezSocketSIP::PostReceived(std::unique_ptr<CReceivedTextSIP> text) {
    if (!recvThread_.PostMessageToThread(CKezSocketThreadRecvMsgSIP::kParseMessage, text.get(), 0))
        return false;
    // After a successful post the receive thread may already have freed the object, so the pointer
    // is given up without being read. After a failed post the text is destroyed on return and its
    // credit goes back.
    text.release();
    return true;
}

void CKezSocketSIP::ReturnToServer(int32_t id, uint64_t value, std::unique_ptr<CKezRunnableNodeUI> item) {
    if (PostRunnable(id, nullptr, value, item.get())) {
        item.release();
        return;
    }
    // The item is not destroyed on the calling worker thread but kept for the list's timer or for
    // StopShared.
    destroyList_.Park(std::move(item));
}

void CKezSocketSIP::OnRunnable(int32_t id, void*, uint64_t value, CKezRunnableNodeUI* node) {
    if (id == kReceivedItem) {
        // The id alone decides the cast, so each id must be posted with its own item type.
        auto* item = static_cast<CKezSocketRunnableParam*>(node);
        if (!item || item->kind != CKezSocketRunnableParam::kParsed || !item->msg) return;
        OnMessageReceivedSIP(*item->msg, item->text.get(), item->peer);
    } else if (id == kBuiltItem) {
        auto* item = static_cast<CKezSocketThreadBuildMsgParamSIP*>(node);
        if (!item || !value) return;
        SendTextSIP(item->mode, item->transport, item->host.GetText(), item->port, item->peer, item->text);
    }
}

void CKezSocketSIP::PostBuildMsg(const CMsgSIP& msg) {
    CSendTargetSIP target(msg);
    // A message without a destination is dropped here, before any credit is taken.
    if (!target.IsResolved()) return;
    CMsgSIP& out = target.Message();
    const CSocketPeerHandle peer = target.Peer().GetPeerHandle();
    CSysStringA address;
    int port = -1;
    ResolveLocalAddress(target.Transport(), target.Host().GetText(), peer, address, port);
    target.BuildContact(address.GetText(), port);
    if (out.IsRequest()) {
        CSysStringA branch;
        // The branch already in the message is handed back to BuildVia, so the rewritten Via keeps
        // it; SIP matches responses to their request by the branch.
        out.GetBranch(branch);
        target.BuildVia(address.GetText(), port, branch.GetText());
    }
    out.SetUserAgent(userAgent_.GetText());
    // The body is built once, here, on the server thread where the call's SDP session and
    // media address may be used; a message sent again (a retransmission) keeps its body.
    CMsgMediaSDP media;
    out.GetMedia(media);
    CSysStringA contentType;
    // An existing Content-Type is taken as the sign that the body is there. BuildBodyNow therefore
    // runs only for a message that has media sessions and no Content-Type yet.
    if (media.HasSessions() && !out.GetContentType(contentType) && !out.BuildBodyNow(target.Host().GetText()))
        return;

    auto item = std::make_unique<CKezSocketThreadBuildMsgParamSIP>();
    item->mode = target.Kind() == 0 ? 0 : 1;
    item->transport = target.Transport();
    // Plain copies of a message share one packet; the detached copy gives the build thread one
    // that the server thread does not change meanwhile.
    item->msg = out.DetachedCopy();
    item->host = target.Host();
    item->peer = peer;
    item->port = target.Port();
    // The credit object only subtracts, so the count must be raised before it is made. If the post
    // below fails, destroying the item lowers the count again and the message is dropped.
    buildsInFlight_.fetch_add(1, std::memory_order_acq_rel);
    item->credit = CFlightCreditSIP(&buildsInFlight_);
    if (buildThread_.PostMessageToThread(CKezSocketThreadBuildMsgSIP::kBuildMessage, item.get(), 0))
        item.release();
}

int CKezSocketSIP::ListenPort(int transport) {
    if (!IsTransportOpen(transport)) return -1;
    std::string address;
    int port = -1;
    // Only the port is wanted; the loopback host merely serves as a destination for the query, and
    // the address is discarded.
    GetLocalAddress(transport, "127.0.0.1", address, port);
    return port;
}

bool CKezSocketSIP::PostToReceiveThread(std::function<void()> fn) {
    // The function needs a heap object to pass through the queue as a pointer. OnThreadMessage
    // deletes it after the call; if the post fails it is deleted here.
    auto* item = new std::function<void()>(std::move(fn));
    if (recvThread_.PostMessageToThread(CKezSocketThreadRecvMsgSIP::kRunMessage, item, 0)) return true;
    delete item;
    return false;
}

bool CKezSocketSIP::CapturePeerTransport(int transport, const char* host, int port, CSocketPeerHandle& out) {
    if (CapturePeer(transport, host ? host : "", port, out)) return true;
    // Written on failure only, so a success leaves an earlier error in place.
    transportError_ = GetLastSocketErrorCode();
    return false;
}

bool CKezSocketSIP::ConnectPeerTransport(const CSocketPeerHandle& peer) {
    if (ConnectPeer(peer)) return true;
    transportError_ = GetLastSocketErrorCode();
    return false;
}

void CKezSocketSIP::UnpinPeerTransport(CSocketPeerHandle& peer) {
    UnpinPeer(peer);
}
