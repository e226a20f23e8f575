/*
 * Ties each event number to a compile-time row type and provides the one record struct whose
 * fields the rows draw on. The posting side takes LayerRecord<N>, lets Fill store the arguments
 * and uses kChannel to choose the transport; the receiving side follows kDelivery and lets Raise
 * read the same fields back into a PBX method. The rows hold no data, so what crosses between the
 * threads is the record alone, and it must be filled before it is posted. A new event needs an
 * enum value, a row and an entry in the number list at the end.
 */
#pragma once
// The SIP layer's event records: one heap record per event, numbered 100 to 199, made on
// the SIP layer thread (error reports on any thread) and freed on the host's thread after
// its slot ran.
//
// One table gives, per record number, the channel it travels on, the PBX slot its
// delivery raises and which record field carries each of the slot's arguments, in the
// slot's order. Posting a record fills exactly those fields from the arguments; delivery
// reads them back into the slot call, so the two directions cannot disagree.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "runtime/byte_buffer.h"
#include "runtime/kez_string.h"
#include "sip/layer/server_lib_pbx.h"

// Unscoped with a fixed int32_t type, so a name converts by itself to a record's Id or to the
// template argument of LayerRecord. The rows and the number list below repeat these values as
// literals, so a renumbering has to be made in three places. Gaps such as 138 and 139 have no row.
enum LayerRecordId : int32_t {
    kRecCallback = 100,
    kRecRegisterUser = 101,
    kRecRegisterUserSuccess = 102,
    kRecRegisterUserFailed = 103,
    kRecUnRegisterUser = 104,
    kRecIncomingCall = 105,
    kRecCallSessionConnecting = 106,
    kRecCallSessionFailed = 107,
    kRecCallSessionConnected = 108,
    kRecCallSessionClosing = 109,
    kRecCallSessionLost = 110,
    kRecCallSessionHangup = 111,
    kRecCallSessionTimeout = 112,
    kRecCallSessionCancelled = 113,
    kRecRemoteHoldCall = 114,
    kRecRemoteUnHoldCall = 115,
    kRecTransferCallBlind = 116,
    kRecTransferCallConsult = 117,
    kRecTransferCallConnecting = 118,
    kRecTransferCallFailed = 119,
    kRecTransferCallTimeout = 120,
    kRecTransferCallConnected = 121,
    kRecLineRegisterTrying = 122,
    kRecLineRegisterFailed = 123,
    kRecLineRegisterSuccess = 124,
    kRecLineUnRegisterTrying = 125,
    kRecLineUnRegisterFailed = 126,
    kRecLineUnRegisterSuccess = 127,
    kRecChatMessageText = 128,
    kRecChatTypingText = 129,
    kRecPresenceNotify = 130,
    kRecChatMessageSuccess = 131,
    kRecChatMessageFailed = 132,
    kRecChatMessageTimeout = 133,
    kRecDiagnosticSendSIP = 134,
    kRecDiagnosticRecvSIP = 135,
    kRecDetectedDigitDTMF = 136,
    kRecKezTeleTick = 137,
    kRecEarlyMediaStarted = 140,
    kRecEarlyMediaStopped = 141,
    kRecPlayWaveDone = 142,
    kRecRecordedWaveREC = 152,
    kRecServerConnectingREC = 160,
    kRecServerConnectedREC = 161,
    kRecServerFailedREC = 162,
    kRecServerTimeoutREC = 163,
    kRecServerHungupREC = 164,
    kRecSendReqTransferCallTimeout = 165,
    kRecSendReqTransferCallAccepted = 166,
    kRecSendReqTransferCallFailed = 167,
    kRecSubscribeFailed = 172,
    kRecSubscribeTimeout = 173,
    kRecCallSessionClosed = 175,
    kRecSendNotifySuccess = 176,
    kRecSendNotifyFailed = 177,
    kRecServerEventSIP = 178,
    kRecKezErrorLog = 179,
    kRecCallSessionErrorLog = 180,
    kRecHoldCallSuccess = 185,
    kRecHoldCallTrying = 186,
    kRecHoldCallFailed = 187,
    kRecHoldCallTimeout = 188,
    kRecUnHoldCallSuccess = 189,
    kRecUnHoldCallTrying = 190,
    kRecUnHoldCallFailed = 191,
    kRecUnHoldCallTimeout = 192,
    kRecAttackDetectedScanSIP = 193,
    kRecAttackDetectedFloodSIP = 194,
    kRecAttackDetectedBruteForceSIP = 195,
    kRecParseHeaderSIP = 197,
    kRecParseHeaderCallSIP = 198,
    kRecCallSessionCreated = 199,
};

// An id minus this gives its offset in the range: 100 gives 0 and 199 gives 99.
inline constexpr int32_t kFirstLayerRecord = 100;
// Counts the gaps too, so it is the size of the range and not the number of rows.
inline constexpr int32_t kLayerRecordSpan = 100;  // numbers 100 to 199

using LayerCallbackFn = void (*)(void* owner, void* data);

// One layout serves each record number, so what a field means depends on Id. Fields that a row
// doesn't name keep the defaults set here. The poster's Record derives from this struct and must
// fit its 192-byte block, which a static_assert in the poster's constructor checks, so a new field
// or a longer array can stop the build.
struct CSIPLayerExEventRecord {
    int32_t Id = 0;
    // Row 105 reaches furthest, with T<0> to T<5>; a row's text index has to stay below 7.
    CSysStringA Text[7];
    // Row 117 uses V<0> to V<5> and so fills this array; a row that needs a seventh integer has to
    // turn to Extra.
    int32_t Value[6] = {};
    // A second, separate set of integers: V<0> and E<0> can stand in the same row without touching
    // each other. Rows 195 and 198 use it up to E<2>, the last element.
    int32_t Extra[3] = {};
    bool Flag = false;
    // Set by PostCallback directly and not through Fill, since row 100 names no fields.
    LayerCallbackFn Callback = nullptr;
    void* CallbackOwner = nullptr;
    // A raw pointer that deleting the record doesn't free; the callback has to release the data
    // when it runs.
    void* CallbackData = nullptr;
    CSysByteBlock Block;  // record 152: a deep copy of the recorded wave
    CSysByteBuffer Buffer;
    // An error report of a runtime sink; the poster counts those in flight.
    bool FromSink = false;
};

// How the record travels: D with the window message itself, Q through the window's
// ordered list and a wake-up.
enum class LayerChannel { kDirect, kQueued };

// What delivery does besides raising the slot.
enum class LayerDelivery {
    kPlain,
    kKnownSession,  // only for a session the bridge knows
    kCloseSession,  // only for a known session, which the bridge then forgets
    kAddSession,    // the bridge adds the session first (OnCallSessionAdded when new)
    // Belongs to row 109, whose slot is nullptr. The poster's OnEvent does the work by building
    // the new record, so the bridge never gets a 109 from it.
    kRepost,        // re-posted as record 175, raising nothing itself
    // Handled in the poster's OnEvent before the owner is looked at, so it needs no bridge.
    kCallback,      // runs the record's callback
};

namespace LayerRecordField {

// Put and Get name the same element, which is what keeps posting and delivery in step. Get hands
// out text held by the record, and the poster deletes the record after delivery, so a slot that
// wants to keep the text has to copy it.
template <int I>
struct T {
    static void Put(CSIPLayerExEventRecord& r, const char* v) { r.Text[I].AssignText(v); }
    static const char* Get(const CSIPLayerExEventRecord& r) { return r.Text[I].GetText(); }
};
// The index counts within Value alone and says nothing about the argument's position in the slot
// call.
template <int I>
struct V {
    static void Put(CSIPLayerExEventRecord& r, int32_t v) { r.Value[I] = v; }
    static int32_t Get(const CSIPLayerExEventRecord& r) { return r.Value[I]; }
};
// Works as V does, but on Extra. Row 185, for example, sends its first argument to Value[0] and
// its second to Extra[0].
template <int I>
struct E {
    static void Put(CSIPLayerExEventRecord& r, int32_t v) { r.Extra[I] = v; }
    static int32_t Get(const CSIPLayerExEventRecord& r) { return r.Extra[I]; }
};
// Takes no index because a record has a single Flag; a row can therefore carry one bool at most
// this way, as 103, 104 and 129 do.
struct F {
    static void Put(CSIPLayerExEventRecord& r, bool v) { r.Flag = v; }
    static bool Get(const CSIPLayerExEventRecord& r) { return r.Flag; }
};
// Copying at posting time lets the sender reuse its own block at once. Get returns a reference
// into the record, which ends with the record.
struct B {
    static void Put(CSIPLayerExEventRecord& r, const CSysByteBlock& v) { r.Block.Copy(v); }
    static const CSysByteBlock& Get(const CSIPLayerExEventRecord& r) { return r.Block; }
};

}  // namespace LayerRecordField

// The position of a selector in Fields is the position of the argument. Row 123 lists T<0>, V<0>,
// T<1>, so posting ("a", 5, "b") stores Text[0], Value[0] and Text[1], and Raise passes them on in
// that order. Slot is declared auto so that it accepts member pointers of differing signatures as
// well as nullptr.
template <LayerChannel C, auto Slot, LayerDelivery D, class... Fields>
struct LayerRecordRow {
    static constexpr LayerChannel kChannel = C;
    static constexpr LayerDelivery kDelivery = D;
    // Row 117 gives 9 and row 100 gives 0.
    static constexpr std::size_t kFieldCount = sizeof...(Fields);

    // Walks Fields and args in parallel, calling one Put per pair from left to right.
    template <class... A>
    static void Fill(CSIPLayerExEventRecord& r, A&&... args) {
        // Checks the count only. Types are checked by each Put's parameter, so two int32_t
        // arguments in the wrong order still compile and reach the slot swapped.
        static_assert(sizeof...(A) == sizeof...(Fields), "one argument per field of the record");
        (Fields::Put(r, std::forward<A>(args)), ...);
    }
    // The slot runs synchronously on the calling thread, and the record has to outlive the call
    // because text and block arguments refer into it.
    static void Raise(CKezServerLibPBX& pbx, const CSIPLayerExEventRecord& r) {
        // Rows 100 and 109 have a nullptr slot; the discarded branch keeps `pbx.*nullptr` from
        // being compiled, and Raise does nothing for them.
        if constexpr (!std::is_same_v<decltype(Slot), std::nullptr_t>) (pbx.*Slot)(Fields::Get(r)...);
    }
};

namespace LayerRecordField {

// The table. A number without a row is not a record of the layer.
template <int32_t N>
struct Row;

// Each use defines one specialization of Row. __VA_OPT__ adds the comma only when fields follow,
// so row 100, which has none, still expands to a valid template argument list.
#define KEZ_LAYER_RECORD(n, channel, slot, delivery, ...) \
    template <>                                             \
    struct Row<n> : LayerRecordRow<LayerChannel::channel, slot, LayerDelivery::delivery __VA_OPT__(, ) __VA_ARGS__> {}

using P = CKezServerLibPBX;
// clang-format off
KEZ_LAYER_RECORD(100, kDirect, nullptr, kCallback);
KEZ_LAYER_RECORD(101, kQueued, &P::OnRegisterUser, kPlain, T<0>, T<1>, T<2>, T<3>, V<0>, V<1>);
KEZ_LAYER_RECORD(102, kQueued, &P::OnRegisterUserSuccess, kPlain, T<0>, T<1>, V<0>, V<1>);
KEZ_LAYER_RECORD(103, kQueued, &P::OnRegisterUserFailed, kPlain, T<0>, T<1>, V<0>, V<1>, F);
KEZ_LAYER_RECORD(104, kQueued, &P::OnUnRegisterUser, kPlain, T<0>, F);
// Shows that the indexes run per kind: the fifth argument is V<1> because it is the second
// integer, and the sixth is T<3> because it is the fourth text.
KEZ_LAYER_RECORD(105, kQueued, &P::OnIncomingCall, kPlain, V<0>, T<0>, T<1>, T<2>, V<1>, T<3>, T<4>, T<5>, V<2>);
KEZ_LAYER_RECORD(106, kQueued, &P::OnCallSessionConnecting, kPlain, V<0>, V<1>, V<2>, T<0>);
KEZ_LAYER_RECORD(107, kQueued, &P::OnCallSessionFailed, kPlain, V<0>, V<1>, V<2>, T<0>, T<1>);
KEZ_LAYER_RECORD(108, kQueued, &P::OnCallSessionConnected, kPlain, V<0>);
// Raises nothing, yet names its fields so that Post can fill them. OnEvent copies Value[0] to
// Value[2] into record 175, so both rows must keep the same three fields.
KEZ_LAYER_RECORD(109, kDirect, nullptr, kRepost, V<0>, V<1>, V<2>);
KEZ_LAYER_RECORD(110, kDirect, &P::OnCallSessionLost, kPlain, V<0>, V<1>);
// Takes the same fields as row 110 but travels queued, so check the channel when using a
// neighbouring row as a pattern.
KEZ_LAYER_RECORD(111, kQueued, &P::OnCallSessionHangup, kPlain, V<0>, V<1>);
KEZ_LAYER_RECORD(112, kQueued, &P::OnCallSessionTimeout, kPlain, V<0>, V<1>);
KEZ_LAYER_RECORD(113, kQueued, &P::OnCallSessionCancelled, kPlain, V<0>);
KEZ_LAYER_RECORD(114, kDirect, &P::OnRemoteHoldCall, kPlain, V<0>, V<1>);
KEZ_LAYER_RECORD(115, kDirect, &P::OnRemoteUnHoldCall, kPlain, V<0>, V<1>);
KEZ_LAYER_RECORD(116, kDirect, &P::OnTransferCallBlind, kPlain, V<0>, V<1>, T<0>, T<1>, T<2>);
KEZ_LAYER_RECORD(117, kDirect, &P::OnTransferCallConsult, kPlain, V<0>, V<1>, V<2>, V<3>, V<4>, V<5>, T<0>, T<1>, T<2>);
KEZ_LAYER_RECORD(118, kDirect, &P::OnTransferCallConnecting, kPlain, V<0>, V<1>, V<2>, V<3>, T<0>);
KEZ_LAYER_RECORD(119, kDirect, &P::OnTransferCallFailed, kPlain, V<0>, V<1>, V<2>, V<3>, T<0>);
KEZ_LAYER_RECORD(120, kDirect, &P::OnTransferCallTimeout, kPlain, V<0>, V<1>, V<2>);
KEZ_LAYER_RECORD(121, kDirect, &P::OnTransferCallConnected, kPlain, V<0>, V<1>);
KEZ_LAYER_RECORD(122, kDirect, &P::OnLineRegisterTrying, kPlain, T<0>);
KEZ_LAYER_RECORD(123, kDirect, &P::OnLineRegisterFailed, kPlain, T<0>, V<0>, T<1>);
KEZ_LAYER_RECORD(124, kDirect, &P::OnLineRegisterSuccess, kPlain, T<0>);
KEZ_LAYER_RECORD(125, kDirect, &P::OnLineUnRegisterTrying, kPlain, T<0>);
KEZ_LAYER_RECORD(126, kDirect, &P::OnLineUnRegisterFailed, kPlain, T<0>, V<0>, T<1>);
KEZ_LAYER_RECORD(127, kDirect, &P::OnLineUnRegisterSuccess, kPlain, T<0>);
KEZ_LAYER_RECORD(128, kDirect, &P::OnChatMessageText, kPlain, V<0>, T<0>, T<1>, T<2>, V<1>, T<3>, T<4>, V<2>);
// Differs from row 128 in its fourth argument, a flag instead of a text, so the later texts move
// down by one: T<2> and T<3> here, T<3> and T<4> there.
KEZ_LAYER_RECORD(129, kDirect, &P::OnChatTypingText, kPlain, V<0>, T<0>, T<1>, F, V<1>, T<2>, T<3>, V<2>);
KEZ_LAYER_RECORD(130, kDirect, &P::OnPresenceNotify, kPlain, V<0>, T<0>, T<1>, V<1>, T<2>, T<3>, V<2>);
KEZ_LAYER_RECORD(131, kDirect, &P::OnChatMessageSuccess, kPlain, V<0>);
KEZ_LAYER_RECORD(132, kDirect, &P::OnChatMessageFailed, kPlain, V<0>, V<1>, T<0>);
KEZ_LAYER_RECORD(133, kDirect, &P::OnChatMessageTimeout, kPlain, V<0>);
KEZ_LAYER_RECORD(134, kDirect, &P::OnDiagnosticSendSIP, kPlain, T<0>, T<1>, V<0>);
KEZ_LAYER_RECORD(135, kDirect, &P::OnDiagnosticRecvSIP, kPlain, T<0>, T<1>, V<0>);
KEZ_LAYER_RECORD(136, kQueued, &P::OnDetectedDigitDTMF, kPlain, V<0>, V<1>, T<0>, V<2>);
KEZ_LAYER_RECORD(137, kDirect, &P::OnKezTeleTick, kPlain, V<0>);
KEZ_LAYER_RECORD(140, kDirect, &P::OnEarlyMediaStarted, kPlain, V<0>, V<1>, V<2>);
KEZ_LAYER_RECORD(141, kDirect, &P::OnEarlyMediaStopped, kPlain, V<0>, V<1>, V<2>);
KEZ_LAYER_RECORD(142, kQueued, &P::OnPlayWaveDone, kPlain, V<0>, V<1>, V<2>);
KEZ_LAYER_RECORD(152, kDirect, &P::OnCallSessionRecordedWaveREC, kPlain, V<0>, V<1>, B);
KEZ_LAYER_RECORD(160, kDirect, &P::OnServerConnectingREC, kPlain, V<0>, E<0>, E<1>, T<0>);
KEZ_LAYER_RECORD(161, kDirect, &P::OnServerConnectedREC, kPlain, V<0>, E<0>);
KEZ_LAYER_RECORD(162, kDirect, &P::OnServerFailedREC, kPlain, V<0>, E<0>, E<1>, T<0>);
KEZ_LAYER_RECORD(163, kDirect, &P::OnServerTimeoutREC, kPlain, V<0>, E<0>);
KEZ_LAYER_RECORD(164, kDirect, &P::OnServerHungupREC, kPlain, V<0>, E<0>);
KEZ_LAYER_RECORD(165, kDirect, &P::OnSendReqTransferCallTimeout, kPlain, V<0>, E<0>);
KEZ_LAYER_RECORD(166, kDirect, &P::OnSendReqTransferCallAccepted, kPlain, V<0>, E<0>);
KEZ_LAYER_RECORD(167, kDirect, &P::OnSendReqTransferCallFailed, kPlain, V<0>, E<0>, E<1>, T<0>);
KEZ_LAYER_RECORD(172, kDirect, &P::OnSubscribeFailed, kPlain, V<0>, V<1>, T<0>);
KEZ_LAYER_RECORD(173, kDirect, &P::OnSubscribeTimeout, kPlain, V<0>);
KEZ_LAYER_RECORD(175, kDirect, &P::OnCallSessionClosed, kCloseSession, V<0>, V<1>, V<2>);
KEZ_LAYER_RECORD(176, kDirect, &P::OnSendNotifySuccess, kPlain, V<0>);
KEZ_LAYER_RECORD(177, kDirect, &P::OnSendNotifyFailed, kPlain, V<0>, E<0>, T<0>);
KEZ_LAYER_RECORD(178, kDirect, &P::OnServerEventSIP, kPlain, V<0>, V<1>);
// Filled from two places: PostErrorLog leaves the first text empty, while PostSinkReport puts its
// tag there.
KEZ_LAYER_RECORD(179, kQueued, &P::OnKezErrorLog, kPlain, T<0>, V<0>, T<1>);
KEZ_LAYER_RECORD(180, kQueued, &P::OnCallSessionErrorLog, kPlain, V<0>, E<0>, E<1>, T<0>);
KEZ_LAYER_RECORD(185, kDirect, &P::OnHoldCallSuccess, kPlain, V<0>, E<0>);
KEZ_LAYER_RECORD(186, kDirect, &P::OnHoldCallTrying, kPlain, V<0>, E<0>);
KEZ_LAYER_RECORD(187, kDirect, &P::OnHoldCallFailed, kPlain, V<0>, E<0>, E<1>, T<0>);
KEZ_LAYER_RECORD(188, kDirect, &P::OnHoldCallTimeout, kPlain, V<0>, E<0>);
KEZ_LAYER_RECORD(189, kDirect, &P::OnUnHoldCallSuccess, kPlain, V<0>, E<0>);
KEZ_LAYER_RECORD(190, kDirect, &P::OnUnHoldCallTrying, kPlain, V<0>, E<0>);
KEZ_LAYER_RECORD(191, kDirect, &P::OnUnHoldCallFailed, kPlain, V<0>, E<0>, E<1>, T<0>);
KEZ_LAYER_RECORD(192, kDirect, &P::OnUnHoldCallTimeout, kPlain, V<0>, E<0>);
KEZ_LAYER_RECORD(193, kDirect, &P::OnAttackDetectedScanSIP, kPlain, T<0>, T<1>, E<0>, E<1>);
KEZ_LAYER_RECORD(194, kDirect, &P::OnAttackDetectedFloodSIP, kPlain, T<0>, E<0>, E<1>);
KEZ_LAYER_RECORD(195, kDirect, &P::OnAttackDetectedBruteForceSIP, kPlain, T<0>, E<0>, T<1>, E<1>, E<2>);
KEZ_LAYER_RECORD(197, kQueued, &P::OnParseHeaderSIP, kPlain, V<0>, E<0>, E<1>, T<0>, T<1>);
// The one row with kKnownSession, so its delivery depends on the bridge's session set; row 197
// beside it is raised plainly.
KEZ_LAYER_RECORD(198, kQueued, &P::OnParseHeaderCallSIP, kKnownSession, V<0>, E<0>, E<1>, E<2>, T<0>, T<1>);
KEZ_LAYER_RECORD(199, kQueued, &P::OnCallSessionCreated, kAddSession, V<0>, T<0>, T<1>);
// clang-format on
}  // namespace LayerRecordField

#undef KEZ_LAYER_RECORD

// Row has no general definition, so a number without a row, such as 138, fails to compile when
// Post uses it.
template <int32_t N>
using LayerRecord = LayerRecordField::Row<N>;

// Every number of the table, for the dispatcher and the tests.
using LayerRecordNumbers =
    std::integer_sequence<int32_t, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115,
                          116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133,
                          134, 135, 136, 137, 140, 141, 142, 152, 160, 161, 162, 163, 164, 165, 166, 167, 172, 173,
                          175, 176, 177, 178, 179, 180, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194, 195, 197,
                          198, 199>;
