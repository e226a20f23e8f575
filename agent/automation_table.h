/*
 * Turns two row lists into the tables and compile-time checks that describe the automation
 * interface. Each list is a macro that takes other macros as arguments and is expanded several
 * times: first into one parameter array per row, then into kMethods and kEvents, whose entries
 * point at those arrays. The one- or two-letter kinds in a row name the structs below, which
 * supply the types and flags. Lookups, slot numbers and limits are computed from the finished
 * tables, and the static_asserts at the end stop the build when a row breaks the numbering they
 * rely on.
 */
#pragma once
// The automation interface of the agent server in one table: the 81 methods of `IDeridAdedED` and
// the 61 events of `_IDeridAdedEDEvents`, with DISPIDs, names, parameter names and kinds, results,
// and which texts stay UTF-16. The interface's virtual table, GetIDsOfNames and Invoke, the
// facade's operations and event virtuals, the firing routines, the type description and the
// host's wrapper are all generated from these two lists; nothing else repeats them.
//
// Header only, with no dependency beyond the runtime's ABI types, so the host and the facade
// include it without linking the server.
//
// Method rows: M(DISPID, name, route, result, (kind, parameter)...), in DISPID order; R(DISPID)
// is the slot kept for an unassigned DISPID. Route F: the facade's operation of the same name
// does the work; route C: the class answers itself (a constant text).
// Event rows: E(DISPID, name, (kind, parameter)...), in the order of the facade's event
// virtuals (not DISPID order).
//
// Parameter kinds (automation type -> the facade's type):
//   S  BSTR -> const char*, UTF-8, up to the first null character (null reads as "")
//   W  BSTR -> const char16_t*, the caller's UTF-16 unchanged (it reaches the model as it is)
//   N  BSTR <- const char16_t*, passed through UTF-8 and back, so an unpaired surrogate becomes
//      U+FFFD (events only)
//   I  I4   -> int32_t        U  UI8 -> uint64_t       L  UI8 -> uint32_t, its low 32 bits
//   D  R8   -> double         B  BOOL (VARIANT_BOOL, non-zero is true) -> bool
//   P  I8   <- const void*, an address in the server's memory (events only)
//   A  SAFEARRAY(BSTR) <- null-terminated array of UTF-16 texts (events only)
// Results: V none, RB BOOL <- bool, RI I4 <- int32_t, RU UI8 <- uint64_t, RS BSTR <- UTF-8 text.

#include <cstdint>

#include "agent/preprocessor_each.h"
#include "platform/com_types.h"

// clang-format off
#define KEZ_DERIDADEDED_METHODS(M, R) \
    M(1, GetKezErrorCode, F, RI) \
    M(2, GetKezErrorText, F, RS) \
    M(3, GetVersionFile, C, RS) \
    M(4, GetVersionSDK, C, RS) \
    R(5) \
    M(6, Initialize, F, RB, (S, DomainRealm)) \
    M(7, UnInitialize, F, V) \
    M(8, SetListenPortRangeRTP, F, RB, (I, ListenStartPort), (I, ListenEndPort)) \
    M(9, SetNetworkMediaRTP, F, RB, (S, ListenIP), (I, ListenStartPort)) \
    M(10, CryptoMediaNONE, F, RB, (B, Forced)) \
    M(11, CryptoMediaSDP, F, RB, (B, Forced)) \
    M(12, AddNetworkRouteSIP, F, RB, (S, AssignedIP), (S, RouterIP)) \
    M(13, AddNetworkRouteRTP, F, RB, (S, AssignedIP), (S, RouterIP)) \
    M(14, OpenNetworkUDP, F, RB, (S, ListenIP), (I, ListenPort)) \
    M(15, OpenNetworkTCP, F, RB, (S, ListenIP), (I, ListenPort)) \
    M(16, OpenNetworkTLS, F, RB, (S, ListenIP), (I, ListenPort), (S, CertPEM)) \
    M(17, CloseNetworkUDP, F, V) \
    M(18, CloseNetworkTCP, F, V) \
    M(19, CloseNetworkTLS, F, V) \
    M(20, AddUser, F, RB, (S, UserName), (S, Password), (S, AudioCodecList)) \
    M(21, RemoveUser, F, V, (S, UserName)) \
    M(22, RegisterUserExpiry, F, RB, (I, Expiry)) \
    M(23, AttachRegister, F, RB, (L, RegId), (S, UserName)) \
    M(24, AcceptRegister, F, RB, (L, RegId)) \
    M(25, RejectRegister, F, RB, (L, RegId), (I, StatusCode), (S, ReasonPhrase)) \
    M(26, AuthRegister, F, RB, (L, RegId)) \
    M(27, AddLine, F, RB, (S, LineName), (I, LineType), (S, DisplayName), (S, UserName), (S, AuthLogin), \
      (S, AuthPwd), (S, DomainRealm), (S, ServerAddr), (I, ServerPort), (S, AudioCodecList)) \
    M(28, RemoveLine, F, V, (S, LineName)) \
    M(29, RegisterLine, F, RB, (S, LineName), (I, Expire)) \
    M(30, UnRegisterLine, F, RB, (S, LineName)) \
    M(31, AcceptCallSession, F, RB, (U, SessionId), (I, Timeout), (S, KeyOpenAI), (W, Prompt), (S, Model), \
      (S, Voice), (D, OutputAudioSpeed)) \
    M(32, RejectCallSession, F, RB, (U, SessionId), (I, StatusCode), (S, ReasonPhrase)) \
    M(33, CloseCallSession, F, RB, (U, SessionId)) \
    M(34, DialCallSession, F, RU, (S, CallerName), (S, CallerId), (S, DialNo), (S, ToPeerName), (I, Timeout), \
      (S, KeyOpenAI), (W, Prompt), (S, Model), (S, Voice), (D, OutputAudioSpeed)) \
    M(35, CallSessionSendStatusResponse, F, RB, (U, SessionId), (I, StatusCode), (S, ReasonPhrase), \
      (S, ContactURI)) \
    M(36, SendReqTransferCallBlind, F, RB, (U, SessionId), (S, ToUserName)) \
    M(37, SendReqTransferCallConsult, F, RB, (U, SessionId), (U, ToSessionId)) \
    M(38, AcceptChatMessage, F, RB, (L, ChatMsgId), (S, ToPeerName)) \
    M(39, RejectChatMessage, F, V, (L, ChatMsgId), (I, StatusCode), (S, ReasonPhrase)) \
    M(40, SendChatMessageText, F, RU, (S, MsgFrom), (S, MsgTo), (S, MsgText), (S, ToPeerName)) \
    M(41, AudioSessionLost, F, RB, (U, SessionId), (I, Timeout)) \
    M(42, SetUserAgentName, F, RB, (S, Name)) \
    M(43, SetSessionNameSDP, F, RB, (S, Name)) \
    M(44, GetUserAgentName, F, RS, (U, SessionId)) \
    M(45, SendDigitDTMF, F, RB, (U, SessionId), (S, DigitDTMF), (I, TypeDTMF)) \
    M(46, DetectDigitDTMF, F, RB, (U, SessionId), (I, TypeDTMF), (B, Enable), (I, MilliSecTimeout)) \
    M(47, ActivateSemanticVAD, F, RB, (U, SessionId), (S, Eagerness)) \
    M(48, ActivateAcousticVAD, F, RB, (U, SessionId), (D, Threshold), (I, PrefixPadding), (I, SilenceDuration)) \
    M(49, UpdateSessionOpenAI, F, RB, (U, SessionId), (W, Prompt), (S, Model), (S, Voice), (D, OutputAudioSpeed)) \
    M(50, SendInputOpenAI, F, RB, (U, SessionId), (W, Input)) \
    M(51, AddFunctionOpenAI, F, RB, (U, SessionId), (S, FuncName), (W, FuncDesc)) \
    M(52, RemoveFunctionOpenAI, F, V, (U, SessionId), (S, FuncName)) \
    M(53, RemoveFunctionAllOpenAI, F, V, (U, SessionId)) \
    M(54, AddFunctionParamOpenAI, F, RB, (U, SessionId), (S, FuncName), (S, ParamName), (W, ParamDesc)) \
    M(55, AddFunctionParamEnumOpenAI, F, RB, (U, SessionId), (S, FuncName), (S, ParamName), (W, EnumValue)) \
    M(56, SendFunctionResultOpenAI, F, RB, (U, SessionId), (S, CallId), (W, Output)) \
    M(57, AttackDetectScanSIP, F, RB, (S, DomainName)) \
    M(58, AttackDetectFloodSIP, F, RB, (I, ReqRecvLimit)) \
    M(59, AttackDetectBruteForceSIP, F, RB, (I, FailureCount), (I, FailureInterval)) \
    M(60, CallSessionMuteVoice, F, RB, (U, SessionId), (B, bListen), (B, bSpeak)) \
    M(61, SetExtDataREC, F, RB, (U, SessionId), (S, ExtData)) \
    M(62, ConnectToServerREC, F, RB, (U, SessionId), (S, CallerName), (S, CallerId), (S, DialNo), \
      (S, ToPeerName), (I, nTimeout)) \
    M(63, MuteCallServerREC, F, RB, (U, SessionId), (I, nMuteType)) \
    M(64, AddVectorStoreSearchOpenAI, F, RB, (U, SessionId), (S, SearchName), (W, SearchDesc), \
      (S, VectorStoreId), (W, Filters), (I, nMaxNoResults)) \
    M(65, RemoveVectorStoreSearchOpenAI, F, V, (U, SessionId), (S, SearchName)) \
    M(66, RemoveVectorStoreSearchAllOpenAI, F, V, (U, SessionId)) \
    M(67, InputTranscriptOpenAI, F, RB, (U, SessionId), (B, Activate), (S, Model), (S, Prompt), (S, Language)) \
    M(68, RecordWaveSetCacheSize, F, RB, (I, CacheSize)) \
    M(69, RecordWaveStartToCallSession, F, RB, (U, SessionId), (S, FileName), (I, TypeREC)) \
    M(70, RecordWaveStopToCallSession, F, V, (U, SessionId)) \
    M(71, RecordWavePauseToCallSession, F, RB, (U, SessionId), (B, Enable)) \
    M(72, AutoForwardStatusResponseSIP, F, RB, (U, SessionId), (B, Disable)) \
    M(73, InputNoiseReductionOpenAI, F, RB, (U, SessionId), (B, Activate), (S, NoiseReduction)) \
    M(74, AttachCallSession, F, RB, (U, SessionId), (U, SessionOpenAI)) \
    M(75, StartKezTeleTick, F, RB, (I, TickId), (I, Elapse)) \
    M(76, StopKezTeleTick, F, RB, (I, TickId)) \
    M(77, AttachAudioDeviceOpenAI, F, RB, (U, SessionId), (B, Attach), (I, InputDeviceId), (I, OutputDeviceId)) \
    M(78, ActivateStatusOpenAI, F, RB, (U, SessionId), (B, Activate)) \
    M(79, ParseHeaderSIP, F, RB, (B, Activate), (I, ReqId), (I, HeaderId)) \
    M(80, AddCustomHeaderSIP, F, RB, (I, ReqId), (S, Name), (S, Value)) \
    M(81, RemoveCustomHeaderSIP, F, RB, (I, ReqId), (S, Name)) \
    M(82, RemoveCustomHeaderAllSIP, F, RB, (I, ReqId))

// The row position and the DISPID are independent here: OnOutgoingCall has DISPID 49 but is the
// eleventh row, right after OnIncomingCall with 10. Moving a row changes its index in kEvents,
// which is meant to match the facade's virtuals, and no assertion below checks that order. Adding
// a row needs the next free DISPID and a change to the event count assertion and to
// EventsCoverOneTo61.
#define KEZ_DERIDADEDED_EVENTS(E) \
    E(1, OnRegisterUser, (S, UserName), (S, Domain), (S, UserAgent), (S, FromIP), (I, FromPort), (U, RegId)) \
    E(2, OnRegisterUserSuccess, (S, UserName), (S, FromIP), (I, FromPort), (U, RegId)) \
    E(3, OnRegisterUserFailed, (S, UserName), (S, FromIP), (I, FromPort), (U, RegId)) \
    E(4, OnUnRegisterUser, (S, UserName)) \
    E(5, OnCallSessionCreated, (U, SessionId), (I, ReasonCode)) \
    E(6, OnCallSessionClosed, (U, SessionId), (I, ReasonCode)) \
    E(7, OnCallSessionConnecting, (U, SessionId), (I, StatusCode), (S, ReasonPhrase)) \
    E(8, OnCallSessionFailed, (U, SessionId), (I, StatusCode), (S, ReasonPhrase), (S, Contact)) \
    E(9, OnCallSessionConnected, (U, SessionId)) \
    E(10, OnIncomingCall, (U, SessionId), (S, CallerName), (S, CallerId), (S, DialNo), (I, FromPeerType), \
      (S, FromPeerName), (S, UserAgent), (S, FromIP), (I, FromPort)) \
    E(49, OnOutgoingCall, (U, SessionId), (S, CallerName), (S, CallerId), (S, DialNo), (S, ToPeerName)) \
    E(11, OnCallSessionLost, (U, SessionId)) \
    E(12, OnCallSessionHangup, (U, SessionId)) \
    E(13, OnCallSessionTimeout, (U, SessionId)) \
    E(14, OnCallSessionCancelled, (U, SessionId)) \
    E(59, OnDetectedDigitDTMF, (U, SessionId), (S, DigitDTMF), (I, TypeDTMF)) \
    E(60, OnKezTeleTick, (I, TickId)) \
    E(25, OnLineRegisterTrying, (S, LineName)) \
    E(26, OnLineRegisterFailed, (S, LineName), (I, StatusCode), (S, ReasonPhrase)) \
    E(27, OnLineRegisterSuccess, (S, LineName)) \
    E(28, OnLineUnRegisterTrying, (S, LineName)) \
    E(29, OnLineUnRegisterFailed, (S, LineName), (I, StatusCode), (S, ReasonPhrase)) \
    E(30, OnLineUnRegisterSuccess, (S, LineName)) \
    E(15, OnChatMessageText, (U, ChatMsgId), (S, MsgFrom), (S, MsgTo), (S, MsgText), (I, FromPeerType), \
      (S, FromPeerName), (S, FromIP), (I, FromPort)) \
    E(16, OnChatMessageSuccess, (U, ChatMsgId)) \
    E(17, OnChatMessageFailed, (U, ChatMsgId), (I, StatusId), (S, ReasonPhrase)) \
    E(18, OnChatMessageTimeout, (U, ChatMsgId)) \
    E(50, OnSessionConnectingOpenAI, (U, SessionId)) \
    E(51, OnSessionTryingOpenAI, (U, SessionId)) \
    E(52, OnSessionFailedOpenAI, (U, SessionId), (W, Msg)) \
    E(53, OnSessionConnectedOpenAI, (U, SessionId)) \
    E(19, OnFunctionCallOpenAI, (U, SessionId), (S, FuncName), (S, CallId), (A, ParamNames), (A, ParamValues)) \
    E(20, OnSessionUpdatedOpenAI, (U, SessionId)) \
    E(55, OnAudioInputStartedOpenAI, (U, SessionId)) \
    E(56, OnAudioInputStoppedOpenAI, (U, SessionId)) \
    E(57, OnAudioOutputStartedOpenAI, (U, SessionId)) \
    E(58, OnAudioOutputStoppedOpenAI, (U, SessionId)) \
    E(21, OnAudioOutputTranscriptOpenAI, (U, SessionId), (W, Transcript)) \
    E(48, OnAudioInputTranscriptOpenAI, (U, SessionId), (W, Transcript)) \
    E(22, OnResponseDoneUsageOpenAI, (U, SessionId), (I, TotalTokens), (I, InputTokens), (I, OutputTokens)) \
    E(42, OnVectorSearchStartedOpenAI, (U, SessionId), (S, earchName), (N, Query)) \
    E(43, OnVectorSearchTryingOpenAI, (U, SessionId), (S, earchName)) \
    E(44, OnVectorSearchSuccessOpenAI, (U, SessionId), (S, earchName), (N, Content)) \
    E(45, OnVectorSearchFailedOpenAI, (U, SessionId), (S, earchName), (N, Msg)) \
    E(23, OnStatusOpenAI, (U, SessionId), (I, StatusId), (S, Status)) \
    E(24, OnErrorOpenAI, (U, SessionId), (W, Msg)) \
    E(31, OnAttackDetectedScanSIP, (S, ReqMethod), (S, AddrIP), (I, AddrPort), (I, AddrType)) \
    E(32, OnAttackDetectedFloodSIP, (S, AddrIP), (I, AddrPort), (I, AddrType)) \
    E(33, OnAttackDetectedBruteForceSIP, (S, ReqMethod), (I, AuthFailureCount), (S, AddrIP), (I, AddrPort), \
      (I, AddrType)) \
    E(34, OnSendReqTransferCallTimeout, (U, SessionId)) \
    E(35, OnSendReqTransferCallAccepted, (U, SessionId)) \
    E(36, OnSendReqTransferCallFailed, (U, SessionId), (I, StatusCode), (S, ReasonPhrase)) \
    E(37, OnServerConnectingREC, (U, SessionId), (I, StatusCode), (S, ReasonPhrase)) \
    E(38, OnServerConnectedREC, (U, SessionId)) \
    E(39, OnServerFailedREC, (U, SessionId), (I, StatusCode), (S, ReasonPhrase)) \
    E(40, OnServerTimeoutREC, (U, SessionId)) \
    E(41, OnServerHungupREC, (U, SessionId)) \
    E(54, OnCallSessionRecordedWaveREC, (U, SessionId), (P, DataREC), (I, SizeREC), (I, TypeREC)) \
    E(61, OnParseHeaderSIP, (U, ResourceId), (I, ReqId), (I, HeaderId), (S, Header), (S, Value)) \
    E(46, OnCallSessionErrorLog, (U, SessionId), (I, ErrorCode), (S, ErrorMsg)) \
    E(47, OnKezErrorLog, (S, FuncName), (I, ErrorCode), (S, ErrorMsg))
// clang-format on

namespace KezAutomation {

// ---- identities ----

inline constexpr CLSID CLSID_DeridAdedED{
    0x47DDF46D, 0xD7F4, 0x4885, {0xB8, 0xC4, 0xFD, 0x11, 0x1F, 0xF8, 0xC0, 0xDB}};
inline constexpr IID IID_IDeridAdedED{
    0x32AA2173, 0xE36E, 0x4D2E, {0xAF, 0xDA, 0xC7, 0xC1, 0xA9, 0x62, 0x1C, 0x43}};
inline constexpr IID DIID__IDeridAdedEDEvents{
    0xD2D43521, 0xFB88, 0x4DE2, {0xB2, 0x77, 0x8D, 0x17, 0x07, 0x72, 0x4D, 0x57}};
// ModuleRegister writes this value into the class record as its type library and also files the
// type description under it, so the two registrations refer to each other through this one
// constant.
inline constexpr GUID LIBID_KezDeridAdedEDLib{
    0x687ACFC5, 0x13A8, 0x443E, {0xA3, 0x7C, 0x04, 0xA7, 0xCC, 0x49, 0x1E, 0xDE}};
// The class record written by ModuleRegister carries its version as a separate text, "1.0", which
// is not derived from these two numbers; a new library version has to be entered in both places.
inline constexpr std::uint16_t kLibraryMajor = 1;
inline constexpr std::uint16_t kLibraryMinor = 0;
inline constexpr LCID kLibraryLocale = 1033;
inline constexpr const char* kLibraryName = "KezDeridAdedEDLib";
// Repeats the number held in kVersionFile as part of a longer text, so the two constants have to
// be changed together.
inline constexpr const char* kLibraryHelp = "KezDeridAdedED v2.6.2.0";
inline constexpr const char* kClassName = "DeridAdedED";
inline constexpr const char* kClassHelp = "DeridAdedED Class";
inline constexpr const char* kInterfaceName = "IDeridAdedED";
inline constexpr const char* kEventsName = "_IDeridAdedEDEvents";
inline constexpr const char* kVersionFile = "2.6.2.0";
inline constexpr const char* kVersionSDK = "2.0";

// ---- kinds ----

enum class AutoType : std::uint8_t { kNone, kBstr, kI4, kUI8, kI8, kR8, kBool, kBstrArray };
// How a text crosses the boundary.
enum class TextForm : std::uint8_t { kNone, kNarrow, kUtf16, kUtf16ViaNarrow };

// clang-format off
struct S { using Abi = BSTR; using Facade = const char*; static constexpr AutoType type = AutoType::kBstr; static constexpr TextForm text = TextForm::kNarrow; static constexpr bool low32 = false; };
// Shares its ABI type with S, but the facade receives UTF-16 units, so no conversion can alter the
// text. As the facade's type is a bare pointer without a length, the text still ends at its first
// null unit.
struct W { using Abi = BSTR; using Facade = const char16_t*; static constexpr AutoType type = AutoType::kBstr; static constexpr TextForm text = TextForm::kUtf16; static constexpr bool low32 = false; };
// Has the same Abi and Facade types as W; only the text member tells them apart. Code generated
// from the table therefore has to choose the conversion by TextForm, because overloading on the
// C++ types cannot distinguish the two.
struct N { using Abi = BSTR; using Facade = const char16_t*; static constexpr AutoType type = AutoType::kBstr; static constexpr TextForm text = TextForm::kUtf16ViaNarrow; static constexpr bool low32 = false; };
struct I { using Abi = std::int32_t; using Facade = std::int32_t; static constexpr AutoType type = AutoType::kI4; static constexpr TextForm text = TextForm::kNone; static constexpr bool low32 = false; };
struct U { using Abi = std::uint64_t; using Facade = std::uint64_t; static constexpr AutoType type = AutoType::kUI8; static constexpr TextForm text = TextForm::kNone; static constexpr bool low32 = false; };
// The only kind with low32 set: the ABI side is 64 bits wide and the facade's side 32. A caller's
// 0x100000005 becomes 5, so two values that differ only in their upper half are the same to the
// facade. AttachRegister takes its RegId this way, while the events hand RegId out as the
// full-width U.
struct L { using Abi = std::uint64_t; using Facade = std::uint32_t; static constexpr AutoType type = AutoType::kUI8; static constexpr TextForm text = TextForm::kNone; static constexpr bool low32 = true; };
struct D { using Abi = double; using Facade = double; static constexpr AutoType type = AutoType::kR8; static constexpr TextForm text = TextForm::kNone; static constexpr bool low32 = false; };
// VARIANT_BOOL is a 16-bit integer whose true value is -1, so the two sides need a conversion in
// each direction and not a plain copy.
struct B { using Abi = VARIANT_BOOL; using Facade = bool; static constexpr AutoType type = AutoType::kBool; static constexpr TextForm text = TextForm::kNone; static constexpr bool low32 = false; };
// The address crosses as a signed 64-bit number, which means something only inside the server's
// own address space. It carries no length; the one event that uses it,
// OnCallSessionRecordedWaveREC, passes the size in the next parameter.
struct P { using Abi = std::int64_t; using Facade = const void*; static constexpr AutoType type = AutoType::kI8; static constexpr TextForm text = TextForm::kNone; static constexpr bool low32 = false; };
// The facade's array has no count, so its length is found by walking to the null pointer that ends
// it. OnFunctionCallOpenAI passes two such arrays, names and values, and each has its own
// terminator.
struct A { using Abi = SAFEARRAY*; using Facade = const char16_t* const*; static constexpr AutoType type = AutoType::kBstrArray; static constexpr TextForm text = TextForm::kUtf16; static constexpr bool low32 = false; };

// Result kinds carry a has flag because Abi is void here: generated code must test has before it
// declares a result variable or an out parameter. There is no text or low32 member, so a result
// kind cannot stand in a parameter position; KEZ_GEN_PARAM_INFO would not compile with it.
struct V { static constexpr bool has = false; using Abi = void; using Facade = void; static constexpr AutoType type = AutoType::kNone; };
struct RB { static constexpr bool has = true; using Abi = VARIANT_BOOL; using Facade = bool; static constexpr AutoType type = AutoType::kBool; };
struct RI { static constexpr bool has = true; using Abi = std::int32_t; using Facade = std::int32_t; static constexpr AutoType type = AutoType::kI4; };
struct RU { static constexpr bool has = true; using Abi = std::uint64_t; using Facade = std::uint64_t; static constexpr AutoType type = AutoType::kUI8; };
// The facade returns narrow text while the caller gets a BSTR, so the result has to be converted
// into a new string, which under COM rules the caller then frees.
struct RS { static constexpr bool has = true; using Abi = BSTR; using Facade = const char*; static constexpr AutoType type = AutoType::kBstr; };
// clang-format on

// ---- descriptions, for lookups by name or DISPID and for the type description ----

struct ParamInfo {
    // Points to a string literal made from the row's parameter name, so it lives as long as the
    // module and is never freed. The spelling in the row is exactly what a lookup by name sees.
    const char* name;
    AutoType type;
    TextForm text;
    // True when the facade takes only the lower half of a 64-bit argument. The type member still
    // says kUI8, so the narrowing is visible only here.
    bool low32;
};
// One row of the method list as data. The reserved DISPID has no entry, so an index into kMethods
// is not simply the DISPID minus one: DISPID 4 is at index 3, but DISPID 6 is at index 4.
struct MethodInfo {
    DISPID dispid;
    const char* name;
    AutoType result;  // kNone: no [out, retval]
    // True for route C rows, which the class answers with a constant text; false when the call
    // goes to the facade's operation of the same name.
    bool answeredHere;
    // Never null in the table, even for a method without parameters, because each array ends in a
    // spare entry. Loops must stop at count, which leaves that entry out.
    const ParamInfo* params;
    std::uint32_t count;
};
// Has no result member, unlike MethodInfo: event rows have no result column, so a handler's return
// value has no place in the description.
struct EventInfo {
    DISPID dispid;
    const char* name;
    const ParamInfo* params;
    std::uint32_t count;
};

// The kind is used twice over: as a struct whose static members fill the entry, and, with the
// stringised name, as one initialiser followed by a comma. The trailing comma lets the expansions
// sit side by side ahead of the spare entry.
#define KEZ_GEN_PARAM_INFO(k, n) ParamInfo{#n, k::type, k::text, k::low32},
// Counts parameters by expansion: each contributes "+1" after a leading 0. AddUser becomes 0 +1 +1
// +1, which is 3, and UnInitialize stays a bare 0, still a valid expression.
#define KEZ_GEN_PLUS_ONE(k, n) +1
// KEZ_GEN_METHOD_INFO pastes the row's route letter onto this prefix. A letter other than F or C
// produces an undeclared name, so a mistyped route stops the build.
#define KEZ_ROUTE_HERE_F false
#define KEZ_ROUTE_HERE_C true
// Passed for R rows, which makes the reserved DISPID vanish from the arrays while its row stays in
// the list for expansions that need to emit something in its place.
#define KEZ_GEN_NOTHING(...)

// Each list ends in an unused entry, so that a list without parameters is still an array.
#define KEZ_GEN_METHOD_PARAMS(d, name, route, res, ...)                                                   \
    inline constexpr ParamInfo kMethodParams_##name[] = {KEZ_PP_FOR_EACH(KEZ_GEN_PARAM_INFO, __VA_ARGS__) \
                                                             ParamInfo{}};
// Gives each event an array named after it, for example kEventParams_OnKezTeleTick with two
// entries: TickId and the spare one. Because the name comes from the row, two events with the same
// name would define the same array twice and fail to compile.
#define KEZ_GEN_EVENT_PARAMS(d, name, ...)                                                               \
    inline constexpr ParamInfo kEventParams_##name[] = {KEZ_PP_FOR_EACH(KEZ_GEN_PARAM_INFO, __VA_ARGS__) \
                                                            ParamInfo{}};
// These expansions must come before kMethods and kEvents, whose initialisers take the addresses of
// the arrays defined here. The generator macros are undefined straight afterwards so that they do
// not leak into every file that includes this header.
KEZ_DERIDADEDED_METHODS(KEZ_GEN_METHOD_PARAMS, KEZ_GEN_NOTHING)
KEZ_DERIDADEDED_EVENTS(KEZ_GEN_EVENT_PARAMS)
#undef KEZ_GEN_METHOD_PARAMS
#undef KEZ_GEN_EVENT_PARAMS

#define KEZ_GEN_METHOD_INFO(d, name, route, res, ...) \
    MethodInfo{d,                                     \
               #name,                                 \
               res::type,                             \
               KEZ_ROUTE_HERE_##route,                \
               kMethodParams_##name,                  \
               0 KEZ_PP_FOR_EACH(KEZ_GEN_PLUS_ONE, __VA_ARGS__)},
#define KEZ_GEN_EVENT_INFO(d, name, ...) \
    EventInfo{d, #name, kEventParams_##name, 0 KEZ_PP_FOR_EACH(KEZ_GEN_PLUS_ONE, __VA_ARGS__)},
// In DISPID order.
inline constexpr MethodInfo kMethods[] = {KEZ_DERIDADEDED_METHODS(KEZ_GEN_METHOD_INFO, KEZ_GEN_NOTHING)};
// In the order of the facade's event virtuals.
inline constexpr EventInfo kEvents[] = {KEZ_DERIDADEDED_EVENTS(KEZ_GEN_EVENT_INFO)};
#undef KEZ_GEN_METHOD_INFO
#undef KEZ_GEN_EVENT_INFO

// Counts the entries, so the reserved DISPID is not included: the highest DISPID is 82, but the
// count is 81. Use the DISPID, not the index or this count, to work out an interface slot.
inline constexpr std::size_t kMethodCount = sizeof kMethods / sizeof kMethods[0];
inline constexpr std::size_t kEventCount = sizeof kEvents / sizeof kEvents[0];
// The first interface slot after IUnknown's three and IDispatch's four.
inline constexpr int kFirstMethodSlot = 7;
// The method with DISPID d sits in slot d + 6; DISPID 5's slot is kept, unassigned.
inline constexpr int SlotOfDispid(DISPID d) {
    // DISPID 1 gives slot 7 and DISPID 6 gives slot 12, leaving slot 11 for the reserved 5.
    // Dropping that slot would shift each later method by one and break callers built against the
    // interface. The argument is not range-checked, so test it with IsMethodDispid first when it
    // comes from outside.
    return d + kFirstMethodSlot - 1;
}
inline constexpr DISPID kReservedDispid = 5;

// Scans from the start and returns a pointer into the constant table, valid for the life of the
// module. 0, the reserved 5, 83 and negative values match no entry and give null, so callers need
// no separate range check.
constexpr const MethodInfo* FindMethod(DISPID d) {
    for (const MethodInfo& m : kMethods)
        if (m.dispid == d) return &m;
    return nullptr;
}
// A scan is needed because the array is not sorted by DISPID: FindEvent(49) finds its entry at
// index 10, and indexing by DISPID would return another event. A value outside 1 to 61 gives null.
constexpr const EventInfo* FindEvent(DISPID d) {
    for (const EventInfo& e : kEvents)
        if (e.dispid == d) return &e;
    return nullptr;
}

namespace detail {
// Walks the table with the next DISPID it expects. After 4 the expectation is 5, which is stepped
// over, so the following row must be 6. A gap, a duplicate, a swapped pair or a row that takes the
// reserved number all fail at the first mismatch.
constexpr bool MethodsAreDense() {
    DISPID expect = 1;
    for (const MethodInfo& m : kMethods) {
        if (expect == kReservedDispid) ++expect;
        // The increment happens in the comparison, so expect already names the next row's DISPID
        // when the loop comes round.
        if (m.dispid != expect++) return false;
    }
    return true;
}
// Tests coverage without depending on row order. Each DISPID is counted over the whole table, and
// requiring exactly one match catches a missing number and a repeated one alike.
constexpr bool EventsCoverOneTo61() {
    for (DISPID d = 1; d <= 61; ++d) {
        int n = 0;
        // The comparison yields 0 or 1 and is added directly, so n ends as the number of rows with
        // this DISPID.
        for (const EventInfo& e : kEvents) n += e.dispid == d;
        if (n != 1) return false;
    }
    return true;
}
}  // namespace detail

// Finds the longest event row, at present OnIncomingCall with nine parameters. A longer row raises
// the result without any other edit.
constexpr std::uint32_t MaxEventParams() {
    std::uint32_t most = 0;
    for (const EventInfo& e : kEvents) most = e.count > most ? e.count : most;
    return most;
}
// Being a compile-time constant, this can size a fixed argument array that has room for whichever
// event is fired.
inline constexpr std::uint32_t kMaxEventParams = MaxEventParams();

// Whether a DISPID names a method (the DISPIDs are dense, as checked below).
constexpr bool IsMethodDispid(DISPID d) {
    // Two bounds and one exclusion replace a scan, which is right only while the table is sorted
    // and has no other gap. With the current rows this accepts 1 to 82 except 5.
    return d >= kMethods[0].dispid && d <= kMethods[kMethodCount - 1].dispid && d != kReservedDispid;
}

// Changing the number of methods needs a deliberate edit here, since the table is also the
// interface's virtual table layout.
static_assert(kMethodCount == 81, "IDeridAdedED has 81 methods");
// SlotOfDispid and IsMethodDispid rest on this order; without the check a misplaced row would send
// calls to the wrong slot.
static_assert(detail::MethodsAreDense(), "methods in DISPID order 1 to 82 without 5");
// The two conditions work together: 61 rows that cover 1 to 61 once each leave no room for a
// DISPID outside that range.
static_assert(kEventCount == 61 && detail::EventsCoverOneTo61(), "61 events with DISPIDs 1 to 61");

}  // namespace KezAutomation
