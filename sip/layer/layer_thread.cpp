/*
 * Carries each SIP layer operation from the calling thread to the layer thread and brings its
 * result back. A marshaller packs its arguments into a call record and posts it under the
 * operation's number; OnThreadMessage looks the number up in a table built at compile time and
 * runs the matching CSIPLayerExMain handler, which leaves its result in the same record. One row
 * per operation describes both the packing and the unpacking, so the two sides cannot drift apart.
 * The main object lives from OnThreadStart to OnThreadStop, and Initialize has to succeed before
 * ready_ is set. Deferred callbacks take a longer way, through the event thread and back into this
 * thread's queue.
 */
#include "sip/layer/layer_thread.h"

#include <array>
#include <type_traits>
#include <utility>

#include "sip/layer/layer_main.h"

namespace {

// The instance whose thread is running, published by OnThreadStart and cleared by OnThreadStop.
// BounceDeferred finds the layer thread through it, since its callback carries no thread pointer.
std::atomic<CKezSIPLayerExThreadUI*> g_layerThread{nullptr};

constexpr int32_t kMessageInitialize = 100;
constexpr int32_t kMessageUnInitialize = 101;
constexpr int32_t kMessageGetLastError = 102;
constexpr int32_t kMessageLayerHook = 99;  // diagnostics: outside the operations' range
constexpr int32_t kFirstMessage = 100;
// Size of the dispatch table, with slots 0 to 94. An operation 195 would land in slot 95, so this
// must grow to 96 first.
constexpr int32_t kMessageSpan = 95;  // 100 to 194

using Rec = CSIPLayerExCallRecord;

// Where each argument of an operation travels in the call record.
template <int I>
struct OT {
    // The field types OT, OI, OD, OF and OOwner each pair a Put for the calling side with a Get
    // for the layer thread. The index picks the slot within one array of the record, so OT<0> and
    // OI<0> do not collide, while two OT<0> in one row would overwrite each other.
    static void Put(Rec& r, const char* v) { r.Text[I].AssignText(v); }
    // The pointer comes out of the record, which for a marshalled call ends when Call returns. A
    // handler that needs the text for longer has to keep its own copy.
    static const char* Get(const Rec& r) { return r.Text[I].GetText(); }
};
template <int I>
struct OI {
    static void Put(Rec& r, int32_t v) { r.Int[I] = v; }
    static int32_t Get(const Rec& r) { return r.Int[I]; }
};
template <int I>
struct OD {
    static void Put(Rec& r, int32_t v) { r.Id[I] = v; }
    static int32_t Get(const Rec& r) { return r.Id[I]; }
};
template <int I>
struct OF {
    static void Put(Rec& r, bool v) { r.Flag[I] = v; }
    static bool Get(const Rec& r) { return r.Flag[I]; }
};
struct OOwner {
    static void Put(Rec& r, CSIPLayerExBridge* v) { r.Owner = v; }
    static CSIPLayerExBridge* Get(const Rec& r) { return r.Owner; }
};

enum class Queue { kNormal, kDirect };

// Describes one operation: the queue it is posted to, the handler that serves it and the record
// slot of each argument, in the handler's parameter order. Fill and Run expand the same Fields
// list, so slot numbers may be chosen freely as long as they are distinct within their kind and
// exist in the record.
template <Queue Q, auto Handler, class... Fields>
struct OpRow {
    static constexpr bool kDirect = Q == Queue::kDirect;
    // Runs on the calling side and stores argument k through field k. Matching is by position
    // alone, with C++'s implicit conversions applied.
    template <class... A>
    static void Fill(Rec& r, A&&... args) {
        // Stops the build with a readable message when a marshaller passes too many or too few
        // arguments; without it the pack expansion below would fail with a far less direct error.
        static_assert(sizeof...(A) == sizeof...(Fields), "one argument per field of the message");
        (Fields::Put(r, std::forward<A>(args)), ...);
    }
    // Runs on the layer thread: reads the arguments back out of the record, calls the handler and
    // files the result by its type. Call later picks the same member by the same type, so the two
    // chains of branches must stay in step.
    static void Run(CSIPLayerExMain& main, Rec& r) {
        using R = decltype((main.*Handler)(Fields::Get(r)...));
        if constexpr (std::is_void_v<R>) {
            (main.*Handler)(Fields::Get(r)...);
        } else if constexpr (std::is_same_v<R, bool>) {
            r.Result = (main.*Handler)(Fields::Get(r)...);
        } else if constexpr (std::is_same_v<R, int32_t>) {
            // ResultId serves the handlers that return a number, such as GetLastError,
            // DialCallSession and SendChatMessageText.
            r.ResultId = (main.*Handler)(Fields::Get(r)...);
        } else {
            // Everything that is not void, bool or int32_t ends here, so a handler with a new
            // return type must be assignable to ResultText or get a branch of its own, here and in
            // Call.
            r.ResultText = (main.*Handler)(Fields::Get(r)...);
        }
    }
    using Result = decltype((std::declval<CSIPLayerExMain&>().*Handler)(Fields::Get(std::declval<Rec&>())...));
};

// Declared without a body on purpose: Call<Id> with a number that has no row below does not
// compile.
template <int32_t Id>
struct Op;

using M = CSIPLayerExMain;
constexpr Queue N = Queue::kNormal;
constexpr Queue D = Queue::kDirect;

// Specialises Op for one number. __VA_OPT__ drops the comma when a handler takes no arguments, as
// in operation 101. The handler's address is taken by name without a cast, so its name must not be
// overloaded in CSIPLayerExMain. A new row also needs its number in OpNumbers: without that Call
// still compiles, but the table slot stays null and the handler is not run.
#define KEZ_LAYER_OP(id, queue, handler, ...) \
    template <>                               \
    struct Op<id> : OpRow<queue, &M::handler __VA_OPT__(, ) __VA_ARGS__> {}

// clang-format off
KEZ_LAYER_OP(100, N, Initialize, OT<0>, OOwner);
KEZ_LAYER_OP(101, N, UnInitialize);
KEZ_LAYER_OP(102, N, GetLastError);
KEZ_LAYER_OP(103, N, AddUser, OT<0>, OT<1>, OT<2>);
KEZ_LAYER_OP(104, N, RemoveUser, OT<0>);
KEZ_LAYER_OP(105, N, RegisterUserExpiry, OI<0>);
KEZ_LAYER_OP(106, D, AcceptRegister, OD<0>);
KEZ_LAYER_OP(107, D, RejectRegister, OD<0>, OD<1>, OT<1>);
KEZ_LAYER_OP(108, D, AuthRegister, OD<0>);
// The longest row, reaching Text[8] and Int[2]. Numbers and texts count separately: serverPort,
// the ninth argument, travels in Int[1], and furtherText right after it in Text[7].
KEZ_LAYER_OP(109, N, AddLine, OT<0>, OI<0>, OT<1>, OT<2>, OT<3>, OT<4>, OT<5>, OT<6>, OI<1>, OT<7>, OI<2>, OT<8>);
KEZ_LAYER_OP(110, N, RemoveLine, OT<0>);
KEZ_LAYER_OP(111, N, RegisterLine, OT<0>, OI<0>);
KEZ_LAYER_OP(112, N, UnRegisterLine, OT<0>);
// The timeout goes into an Id slot here, Id[1] beside the session in Id[0], while peerType uses
// Int[0]. The array a number travels in carries no meaning; it has only to be free in this row.
KEZ_LAYER_OP(113, D, AcceptCallSession, OD<0>, OT<0>, OT<1>, OT<2>, OI<0>, OT<3>, OD<1>, OT<4>);
KEZ_LAYER_OP(114, D, RejectCallSession, OD<0>, OD<1>, OT<0>);
KEZ_LAYER_OP(115, D, CloseCallSession, OD<0>, OD<1>);
// There is no session to pass yet, so the timeout takes Id[0]. The handler's number comes back
// through ResultId, which is separate from the Id array.
KEZ_LAYER_OP(116, D, DialCallSession, OT<0>, OT<1>, OT<2>, OI<0>, OT<3>, OD<0>, OT<4>);
KEZ_LAYER_OP(122, D, RecordWaveStartToCallSession, OD<0>, OD<1>, OT<0>, OI<0>);
KEZ_LAYER_OP(123, D, RecordWaveStopToCallSession, OD<0>, OD<1>);
KEZ_LAYER_OP(124, D, RecordWavePauseToCallSession, OD<0>, OD<1>, OF<0>);
KEZ_LAYER_OP(131, N, AcceptChatMessage, OD<0>, OI<0>, OT<0>);
KEZ_LAYER_OP(132, N, RejectChatMessage, OD<0>, OD<1>, OT<0>);
KEZ_LAYER_OP(135, N, AudioSessionLost, OD<0>, OD<1>, OI<0>);
KEZ_LAYER_OP(136, N, StartKezTeleTick, OD<0>, OD<1>);
KEZ_LAYER_OP(137, N, StopKezTeleTick, OD<0>);
KEZ_LAYER_OP(138, N, SetUserAgentName, OT<0>);
KEZ_LAYER_OP(140, N, SetSessionNameSDP, OT<0>);
KEZ_LAYER_OP(142, N, SendDigitDTMF, OD<0>, OD<1>, OI<0>, OI<1>);
KEZ_LAYER_OP(143, N, DetectDigitDTMF, OD<0>, OD<1>, OI<0>, OF<0>, OI<1>);
KEZ_LAYER_OP(146, D, CallSessionSendStatusResponse, OD<0>, OD<1>, OT<0>, OT<1>);
KEZ_LAYER_OP(148, N, AddCustomHeaderSIP, OI<0>, OT<0>, OT<1>);
KEZ_LAYER_OP(149, N, RemoveCustomHeaderSIP, OI<0>, OT<0>);
KEZ_LAYER_OP(150, N, RemoveCustomHeaderAllSIP, OI<0>);
KEZ_LAYER_OP(156, N, SetNetworkMediaRTP, OT<0>, OD<0>);
KEZ_LAYER_OP(157, N, SetListenPortRangeRTP, OD<0>, OD<1>);
KEZ_LAYER_OP(158, N, SendChatMessageText, OF<0>, OF<1>, OT<0>, OT<1>, OT<2>, OI<0>, OT<3>);
KEZ_LAYER_OP(159, N, CallSessionMuteVoice, OD<0>, OD<1>, OF<0>, OF<1>);
KEZ_LAYER_OP(161, N, ConnectToServerREC, OD<0>, OD<1>, OT<0>, OT<1>, OT<2>, OD<2>, OT<3>, OD<3>);
KEZ_LAYER_OP(162, N, SetExtDataREC, OD<0>, OD<1>, OT<0>);
KEZ_LAYER_OP(164, N, GetUserAgentNameCall, OD<0>, OD<1>);
KEZ_LAYER_OP(165, N, SendReqTransferCallBlind, OD<0>, OD<1>, OT<0>);
KEZ_LAYER_OP(166, N, SendReqTransferCallConsult, OD<0>, OD<1>, OD<2>, OD<3>);
KEZ_LAYER_OP(168, N, AddNetworkRouteSIP, OT<0>, OT<1>);
KEZ_LAYER_OP(169, N, AddNetworkRouteRTP, OT<0>, OT<1>);
KEZ_LAYER_OP(174, N, OpenNetworkUDP, OT<0>, OI<0>);
KEZ_LAYER_OP(175, N, OpenNetworkTCP, OT<0>, OI<0>);
KEZ_LAYER_OP(176, N, OpenNetworkTLS, OT<0>, OI<0>, OT<1>);
KEZ_LAYER_OP(177, N, CloseNetworkUDP);
KEZ_LAYER_OP(178, N, CloseNetworkTCP);
KEZ_LAYER_OP(179, N, CloseNetworkTLS);
KEZ_LAYER_OP(181, N, CryptoMediaNONE, OF<0>);
KEZ_LAYER_OP(182, N, CryptoMediaSDP, OF<0>);
KEZ_LAYER_OP(184, N, MuteCallServerREC, OD<0>, OD<1>, OI<0>);
KEZ_LAYER_OP(186, D, AttachRegister, OD<0>, OT<0>);
KEZ_LAYER_OP(189, D, RecordWaveSetCacheSize, OI<0>);
KEZ_LAYER_OP(190, N, AttackDetectScanSIP, OT<0>);
KEZ_LAYER_OP(191, N, AttackDetectFloodSIP, OI<0>);
KEZ_LAYER_OP(192, N, AttackDetectBruteForceSIP, OI<0>, OI<1>);
KEZ_LAYER_OP(193, D, AttachCallSession, OD<0>, OD<1>, OT<0>);
KEZ_LAYER_OP(194, N, ParseHeaderSIP, OF<0>, OI<0>, OI<1>);
// clang-format on
#undef KEZ_LAYER_OP

using OpNumbers = std::integer_sequence<int32_t, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
                                        114, 115, 116, 122, 123, 124, 131, 132, 135, 136, 137, 138, 140, 142, 143,
                                        146, 148, 149, 150, 156, 157, 158, 159, 161, 162, 164, 165, 166, 168, 169,
                                        174, 175, 176, 177, 178, 179, 181, 182, 184, 186, 189, 190, 191, 192, 193,
                                        194>;

using RunFn = void (*)(CSIPLayerExMain&, Rec&);

// Places the Run function of each listed operation at its number minus 100, so CloseCallSession,
// 115, sits in slot 15.
template <int32_t... Id>
constexpr std::array<RunFn, kMessageSpan> MakeRunTable(std::integer_sequence<int32_t, Id...>) {
    // The empty braces set each slot to null first, which is how gaps in the numbering, such as
    // 117 to 121, are recognised at dispatch.
    std::array<RunFn, kMessageSpan> table{};
    ((table[Id - kFirstMessage] = &Op<Id>::Run), ...);
    return table;
}

// Being constexpr, the table is evaluated by the compiler: a number outside 100 to 194 in
// OpNumbers is an out-of-range index and breaks the build instead of writing past the array.
constexpr auto kRunTable = MakeRunTable(OpNumbers{});

}  // namespace

// The thread is stopped here, while main_ and ready_ still exist, because OnThreadStop writes
// both.
CKezSIPLayerExThreadUI::~CKezSIPLayerExThreadUI() {
    Stop();
}

bool CKezSIPLayerExThreadUI::Start() {
    return StartThread("xKezSIPLayerExThreadUI", kStackSize, true);
}

void CKezSIPLayerExThreadUI::Stop() {
    StopThread();
}

// Null before the thread has built its main object and again once it is stopping. The acquire load
// pairs with the release store in OnThreadStart, so a caller that sees the pointer also sees main_
// set.
CKezSIPLayerExThreadUI* CKezSIPLayerExThreadUI::Current() {
    return g_layerThread.load(std::memory_order_acquire);
}

void CKezSIPLayerExThreadUI::OnThreadStart() {
    // Built before the pointer is published below; in the other order another thread could find an
    // instance that has no main object yet.
    main_ = new CSIPLayerExMain();
    g_layerThread.store(this, std::memory_order_release);
}

void CKezSIPLayerExThreadUI::OnThreadStop() {
    // A local copy is needed because compare_exchange_strong writes the value it found back into
    // its first argument when the comparison fails.
    CKezSIPLayerExThreadUI* self = this;
    // Clears the global only if it still names this object, so an instance that has published
    // itself in the meantime stays reachable.
    g_layerThread.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    ready_.store(false, std::memory_order_release);
    // Deleted after the instance is unpublished and ready_ is cleared, and on the layer thread,
    // where the features were built.
    delete main_;
    // With main_ null, OnThreadMessage drops whatever still arrives.
    main_ = nullptr;
}

// The common path of nearly every marshaller: fill a record, post it, wait, return the result in
// the handler's own type. A post that fails gives false, -1 or an empty text, which looks the same
// as a handler returning that value.
template <int32_t Id, class... A>
auto CKezSIPLayerExThreadUI::Call(A&&... args) {
    using Row = Op<Id>;
    using R = typename Row::Result;
    // Lives on the caller's stack, which works because the post below is made as a waiting one:
    // the layer thread is done with the record before this frame ends.
    Rec record;
    Row::Fill(record, std::forward<A>(args)...);
    // The row decides between the normal and the direct queue, so a caller cannot pick the wrong
    // one for an operation.
    const bool ran = PostMessageToThread(Id, &record, 0, true, Row::kDirect);
    if constexpr (std::is_void_v<R>) {
        (void)ran;
    } else if constexpr (std::is_same_v<R, bool>) {
        return ran && record.Result;
    } else if constexpr (std::is_same_v<R, int32_t>) {
        // -1 rather than 0 marks a call that did not run; GetLastError bypasses this function
        // because 0 is the answer it needs there.
        return ran ? record.ResultId : -1;
    } else {
        return ran ? record.ResultText : CSysStringA();
    }
}

// The pointer's real type depends on the id: a heap record for a deferred call, a std::function
// for the hook, the caller's record otherwise. The two special ids are therefore handled before
// the table lookup casts it.
void CKezSIPLayerExThreadUI::OnThreadMessage(int32_t id, void* pointer, uint64_t) {
    if (!main_ || !pointer) return;
    if (id == kMessageDeferred) {
        RunDeferred(static_cast<Rec*>(pointer));
        return;
    }
    if (id == kMessageLayerHook) {
        (*static_cast<const std::function<void(CSIPLayerExMain&)>*>(pointer))(*main_);
        return;
    }
    // Operation 194 gives slot 94, the last one; a number below 100 gives a negative slot and is
    // dropped by the check below.
    const int32_t slot = id - kFirstMessage;
    if (slot < 0 || slot >= kMessageSpan) return;
    // A number inside the range but without an operation, such as 139 in slot 39, finds a null
    // entry and is ignored.
    if (RunFn run = kRunTable[static_cast<std::size_t>(slot)]) run(*main_, *static_cast<Rec*>(pointer));
}

// Runs the hook on the layer thread with the main object. Only the hook's address is posted, so
// the waiting post is what keeps the caller's function object alive. The result tells whether the
// message was delivered; the hook itself returns nothing.
bool CKezSIPLayerExThreadUI::RunLayerHook(const std::function<void(CSIPLayerExMain&)>& hook) {
    // The const_cast only fits the pointer to the void* parameter; OnThreadMessage casts it back
    // to a const function.
    return PostMessageToThread(kMessageLayerHook, const_cast<std::function<void(CSIPLayerExMain&)>*>(&hook), 0,
                               true, false);
}

// ---- the deferred call ----

bool CKezSIPLayerExThreadUI::DeferCall(LayerDeferredFn fn, uintptr_t value, void* data) {
    CKezSIPLayerExEventUI* poster = CKezSIPLayerExEventUI::Current();
    if (!poster) return false;
    // On the heap, unlike the records of Call, because nobody waits and this function returns
    // before the record is used.
    auto* record = new Rec;
    record->Callback = fn;
    record->CallbackValue = value;
    record->CallbackData = data;
    // From a successful post on, the record belongs to BounceDeferred; on failure it is still
    // owned here and deleted.
    if (poster->PostCallback(&CKezSIPLayerExThreadUI::BounceDeferred, nullptr, record)) return true;
    delete record;
    return false;
}

// The second hop. It looks the layer thread up anew, since the thread may have stopped or been
// uninitialised after DeferCall returned. A successful post hands the record to RunDeferred, which
// deletes it; in the other cases it is deleted here and the callback does not run.
void CKezSIPLayerExThreadUI::BounceDeferred(void*, void* data) {
    auto* record = static_cast<Rec*>(data);
    CKezSIPLayerExThreadUI* thread = Current();
    if (thread && thread->IsReady() && thread->PostMessageToThread(kMessageDeferred, record, 0, false, false))
        return;
    delete record;
}

void CKezSIPLayerExThreadUI::RunDeferred(Rec* record) {
    // Readiness is tested again because UnInitialize may have come between the post and this
    // message. The record is deleted whether or not the callback ran.
    if (IsReady() && record->Callback) record->Callback(record->CallbackValue, record->CallbackData);
    delete record;
}

// ---- marshallers ----

bool CKezSIPLayerExThreadUI::Initialize(const char* realm, CSIPLayerExBridge* owner) {
    const bool ok = Call<kMessageInitialize>(realm, owner);
    // Set after the handler has succeeded, so deferred calls are not let through to a layer that
    // is half set up. A failed Initialize leaves the flag as it was.
    if (ok) ready_.store(true, std::memory_order_release);
    return ok;
}

void CKezSIPLayerExThreadUI::UnInitialize() {
    // Cleared before the message is posted, so that deferred calls still queued are skipped rather
    // than run while the layer is being taken down.
    ready_.store(false, std::memory_order_release);
    Call<kMessageUnInitialize>();
}

// Does not go through Call, which would turn a failed post into -1 and look like an error code.
// Here a message that cannot be delivered reads as 0, the value lastError_ starts with.
int32_t CKezSIPLayerExThreadUI::GetLastError() {
    Rec record;
    record.ResultId = 0;
    return PostMessageToThread(kMessageGetLastError, &record, 0, true, false) ? record.ResultId : 0;
}

bool CKezSIPLayerExThreadUI::AddUser(const char* user, const char* password, const char* codecs) {
    return Call<103>(user, password, codecs);
}
// Returns nothing, so the caller does not learn of a message that could not be posted; the same
// holds for the other void operations below.
void CKezSIPLayerExThreadUI::RemoveUser(const char* user) {
    Call<104>(user);
}
bool CKezSIPLayerExThreadUI::RegisterUserExpiry(int32_t expiry) {
    return Call<105>(expiry);
}
bool CKezSIPLayerExThreadUI::AcceptRegister(int32_t reg) {
    return Call<106>(reg);
}
bool CKezSIPLayerExThreadUI::RejectRegister(int32_t reg, int32_t status, const char* reason) {
    return Call<107>(reg, status, reason);
}
bool CKezSIPLayerExThreadUI::AuthRegister(int32_t reg) {
    return Call<108>(reg);
}
bool CKezSIPLayerExThreadUI::AddLine(const char* line, int32_t type, const char* displayName, const char* userName,
                                     const char* authLogin, const char* authPassword, const char* realm,
                                     const char* serverAddress, int32_t serverPort, const char* furtherText,
                                     int32_t furtherValue, const char* codecs) {
    // Eight of the first ten arguments are texts, so two swapped names would still compile. The
    // order here must match the row of operation 109 and the handler's parameters.
    return Call<109>(line, type, displayName, userName, authLogin, authPassword, realm, serverAddress, serverPort,
                     furtherText, furtherValue, codecs);
}
void CKezSIPLayerExThreadUI::RemoveLine(const char* line) {
    Call<110>(line);
}
bool CKezSIPLayerExThreadUI::RegisterLine(const char* line, int32_t expiry) {
    return Call<111>(line, expiry);
}
bool CKezSIPLayerExThreadUI::UnRegisterLine(const char* line) {
    return Call<112>(line);
}
bool CKezSIPLayerExThreadUI::AcceptCallSession(int32_t session, const char* callerName, const char* callerId,
                                               const char* dialNumber, int32_t peerType, const char* peerName,
                                               int32_t timeout, const char* pipe) {
    return Call<113>(session, callerName, callerId, dialNumber, peerType, peerName, timeout, pipe);
}
bool CKezSIPLayerExThreadUI::RejectCallSession(int32_t session, int32_t status, const char* reason) {
    return Call<114>(session, status, reason);
}
bool CKezSIPLayerExThreadUI::CloseCallSession(int32_t session, int32_t reason) {
    // The handler answers true whatever could be closed, so false here means that the message did
    // not run.
    return Call<115>(session, reason);
}
int32_t CKezSIPLayerExThreadUI::DialCallSession(const char* callerName, const char* callerId, const char* dialNumber,
                                                int32_t peerType, const char* peerName, int32_t timeout,
                                                const char* pipe) {
    // A result of -1 may also mean that the message never reached the layer thread.
    return Call<116>(callerName, callerId, dialNumber, peerType, peerName, timeout, pipe);
}
bool CKezSIPLayerExThreadUI::RecordWaveStartToCallSession(int32_t session, int32_t leg, const char* file,
                                                          int32_t type) {
    return Call<122>(session, leg, file, type);
}
bool CKezSIPLayerExThreadUI::RecordWaveStopToCallSession(int32_t session, int32_t leg) {
    return Call<123>(session, leg);
}
bool CKezSIPLayerExThreadUI::RecordWavePauseToCallSession(int32_t session, int32_t leg, bool enable) {
    return Call<124>(session, leg, enable);
}
bool CKezSIPLayerExThreadUI::AcceptChatMessage(int32_t chat, int32_t peerType, const char* peerName) {
    return Call<131>(chat, peerType, peerName);
}
void CKezSIPLayerExThreadUI::RejectChatMessage(int32_t chat, int32_t status, const char* reason) {
    Call<132>(chat, status, reason);
}
bool CKezSIPLayerExThreadUI::AudioSessionLost(int32_t session, int32_t leg, int32_t timeout) {
    return Call<135>(session, leg, timeout);
}
bool CKezSIPLayerExThreadUI::StartKezTeleTick(int32_t tick, int32_t elapseMs) {
    return Call<136>(tick, elapseMs);
}
bool CKezSIPLayerExThreadUI::StopKezTeleTick(int32_t tick) {
    return Call<137>(tick);
}
bool CKezSIPLayerExThreadUI::SetUserAgentName(const char* name) {
    return Call<138>(name);
}
bool CKezSIPLayerExThreadUI::SetSessionNameSDP(const char* name) {
    return Call<140>(name);
}
bool CKezSIPLayerExThreadUI::SendDigitDTMF(int32_t session, int32_t leg, int32_t type, int32_t digit) {
    return Call<142>(session, leg, type, digit);
}
bool CKezSIPLayerExThreadUI::DetectDigitDTMF(int32_t session, int32_t leg, int32_t type, bool enable,
                                             int32_t timeoutMs) {
    // The switch sits between the numbers but travels apart from them: enable in Flag[0],
    // timeoutMs in Int[1].
    return Call<143>(session, leg, type, enable, timeoutMs);
}
bool CKezSIPLayerExThreadUI::CallSessionSendStatusResponse(int32_t session, int32_t status, const char* reason,
                                                           const char* contact) {
    return Call<146>(session, status, reason, contact);
}
bool CKezSIPLayerExThreadUI::AddCustomHeaderSIP(int32_t kind, const char* name, const char* value) {
    return Call<148>(kind, name, value);
}
bool CKezSIPLayerExThreadUI::RemoveCustomHeaderSIP(int32_t kind, const char* name) {
    return Call<149>(kind, name);
}
bool CKezSIPLayerExThreadUI::RemoveCustomHeaderAllSIP(int32_t kind) {
    return Call<150>(kind);
}
bool CKezSIPLayerExThreadUI::SetNetworkMediaRTP(const char* listenIp, int32_t startPort) {
    return Call<156>(listenIp, startPort);
}
bool CKezSIPLayerExThreadUI::SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort) {
    return Call<157>(firstPort, lastPort);
}
int32_t CKezSIPLayerExThreadUI::SendChatMessageText(bool textMessage, bool typing, const char* from, const char* to,
                                                    const char* text, int32_t peerType, const char* peerName) {
    return Call<158>(textMessage, typing, from, to, text, peerType, peerName);
}
bool CKezSIPLayerExThreadUI::CallSessionMuteVoice(int32_t session, int32_t leg, bool listen, bool speak) {
    return Call<159>(session, leg, listen, speak);
}
bool CKezSIPLayerExThreadUI::ConnectToServerREC(int32_t session, int32_t leg, const char* callerName,
                                                const char* callerId, const char* dialNumber, int32_t peerType,
                                                const char* peerName, int32_t timeout) {
    return Call<161>(session, leg, callerName, callerId, dialNumber, peerType, peerName, timeout);
}
bool CKezSIPLayerExThreadUI::SetExtDataREC(int32_t session, int32_t leg, const char* data) {
    return Call<162>(session, leg, data);
}
CSysStringA CKezSIPLayerExThreadUI::GetUserAgentNameCall(int32_t session, int32_t leg) {
    // An empty text stands both for an empty answer of the handler and for a message that did not
    // run.
    return Call<164>(session, leg);
}
bool CKezSIPLayerExThreadUI::SendReqTransferCallBlind(int32_t session, int32_t leg, const char* target) {
    return Call<165>(session, leg, target);
}
bool CKezSIPLayerExThreadUI::SendReqTransferCallConsult(int32_t session, int32_t leg, int32_t targetSession,
                                                        int32_t targetLeg) {
    // All four arguments are int32_t, so the compiler cannot catch a mix-up of the call being
    // transferred and its target.
    return Call<166>(session, leg, targetSession, targetLeg);
}
bool CKezSIPLayerExThreadUI::AddNetworkRouteSIP(const char* assignedIp, const char* routerIp) {
    return Call<168>(assignedIp, routerIp);
}
bool CKezSIPLayerExThreadUI::AddNetworkRouteRTP(const char* assignedIp, const char* routerIp) {
    return Call<169>(assignedIp, routerIp);
}
bool CKezSIPLayerExThreadUI::OpenNetworkUDP(const char* listenIp, int32_t port) {
    return Call<174>(listenIp, port);
}
bool CKezSIPLayerExThreadUI::OpenNetworkTCP(const char* listenIp, int32_t port) {
    return Call<175>(listenIp, port);
}
bool CKezSIPLayerExThreadUI::OpenNetworkTLS(const char* listenIp, int32_t port, const char* certificate) {
    return Call<176>(listenIp, port, certificate);
}
void CKezSIPLayerExThreadUI::CloseNetworkUDP() {
    Call<177>();
}
void CKezSIPLayerExThreadUI::CloseNetworkTCP() {
    Call<178>();
}
void CKezSIPLayerExThreadUI::CloseNetworkTLS() {
    Call<179>();
}
void CKezSIPLayerExThreadUI::CryptoMediaNONE(bool forced) {
    Call<181>(forced);
}
void CKezSIPLayerExThreadUI::CryptoMediaSDP(bool forced) {
    Call<182>(forced);
}
bool CKezSIPLayerExThreadUI::MuteCallServerREC(int32_t session, int32_t leg, int32_t muteType) {
    return Call<184>(session, leg, muteType);
}
bool CKezSIPLayerExThreadUI::AttachRegister(int32_t reg, const char* user) {
    return Call<186>(reg, user);
}
bool CKezSIPLayerExThreadUI::RecordWaveSetCacheSize(int32_t size) {
    return Call<189>(size);
}
bool CKezSIPLayerExThreadUI::AttackDetectScanSIP(const char* domain) {
    return Call<190>(domain);
}
bool CKezSIPLayerExThreadUI::AttackDetectFloodSIP(int32_t limit) {
    return Call<191>(limit);
}
bool CKezSIPLayerExThreadUI::AttackDetectBruteForceSIP(int32_t failures, int32_t interval) {
    return Call<192>(failures, interval);
}
bool CKezSIPLayerExThreadUI::AttachCallSession(int32_t session, int32_t leg, const char* pipe) {
    return Call<193>(session, leg, pipe);
}
bool CKezSIPLayerExThreadUI::ParseHeaderSIP(bool activate, int32_t kind, int32_t header) {
    return Call<194>(activate, kind, header);
}
