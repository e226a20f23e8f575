/*
 * Pairs a relay call, written as JSON text, with the one callback it must lead to, so that one
 * piece of test code can walk through the cases. In most rows the relay and the callback share a
 * name and the arguments pass unchanged; the others show a relay choosing between callbacks by its
 * arguments and dropping the ones it chose by. The rows write the call id as a plain 7, so kCall
 * and the rows must change together. The set at the end refers to rows by index and tells which
 * callbacks take the direct queue.
 */
#pragma once
// The 74 callbacks of the core as a table of cases: how to raise each through the
// dispatcher's relays and what the owner must receive.

#include <cstdint>
#include <set>

namespace sipcoretest {

// The call the rows name; tests make it known first.
inline constexpr int32_t kCall = 7;

// One raise per callback: the relay and its arguments, and the callback that must
// arrive with its arguments.
struct Row {
    // Equals the row's position in the table, from 0 to 73 without gaps or repeats. kDirect holds
    // the same numbers, so a callback inserted in the middle shifts each later index and the
    // entries of kDirect with it. For example, 43 stands in kDirect for
    // OnCallSessionRecordedWaveREC and 68 for OnCallSessionHangup.
    int index;  // the callback that must arrive
    // The name that must arrive, which can differ from the relay's. Rows 37 and 38 both raise
    // OnHoldCallFailed: with code -1 it must arrive as OnHoldCallTimeout, with 488 as
    // OnHoldCallFailed. Rows 41 and 42 do the same for taking a call off hold.
    const char* callback;
    // One relay can serve several rows. OnChatMessageResult serves 44 to 51: its second argument
    // picks success (100), failure (101), trying (102) or timeout (103), and its third picks a
    // text message (102) or typing (100 or 101). OnChatMessageReceived serves 52 to 55, with the
    // kind in the second argument and, in the third, 2 for a line or 1 for a user.
    // OnPresenceNotify makes that last choice by its second argument.
    const char* relay;     // raised through this relay...
    // A JSON array in the relay's parameter order, so the types matter: true is not 1, and an
    // unused text is still given as "". In the raw string literals a \r\n stays as backslash
    // letters for the JSON reader to turn into a line end, as in rows 30 and 31. Rows 6 and 7
    // carry the smallest and the largest 32-bit integer, so a narrower or unsigned step on the way
    // would show.
    const char* args;      // ...with these arguments
    // Set where the callback's arguments differ from the relay's, so check for null before making
    // a string of it. Row 44 raises [21,100,102,0,"","hello"] and expects [21,"hello"], as the
    // name already tells the result. Typing rows turn the third argument into a flag: 100 gives
    // true in row 48, 101 gives false in row 49. Row 56 loses the 2 and the empty user, and row 63
    // keeps only the id. Rows 37 and 41 stay null, because there only the name changes.
    const char* expected;  // the callback's arguments; null: the relay's own
};

// One row per callback, in the callback order.
inline const Row kRows[] = {
    {0, "OnRegisterUser", "OnRegisterUser", R"(["alice","example.org","UA/1","10.0.0.2",5062,31])", nullptr},
    {1, "OnRegisterUserSuccess", "OnRegisterUserSuccess", R"(["alice","10.0.0.2",5062,31])", nullptr},
    {2, "OnRegisterUserFailed", "OnRegisterUserFailed", R"(["alice","10.0.0.2",5062,31,true])", nullptr},
    {3, "OnUnRegisterUser", "OnUnRegisterUser", R"(["alice",false])", nullptr},
    {4, "OnLineRegisterTrying", "OnLineRegisterTrying", "[11]", nullptr},
    {5, "OnLineRegisterFailed", "OnLineRegisterFailed", R"([11,403,"Forbidden"])", nullptr},
    {6, "OnLineRegisterSuccess", "OnLineRegisterSuccess", "[-2147483648]", nullptr},
    {7, "OnLineUnRegisterTrying", "OnLineUnRegisterTrying", "[2147483647]", nullptr},
    {8, "OnLineUnRegisterFailed", "OnLineUnRegisterFailed", R"([11,408,"Request Timeout"])", nullptr},
    {9, "OnLineUnRegisterSuccess", "OnLineUnRegisterSuccess", "[-1]", nullptr},
    {10, "OnParseHeaderSIP", "OnParseHeaderSIP", R"([5,0,2,"Call-ID","abc@host"])", nullptr},
    {11, "OnParseHeaderCallSIP", "OnParseHeaderCallSIP", R"([7,1,3,"X-Tag","v"])", nullptr},
    {12, "OnIncomingCallPeer", "OnIncomingCallPeer", R"([7,-1,"alice"])", nullptr},
    {13, "OnIncomingCallLine", "OnIncomingCallLine",
     R"([7,11,"Bob","bob","101","<sip:bob@h>;tag=1","<sip:101@h>","UA","10.0.0.3",5060,1,"8532"])", nullptr},
    {14, "OnIncomingCallUser", "OnIncomingCallUser",
     R"([7,"alice","Alice","alice","102","F","T","UA","10.0.0.2",5062,0,"85"])", nullptr},
    {15, "OnCallSessionCancelled", "OnCallSessionCancelled", "[7]", nullptr},
    {16, "OnOutgoingCallConnected", "OnOutgoingCallConnected", "[7]", nullptr},
    {17, "OnIncomingCallConnected", "OnIncomingCallConnected", "[7]", nullptr},
    {18, "OnCallSessionConnecting", "OnCallSessionConnecting", R"([7,180,"Ringing"])", nullptr},
    {19, "OnCallSessionFailed", "OnCallSessionFailed", R"([7,486,"Busy Here","<sip:x@h>"])", nullptr},
    {20, "OnPlayWaveDone", "OnPlayWaveDone", "[3,-1]", nullptr},
    {21, "OnDetectedDigitDTMF", "OnDetectedDigitDTMF", "[7,5,0,1]", nullptr},
    {22, "OnCallSessionLost", "OnCallSessionLost", "[7]", nullptr},
    {23, "OnTransferCallBlind", "OnTransferCallBlind", R"([7,"carol","dave","<sip:dave@h>"])", nullptr},
    {24, "OnTransferCallConsult", "OnTransferCallConsult", "[7,8]", nullptr},
    {25, "OnRemoteHoldCall", "OnRemoteHoldCall", "[7]", nullptr},
    {26, "OnRemoteUnHoldCall", "OnRemoteUnHoldCall", "[7]", nullptr},
    {27, "OnCallSessionTimeout", "OnCallSessionTimeout", "[7]", nullptr},
    {28, "OnIncomingCallTimeout", "OnIncomingCallTimeout", "[7]", nullptr},
    {29, "OnKezTeleTick", "OnKezTeleTick", "[12]", nullptr},
    {30, "OnDiagnosticSendSIP", "OnDiagnosticSendSIP", R"(["OPTIONS sip:a SIP/2.0\r\n\r\n","10.0.0.4",5060])",
     nullptr},
    {31, "OnDiagnosticRecvSIP", "OnDiagnosticRecvSIP", R"(["SIP/2.0 200 OK\r\n\r\n","10.0.0.4",5061])",
     nullptr},
    {32, "OnSendReqTransferCallTimeout", "OnSendReqTransferCallTimeout", "[7]", nullptr},
    {33, "OnSendReqTransferCallAccepted", "OnSendReqTransferCallAccepted", "[7]", nullptr},
    {34, "OnSendReqTransferCallFailed", "OnSendReqTransferCallFailed", R"([7,603,"Decline"])", nullptr},
    {35, "OnHoldCallSuccess", "OnHoldCallSuccess", "[7]", nullptr},
    {36, "OnHoldCallTrying", "OnHoldCallTrying", "[7]", nullptr},
    {37, "OnHoldCallTimeout", "OnHoldCallFailed", R"([7,-1,"no answer"])", nullptr},
    {38, "OnHoldCallFailed", "OnHoldCallFailed", R"([7,488,"Not Acceptable Here"])", nullptr},
    {39, "OnUnHoldCallSuccess", "OnUnHoldCallSuccess", "[7]", nullptr},
    {40, "OnUnHoldCallTrying", "OnUnHoldCallTrying", "[7]", nullptr},
    {41, "OnUnHoldCallTimeout", "OnUnHoldCallFailed", R"([7,-1,"no answer"])", nullptr},
    {42, "OnUnHoldCallFailed", "OnUnHoldCallFailed", R"([7,500,"Server Error"])", nullptr},
    {43, "OnCallSessionRecordedWaveREC", "OnCallSessionRecordedWaveREC", R"([7,"52494646000102ff"])",
     nullptr},
    {44, "OnChatMessageSuccess", "OnChatMessageResult", R"([21,100,102,0,"","hello"])", R"([21,"hello"])"},
    {45, "OnChatMessageTimeout", "OnChatMessageResult", R"([21,103,102,0,"","hello"])", R"([21,"hello"])"},
    {46, "OnChatMessageFailed", "OnChatMessageResult", R"([21,101,102,404,"Not Found","hello"])",
     R"([21,404,"Not Found","hello"])"},
    {47, "OnChatMessageTrying", "OnChatMessageResult", R"([21,102,102,100,"Trying","hello"])",
     R"([21,100,"Trying","hello"])"},
    {48, "OnChatTypingSuccess", "OnChatMessageResult", R"([22,100,100,0,"",""])", "[22,true]"},
    {49, "OnChatTypingTimeout", "OnChatMessageResult", R"([22,103,101,0,"",""])", "[22,false]"},
    {50, "OnChatTypingTrying", "OnChatMessageResult", R"([22,102,100,100,"Trying",""])",
     R"([22,true,100,"Trying"])"},
    {51, "OnChatTypingFailed", "OnChatMessageResult", R"([22,101,101,480,"Unavailable",""])",
     R"([22,false,480,"Unavailable"])"},
    {52, "OnChatMessageTextLine", "OnChatMessageReceived",
     R"([23,102,2,11,"","bob","101","F","T","hi","10.0.0.3",5060])",
     R"([23,11,"bob","101","F","T","hi","10.0.0.3",5060])"},
    {53, "OnChatMessageTextUser", "OnChatMessageReceived",
     R"([24,102,1,-1,"alice","alice","102","F","T","hi","10.0.0.2",5062])",
     R"([24,"alice","alice","102","F","T","hi","10.0.0.2",5062])"},
    {54, "OnChatTypingLine", "OnChatMessageReceived",
     R"([25,100,2,11,"","bob","101","F","T","","10.0.0.3",5060])",
     R"([25,true,11,"bob","101","F","T","10.0.0.3",5060])"},
    {55, "OnChatTypingUser", "OnChatMessageReceived",
     R"([26,101,1,-1,"alice","alice","102","F","T","","10.0.0.2",5062])",
     R"([26,false,"alice","alice","102","F","T","10.0.0.2",5062])"},
    {56, "OnPresenceNotifyLine", "OnPresenceNotify", R"([27,2,11,"","bob","101","F","T","10.0.0.3",5060])",
     R"([27,11,"bob","101","F","T","10.0.0.3",5060])"},
    {57, "OnPresenceNotifyUser", "OnPresenceNotify",
     R"([28,1,-1,"alice","alice","102","F","T","10.0.0.2",5062])",
     R"([28,"alice","alice","102","F","T","10.0.0.2",5062])"},
    {58, "OnSubscribeTimeout", "OnSubscribeTimeout", "[28]", nullptr},
    {59, "OnSubscribeFailed", "OnSubscribeFailed", R"([28,489,"Bad Event"])", nullptr},
    {60, "OnServerConnectingREC", "OnServerConnectingREC", R"([9,183,"Session Progress"])", nullptr},
    {61, "OnServerConnectedREC", "OnServerConnectedREC", "[9]", nullptr},
    {62, "OnServerFailedREC", "OnServerFailedREC", R"([9,true,false,503,"Unavailable"])",
     R"([9,503,"Unavailable"])"},
    {63, "OnServerTimeoutREC", "OnServerFailedREC", R"([9,false,true,0,""])", "[9]"},
    {64, "OnServerHungupREC", "OnServerHungupREC", "[9]", nullptr},
    {65, "OnAttackDetectedScanSIP", "OnAttackDetectedScanSIP", R"(["OPTIONS","203.0.113.5",5060,1])",
     nullptr},
    {66, "OnAttackDetectedFloodSIP", "OnAttackDetectedFloodSIP", R"(["203.0.113.5",5060,1])", nullptr},
    {67, "OnAttackDetectedBruteForceSIP", "OnAttackDetectedBruteForceSIP",
     R"(["REGISTER",12,"203.0.113.5",5060,1])", nullptr},
    {68, "OnCallSessionHangup", "OnCallSessionHangup", "[7]", nullptr},
    {69, "OnCallClosed", "OnCallClosed", "[7]", nullptr},
    {70, "OnCallReleased", "OnCallReleased", "[7]", nullptr},
    {71, "OnSendNotifySuccess", "OnSendNotifySuccess", "[30]", nullptr},
    {72, "OnSendNotifyFailed", "OnSendNotifyFailed", R"([30,408,"Timeout"])", nullptr},
    {73, "OnErrorCodeSIP", "OnErrorCodeSIP", R"([-1,286,"General pipe communication failure"])", nullptr},
};

// The callbacks delivered through the owner's direct queue.
inline const std::set<int> kDirect = {0, 1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 43, 68};

}  // namespace sipcoretest
