/*
 * Connects a telephony core to an owning server object, one feature class at a time: setup, lines,
 * chat, registrations, diagnostics, timers and NOTIFY results. Requests mostly go down to the
 * CKezTeleServerRoot method of the same name, and its bool result returns through Keep. Events
 * come up as On... calls and leave through Relay, tagged with a kRec constant that identifies the
 * event. Chat is the stateful part: an incoming message or typing notice is held in a relay until
 * it is accepted, rejected or swept after a shared hold time, while results for sent messages are
 * matched to their relay by chat number.
 */
#include "sip/layer/server_features.h"

#include <algorithm>
#include <atomic>

#include "sip/layer/chat_relay.h"
#include "sip/layer/layer_codes.h"
#include "sip/layer/layer_main.h"

// ---- main ----

CKezTeleMainSIP::CKezTeleMainSIP() {
    // Each feature class registers itself here under its own kRoot constant, so a new class needs
    // a constant of its own and the same call in its constructor.
    RegisterRoot(kRootMainSIP);
}

// The explicit CKezTeleServerRoot:: qualifier matters in all these forwarding methods: without it
// the call would resolve to this same method and recurse without end. The base runs first, and its
// result reaches the caller by way of Keep.
bool CKezTeleMainSIP::Initialize(const char* realm) {
    return Keep(CKezTeleServerRoot::Initialize(realm));
}
// Unlike the setters around it this yields no result, so nothing passes through Keep and a caller
// gets no success flag.
void CKezTeleMainSIP::StopCore() {
    CoreUnInitialize();
}
bool CKezTeleMainSIP::SetUserAgentName(const char* name) {
    return Keep(CKezTeleServerRoot::SetUserAgentName(name));
}
bool CKezTeleMainSIP::SetSessionNameSDP(const char* name) {
    return Keep(CKezTeleServerRoot::SetSessionNameSDP(name));
}
bool CKezTeleMainSIP::SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort) {
    return Keep(CKezTeleServerRoot::SetListenPortRangeRTP(firstPort, lastPort));
}
bool CKezTeleMainSIP::SetNetworkMediaRTP(const char* listenIp, int32_t startPort) {
    return Keep(CKezTeleServerRoot::SetNetworkMediaRTP(listenIp, startPort));
}
bool CKezTeleMainSIP::AddNetworkRouteSIP(const char* assignedIp, const char* routerIp) {
    return Keep(CKezTeleServerRoot::AddNetworkRouteSIP(assignedIp, routerIp));
}
bool CKezTeleMainSIP::AddNetworkRouteRTP(const char* assignedIp, const char* routerIp) {
    return Keep(CKezTeleServerRoot::AddNetworkRouteRTP(assignedIp, routerIp));
}
bool CKezTeleMainSIP::OpenNetworkUDP(const char* listenIp, int32_t port) {
    return Keep(CKezTeleServerRoot::OpenNetworkUDP(listenIp, port));
}
bool CKezTeleMainSIP::OpenNetworkTCP(const char* listenIp, int32_t port) {
    return Keep(CKezTeleServerRoot::OpenNetworkTCP(listenIp, port));
}
bool CKezTeleMainSIP::OpenNetworkTLS(const char* listenIp, int32_t port, const char* certificate) {
    return Keep(CKezTeleServerRoot::OpenNetworkTLS(listenIp, port, certificate));
}
bool CKezTeleMainSIP::AddCustomHeaderSIP(int32_t kind, const char* name, const char* value) {
    return Keep(CKezTeleServerRoot::AddCustomHeaderSIP(kind, name, value));
}
bool CKezTeleMainSIP::RemoveCustomHeaderSIP(int32_t kind, const char* name) {
    return Keep(CKezTeleServerRoot::RemoveCustomHeaderSIP(kind, name));
}
bool CKezTeleMainSIP::RemoveCustomHeaderAllSIP(int32_t kind) {
    return Keep(CKezTeleServerRoot::RemoveCustomHeaderAllSIP(kind));
}
bool CKezTeleMainSIP::ParseHeaderSIP(bool activate, int32_t kind, int32_t header) {
    return Keep(CKezTeleServerRoot::ParseHeaderSIP(activate, kind, header));
}
bool CKezTeleMainSIP::AttackDetectScanSIP(const char* domain) {
    return Keep(CKezTeleServerRoot::AttackDetectScanSIP(domain));
}
bool CKezTeleMainSIP::AttackDetectFloodSIP(int32_t limit) {
    return Keep(CKezTeleServerRoot::AttackDetectFloodSIP(limit));
}
bool CKezTeleMainSIP::AttackDetectBruteForceSIP(int32_t failures, int32_t interval) {
    return Keep(CKezTeleServerRoot::AttackDetectBruteForceSIP(failures, interval));
}

// Hands the header to ReportParseHeaderSIP, which does the relaying. The three leading numbers are
// all int32_t, so swapping resource, kind and header would still compile; keep the order the same
// in both signatures.
void CKezTeleMainSIP::OnParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                                       const char* value) {
    ReportParseHeaderSIP(resource, kind, header, name, value);
}

void CKezMainSIP::ReportParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                                       const char* value) {
    Relay<kRecParseHeaderSIP>(resource, kind, header, name, value);
}
void CKezMainSIP::OnAttackDetectedScanSIP(const char* method, const char* address, int32_t port,
                                          int32_t addressType) {
    Relay<kRecAttackDetectedScanSIP>(method, address, port, addressType);
}
void CKezMainSIP::OnAttackDetectedFloodSIP(const char* address, int32_t port, int32_t addressType) {
    Relay<kRecAttackDetectedFloodSIP>(address, port, addressType);
}
// The failure count sits between method and address, unlike in the scan and flood events, so the
// argument lists of the three are not interchangeable.
void CKezMainSIP::OnAttackDetectedBruteForceSIP(const char* method, int32_t failures, const char* address,
                                                int32_t port, int32_t addressType) {
    Relay<kRecAttackDetectedBruteForceSIP>(method, failures, address, port, addressType);
}
// Errors go straight to the owner's error log instead of through Relay. With no owner set the
// error is dropped silently, and the null check is what makes a call in that state harmless.
void CKezMainSIP::OnErrorCodeSIP(int32_t code, const char* text) {
    if (owner_) owner_->RelayErrorLog(code, text);
}

// ---- lines ----

CKezTeleLineSIP::CKezTeleLineSIP() {
    RegisterRoot(kRootLineSIP);
}

// All twelve arguments pass through unchanged and in the same order. Many neighbours share the
// type const char*, so a swapped pair, such as userName and authLogin, would compile without a
// warning.
bool CKezTeleLineSIP::AddLine(const char* line, int32_t type, const char* displayName, const char* userName,
                              const char* authLogin, const char* authPassword, const char* realm,
                              const char* serverAddress, int32_t serverPort, const char* furtherText,
                              int32_t furtherValue, const char* codecs) {
    return Keep(CKezTeleServerRoot::AddLine(line, type, displayName, userName, authLogin, authPassword, realm,
                                            serverAddress, serverPort, furtherText, furtherValue, codecs));
}
bool CKezTeleLineSIP::RegisterLine(const char* line, int32_t expiry) {
    return Keep(CKezTeleServerRoot::RegisterLine(line, expiry));
}
bool CKezTeleLineSIP::UnRegisterLine(const char* line) {
    return Keep(CKezTeleServerRoot::UnRegisterLine(line));
}

void CKezLineSIP::OnLineRegisterTrying(const char* line) {
    Relay<kRecLineRegisterTrying>(line);
}
// A failed registration carries status and reason along with the line, while the trying and
// success events carry the line alone. The unregister trio below follows the same pattern.
void CKezLineSIP::OnLineRegisterFailed(const char* line, int32_t status, const char* reason) {
    Relay<kRecLineRegisterFailed>(line, status, reason);
}
void CKezLineSIP::OnLineRegisterSuccess(const char* line) {
    Relay<kRecLineRegisterSuccess>(line);
}
void CKezLineSIP::OnLineUnRegisterTrying(const char* line) {
    Relay<kRecLineUnRegisterTrying>(line);
}
void CKezLineSIP::OnLineUnRegisterFailed(const char* line, int32_t status, const char* reason) {
    Relay<kRecLineUnRegisterFailed>(line, status, reason);
}
void CKezLineSIP::OnLineUnRegisterSuccess(const char* line) {
    Relay<kRecLineUnRegisterSuccess>(line);
}

// ---- chat ----

namespace {

// Hold time in milliseconds, two minutes by default. It is one value for the whole process, shared
// by all chat objects, and atomic so it can be changed on one thread while another reads it.
std::atomic<int64_t> g_chatHoldMs{120000};

// Peer kinds stored with a held message, telling whether its name is a line or a user. The
// presence handlers pass the same 1 and 0 as plain literals, so the two places must change
// together.
constexpr int32_t kPeerLine = 1;
constexpr int32_t kPeerUser = 0;

}  // namespace

// Applies to messages already held as well, because SweepHeld reads the value afresh on each run.
// A sweep timer that is already running keeps its old period until it stops and is armed again.
// Relaxed ordering is enough, since no other data is published along with the number.
void SetChatHoldTimeoutSIP(std::chrono::milliseconds timeout) {
    g_chatHoldMs.store(timeout.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds GetChatHoldTimeoutSIP() {
    return std::chrono::milliseconds(g_chatHoldMs.load(std::memory_order_relaxed));
}

CKezTeleChatSIP::CKezTeleChatSIP() {
    RegisterRoot(kRootChatSIP);
    ClearChatRelays();
}

CKezTeleChatSIP::~CKezTeleChatSIP() {
    // Stops the timer before the relays are cleared, so that sweeping ends before the entries it
    // works on are taken away.
    sweep_.StopTimer();
    ClearChatRelays();
}

// Releases a held message to the given peer. The two failures are told apart by error code: an
// unknown chat number, for example one already swept, gives kErrorNoSuchValueSIP, while a relay
// that was found but could not be delivered gives kErrorBadParameterSIP.
bool CKezTeleChatSIP::AcceptChatMessage(int32_t chat, int32_t peerType, const char* peerName) {
    CChatRelaySIP* relay = FindReceivedChatRelay(chat);
    if (!relay) return Fail(kErrorNoSuchValueSIP);
    if (!DeliverChatRelay(relay, peerType, peerName)) return Fail(kErrorBadParameterSIP);
    return true;
}

// A chat number with no held relay is ignored, and since nothing is returned the caller cannot
// tell that case from a completed rejection.
void CKezTeleChatSIP::RejectChatMessage(int32_t chat, int32_t status, const char* reason) {
    if (CChatRelaySIP* relay = FindReceivedChatRelay(chat)) RejectChatRelay(relay, status, reason);
}

// Creates a new relay for each outgoing message and returns the number that SendChatRelay gives
// it. On failure that number is -1: the error is recorded through Fail, whose own result is
// unused, and the caller still receives -1.
int32_t CKezTeleChatSIP::SendChatMessage(bool textMessage, bool typing, const char* from, const char* to,
                                         const char* text, int32_t peerType, const char* peerName) {
    const int32_t id =
        SendChatRelay(CreateChatRelay(this), textMessage, typing, from, to, text, peerType, peerName);
    if (id == -1) Fail(kErrorBadParameterSIP);
    return id;
}

void CKezTeleChatSIP::OnChatMessageTextLine(int32_t chat, const char* line, const char* from, const char* to,
                                            const char* text, const char* sourceIp, int32_t sourcePort) {
    // A repeated event for a chat number still held is dropped before a second relay is created,
    // so the first copy stays and accept or reject finds a single entry. Text and typing events
    // make the same check, so they share one number space.
    if (HasReceivedChatRelay(chat)) return;
    HoldChatText(CreateChatRelay(this), chat, kPeerLine, line, from, to, text, sourceIp, sourcePort);
    // Arming comes after holding, so the sweep that follows already has this relay to count and
    // does not stop the timer for lack of work.
    ArmSweep();
}

void CKezTeleChatSIP::OnChatMessageTextUser(int32_t chat, const char* user, const char* from, const char* to,
                                            const char* text, const char* sourceIp, int32_t sourcePort) {
    if (HasReceivedChatRelay(chat)) return;
    HoldChatText(CreateChatRelay(this), chat, kPeerUser, user, from, to, text, sourceIp, sourcePort);
    ArmSweep();
}

void CKezTeleChatSIP::OnChatTypingLine(int32_t chat, bool active, const char* line, const char* from,
                                       const char* to, const char* sourceIp, int32_t sourcePort) {
    if (HasReceivedChatRelay(chat)) return;
    // The active flag moves from second place in the event to a place after the addresses in
    // HoldChatTyping. Typing notices are otherwise held and timed out just like texts.
    HoldChatTyping(CreateChatRelay(this), chat, kPeerLine, line, from, to, active, sourceIp, sourcePort);
    ArmSweep();
}

void CKezTeleChatSIP::OnChatTypingUser(int32_t chat, bool active, const char* user, const char* from,
                                       const char* to, const char* sourceIp, int32_t sourcePort) {
    if (HasReceivedChatRelay(chat)) return;
    HoldChatTyping(CreateChatRelay(this), chat, kPeerUser, user, from, to, active, sourceIp, sourcePort);
    ArmSweep();
}

// Presence is reported at once, with no relay, no duplicate check and no sweep, so it needs no
// accept or reject. The literal 1 marks the name as a line; the user variant passes 0.
void CKezTeleChatSIP::OnPresenceNotifyLine(int32_t subscription, const char* line, const char* from,
                                           const char* to, const char* sourceIp, int32_t sourcePort) {
    ReportPresenceNotify(subscription, from, to, 1, line, sourceIp, sourcePort);
}

void CKezTeleChatSIP::OnPresenceNotifyUser(int32_t subscription, const char* user, const char* from,
                                           const char* to, const char* sourceIp, int32_t sourcePort) {
    ReportPresenceNotify(subscription, from, to, 0, user, sourceIp, sourcePort);
}

// Results are looked up among sent relays, not received ones. A result whose number matches no
// sent relay, such as a late one, is ignored; the failed and timeout handlers behave the same way.
void CKezTeleChatSIP::OnChatMessageSuccess(int32_t chat) {
    if (CChatRelaySIP* relay = FindSentChatRelay(chat)) OnChatRelaySuccess(relay);
}

void CKezTeleChatSIP::OnChatMessageFailed(int32_t chat, int32_t status, const char* reason) {
    if (CChatRelaySIP* relay = FindSentChatRelay(chat)) OnChatRelayFailed(relay, status, reason);
}

void CKezTeleChatSIP::OnChatMessageTimeout(int32_t chat) {
    if (CChatRelaySIP* relay = FindSentChatRelay(chat)) OnChatRelayTimeout(relay);
}

void CKezTeleChatSIP::ArmSweep() {
    // A running timer is left alone. Restarting it with each new message could keep pushing the
    // next sweep back under steady traffic.
    if (sweep_.IsRunning()) return;
    // Often enough that a relay waits at most a quarter beyond its hold time.
    const int64_t hold = GetChatHoldTimeoutSIP().count();
    // The period is a quarter of the hold time, kept between 10 and 5000 ms. The default 120000
    // gives 30000, cut to 5000; a hold of 8000 gives 2000; a hold of 20 gives 5, raised to 10.
    // Clamping in 64 bits before the cast also keeps a zero, negative or huge hold time from
    // becoming a bad unsigned period.
    sweep_.StartTimer(static_cast<uint32_t>(std::clamp<int64_t>(hold / 4, 10, 5000)));
}

void CKezTeleChatSIP::SweepHeld() {
    // Relays held since before this moment count as expired: with the default hold time, those
    // older than two minutes. The steady clock keeps changes to the system time from expiring
    // messages early or late.
    const auto before = std::chrono::steady_clock::now() - GetChatHoldTimeoutSIP();
    // A count of zero ends the timer, so an idle chat object does no periodic work. The next
    // incoming text or typing event starts it again through ArmSweep.
    if (SweepHeldChatRelays(before) == 0) sweep_.StopTimer();
}

void CKezChatSIP::ReportChatMessageText(int32_t chat, const char* from, const char* to, const char* text,
                                        int32_t peerType, const char* peerName, const char* sourceIp,
                                        int32_t sourcePort) {
    Relay<kRecChatMessageText>(chat, from, to, text, peerType, peerName, sourceIp, sourcePort);
}
void CKezChatSIP::ReportChatTypingText(int32_t chat, const char* from, const char* to, bool active,
                                       int32_t peerType, const char* peerName, const char* sourceIp,
                                       int32_t sourcePort) {
    Relay<kRecChatTypingText>(chat, from, to, active, peerType, peerName, sourceIp, sourcePort);
}
// lineFlag is 1 when name is a line and 0 when it is a user, as set by the two presence handlers.
void CKezChatSIP::ReportPresenceNotify(int32_t subscription, const char* from, const char* to, int32_t lineFlag,
                                       const char* name, const char* sourceIp, int32_t sourcePort) {
    Relay<kRecPresenceNotify>(subscription, from, to, lineFlag, name, sourceIp, sourcePort);
}
void CKezChatSIP::ReportChatSendSuccess(int32_t chat) {
    Relay<kRecChatMessageSuccess>(chat);
}
void CKezChatSIP::ReportChatSendFailed(int32_t chat, int32_t status, const char* reason) {
    Relay<kRecChatMessageFailed>(chat, status, reason);
}
void CKezChatSIP::ReportChatSendTimeout(int32_t chat) {
    Relay<kRecChatMessageTimeout>(chat);
}
void CKezChatSIP::OnSubscribeTimeout(int32_t subscription) {
    Relay<kRecSubscribeTimeout>(subscription);
}
void CKezChatSIP::OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason) {
    Relay<kRecSubscribeFailed>(subscription, status, reason);
}

// ---- users and registrations ----

CKezTeleRegisterSIP::CKezTeleRegisterSIP() {
    RegisterRoot(kRootRegisterSIP);
}

bool CKezTeleRegisterSIP::AddUser(const char* user, const char* password, const char* codecs) {
    return Keep(CKezTeleServerRoot::AddUser(user, password, codecs));
}
bool CKezTeleRegisterSIP::AcceptRegister(int32_t reg) {
    return Keep(CKezTeleServerRoot::AcceptRegister(reg));
}
bool CKezTeleRegisterSIP::AttachRegister(int32_t reg, const char* user) {
    return Keep(CKezTeleServerRoot::AttachRegister(reg, user));
}
bool CKezTeleRegisterSIP::AuthRegister(int32_t reg) {
    return Keep(CKezTeleServerRoot::AuthRegister(reg));
}
bool CKezTeleRegisterSIP::RejectRegister(int32_t reg, int32_t status, const char* reason) {
    return Keep(CKezTeleServerRoot::RejectRegister(reg, status, reason));
}
// Calls the core directly instead of going through CKezTeleServerRoot and Keep, so it has to
// record the failure itself. The core's last error is read straight after the failed call, before
// another core call could replace it.
bool CKezTeleRegisterSIP::RegisterUserExpiry(int32_t expiry) {
    if (CoreRegisterUserExpiry(expiry)) return true;
    return Fail(GetCoreLastError());
}

void CKezRegisterSIP::OnRegisterUser(const char* user, const char* domain, const char* userAgent,
                                     const char* sourceIp, int32_t sourcePort, int32_t reg) {
    Relay<kRecRegisterUser>(user, domain, userAgent, sourceIp, sourcePort, reg);
}
// sourcePort and reg are neighbouring int32_t values, so a swap would go unnoticed by the
// compiler. The failed event adds an alias flag at the end, while the unregister event keeps just
// the user and that flag.
void CKezRegisterSIP::OnRegisterUserSuccess(const char* user, const char* sourceIp, int32_t sourcePort,
                                            int32_t reg) {
    Relay<kRecRegisterUserSuccess>(user, sourceIp, sourcePort, reg);
}
void CKezRegisterSIP::OnRegisterUserFailed(const char* user, const char* sourceIp, int32_t sourcePort, int32_t reg,
                                           bool alias) {
    Relay<kRecRegisterUserFailed>(user, sourceIp, sourcePort, reg, alias);
}
void CKezRegisterSIP::OnUnRegisterUser(const char* user, bool alias) {
    Relay<kRecUnRegisterUser>(user, alias);
}

// ---- diagnostics ----

CKezTeleDiagnosticLog::CKezTeleDiagnosticLog() {
    RegisterRoot(kRootDiagnosticLog);
}

// Sent and received traffic take separate paths with identical arguments. The direction survives
// solely in which Report method, and so which record constant, is used; crossing them would
// mislabel the log.
void CKezTeleDiagnosticLog::OnDiagnosticSendSIP(const char* text, const char* address, int32_t port) {
    ReportDiagnosticSend(text, address, port);
}
void CKezTeleDiagnosticLog::OnDiagnosticRecvSIP(const char* text, const char* address, int32_t port) {
    ReportDiagnosticRecv(text, address, port);
}

void CKezDiagnosticLog::ReportDiagnosticSend(const char* text, const char* address, int32_t port) {
    Relay<kRecDiagnosticSendSIP>(text, address, port);
}
void CKezDiagnosticLog::ReportDiagnosticRecv(const char* text, const char* address, int32_t port) {
    Relay<kRecDiagnosticRecvSIP>(text, address, port);
}

// ---- application timers ----

CKezTeleTick::CKezTeleTick() {
    RegisterRoot(kRootTick);
}

// The tick number is chosen by the caller and is the one value that OnKezTeleTick reports, so an
// application running several timers needs distinct numbers to tell them apart.
bool CKezTeleTick::StartKezTeleTick(int32_t tick, int32_t elapseMs) {
    return Keep(CKezTeleServerRoot::StartKezTeleTick(tick, elapseMs));
}
bool CKezTeleTick::StopKezTeleTick(int32_t tick) {
    return Keep(CKezTeleServerRoot::StopKezTeleTick(tick));
}

void CKezTick::OnKezTeleTick(int32_t tick) {
    Relay<kRecKezTeleTick>(tick);
}

// ---- NOTIFY results ----

CKezTeleNotifySIP::CKezTeleNotifySIP() {
    RegisterRoot(kRootNotifySIP);
}

void CKezNotifySIP::OnSendNotifySuccess(int32_t notify) {
    Relay<kRecSendNotifySuccess>(notify);
}
// The notify number links the result to its request; a failure adds the status and reason, which
// the success event has no use for.
void CKezNotifySIP::OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason) {
    Relay<kRecSendNotifyFailed>(notify, status, reason);
}
