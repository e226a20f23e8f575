/*
 * Hands SIP operations to the base class CKezServerLibSIP and stores the code of a failed one in
 * lastError_ for GetLastError. Operations that name a line turn the name into the core's numeric
 * id first, through two maps: linesById_ owns the records and linesByName_ points into them. Call
 * records in calls_ supply the codec lists and texts that callers leave out, and carry the
 * connected and early media flags. Core calls and root hooks may change these tables, so methods
 * copy what they need beforehand and look a record up again afterwards. A line must be added
 * before an operation can name it.
 */
#include "sip/layer/server_ex_lib_sip.h"

#include <utility>

#include "sip/layer/layer_codes.h"

namespace {

// The same -1 that DialLine and DialUser return on failure, so a caller that passes such a result
// on is stopped by the guards in MakeCall, CloseCall and SendStatusResponse.
constexpr int32_t kNoCall = -1;

// Lets AddLine hand the core an empty string where its own caller gave a null pointer.
const char* TextOrEmpty(const char* text) {
    return text ? text : "";
}

// Makes the key of linesByName_. Insert, find and remove must all go through the same
// lower-casing, or a line added as "Trunk" could not be found or removed as "trunk". Callers have
// already ruled out null and empty names.
CSysStringA LowerName(const char* name) {
    CSysStringA key(name);
    key.MakeLower();
    return key;
}

}  // namespace

// Returns one of its arguments or the static fallback, without copying, so the result lives only
// as long as the argument it came from; callers put it into a string of their own. Null and empty
// count the same: with peerList "" and preferred null the result is "32", while a peerList that
// has text wins whatever the preference says.
const char* ChooseCodecsExSIP(const char* peerList, const char* preferred) {
    if (!IsEmptyText(peerList)) return peerList;
    if (!IsEmptyText(preferred)) return preferred;
    return CKezServerExLibSIP::kFallbackCodecs;
}

CKezServerExLibSIP::CKezServerExLibSIP(MainServerFactorySIP factory) : CKezServerLibSIP(std::move(factory)) {}

// The name map is emptied before the id map because its raw pointers refer to records the id map
// owns. The base class destructor runs after this body, so the tables are already empty by the
// time the core goes down.
CKezServerExLibSIP::~CKezServerExLibSIP() {
    calls_.RemoveAll();
    linesByName_.RemoveAll();
    linesById_.RemoveAll();
}

// ---- roots ----

void CKezServerExLibSIP::RegisterRoot(CKezTeleServerRoot* root, int32_t index) {
    // An index out of range is ignored without an error. A slot that is already taken is
    // overwritten, and the table holds plain pointers it does not delete, so a root has to
    // unregister before it is destroyed.
    if (index < 0 || index >= kServerRootCount) return;
    roots_[index] = root;
}

int32_t CKezServerExLibSIP::UnregisterRoot(const CKezTeleServerRoot* root) {
    for (int32_t i = 0; i < kServerRootCount; ++i) {
        // The test of root matters: a null argument would otherwise match the first empty slot and
        // return its index as if something had been removed. A root registered in several slots
        // needs one call for each.
        if (roots_[i] == root && root) {
            roots_[i] = nullptr;
            return i;
        }
    }
    return -1;
}

int32_t CKezServerExLibSIP::CountRoots() const {
    int32_t count = 0;
    // Counts filled slots, not distinct roots: one root registered at two indexes counts as two.
    for (const auto* root : roots_)
        if (root) ++count;
    return count;
}

// Yields null both for an index out of range and for an empty slot, so callers need a single test.
CKezTeleServerRoot* CKezServerExLibSIP::Root(int32_t index) const {
    return index >= 0 && index < kServerRootCount ? roots_[index] : nullptr;
}

// ---- helpers ----

bool CKezServerExLibSIP::Check(bool ok) {
    if (!ok) lastError_ = CKezServerLibSIP::GetLastErrorCode();
    return ok;
}

int32_t CKezServerExLibSIP::CheckId(int32_t id) {
    // Only -1 means failure here; other negative values are returned as ordinary ids. That matters
    // because NextLineId can produce ids that are negative once cast to int32_t.
    if (id == -1) lastError_ = CKezServerLibSIP::GetLastErrorCode();
    return id;
}

// Text getters have no separate success flag, so an empty result is taken as the failure.
CSysStringA CKezServerExLibSIP::CheckText(CSysStringA text) {
    if (text.IsEmpty()) lastError_ = CKezServerLibSIP::GetLastErrorCode();
    return text;
}

// The pointer belongs to calls_ and is good only while the record stays there. Do not keep it
// across a core call or a root hook; ask again afterwards, as AcceptCall does.
CCallRecordExSIP* CKezServerExLibSIP::Call(int32_t call) {
    auto* record = calls_.Find(call);
    return record ? record->get() : nullptr;
}

const CCallRecordExSIP* CKezServerExLibSIP::Call(int32_t call) const {
    const auto* record = calls_.Find(call);
    return record ? record->get() : nullptr;
}

CCallRecordExSIP* CKezServerExLibSIP::MakeCall(int32_t call) {
    // Refusing -1 keeps the result of a failed dial from becoming a key in the table.
    if (call == kNoCall) return nullptr;
    if (CCallRecordExSIP* record = Call(call)) return record;
    auto record = std::make_unique<CCallRecordExSIP>();
    // Moving the unique_ptr hands over ownership but leaves the record at its address, so this
    // pointer still holds after a successful insert. After a failed insert it must not be used,
    // hence the null return.
    CCallRecordExSIP* raw = record.get();
    if (!calls_.Insert(call, std::move(record))) return nullptr;
    return raw;
}

const CCallRecordExSIP* CKezServerExLibSIP::FindCall(int32_t call) const {
    return Call(call);
}

// Finds a line regardless of letter case. An empty or null name is turned away before a key is
// built from it. The record is owned by linesById_, so the pointer ends with RemoveLine.
CLineRecordExSIP* CKezServerExLibSIP::Line(const char* name) const {
    if (IsEmptyText(name)) return nullptr;
    CLineRecordExSIP* const* record = linesByName_.Find(LowerName(name).GetText());
    return record ? *record : nullptr;
}

CLineRecordExSIP* CKezServerExLibSIP::LineById(int32_t id) const {
    const auto* record = linesById_.Find(id);
    return record ? record->get() : nullptr;
}

const CLineRecordExSIP* CKezServerExLibSIP::FindLine(const char* name) const {
    return Line(name);
}

const CLineRecordExSIP* CKezServerExLibSIP::FindLineById(int32_t id) const {
    return LineById(id);
}

// Steps the counter until it reaches an id no current line holds. The counter starts at 10, so the
// first line gets 11. It is unsigned, so wrapping is well defined: after 0xFFFFFFFE comes
// 0xFFFFFFFF, which is -1 when cast, and adding 10 takes it past zero to 9.
int32_t CKezServerExLibSIP::NextLineId() {
    // 0 and -1 mean "no line" to the core; ids in use are skipped, none is reused.
    auto advance = [this] {
        ++nextLineId_;
        if (nextLineId_ == 0 || nextLineId_ == 0xFFFFFFFFu) nextLineId_ += 10;
    };
    advance();
    while (LineById(static_cast<int32_t>(nextLineId_))) advance();
    return static_cast<int32_t>(nextLineId_);
}

// The gate for operations that name a line. It stores its own error, so callers that see -1 return
// at once and must not go through Check, which would replace that code with the core's.
int32_t CKezServerExLibSIP::LineIdOf(const char* name) {
    if (const CLineRecordExSIP* line = Line(name)) return line->id;
    Fail(kErrorNoSuchValueSIP);
    return -1;
}

// ---- operations passed through ----

bool CKezServerExLibSIP::Initialize(const char* realm) {
    // The core takes one word it does not read; the realm travels in it.
    return Check(CKezServerLibSIP::Initialize(const_cast<char*>(realm)));
}

// The pattern of the operations below: call the base method of the same name and pass its result
// through Check. The CKezServerLibSIP:: qualifier is essential, since the bare name would find
// this method again and recurse without end.
bool CKezServerExLibSIP::AcceptRegister(int32_t reg) {
    return Check(CKezServerLibSIP::AcceptRegister(reg));
}

bool CKezServerExLibSIP::AddCustomHeaderSIP(int32_t kind, const char* name, const char* value) {
    return Check(CKezServerLibSIP::AddCustomHeaderSIP(kind, name, value));
}

bool CKezServerExLibSIP::AddNetworkRouteRTP(const char* assignedIp, const char* routerIp) {
    return Check(CKezServerLibSIP::AddNetworkRouteRTP(assignedIp, routerIp));
}

bool CKezServerExLibSIP::AddNetworkRouteSIP(const char* assignedIp, const char* routerIp) {
    return Check(CKezServerLibSIP::AddNetworkRouteSIP(assignedIp, routerIp));
}

bool CKezServerExLibSIP::AttachCallPipe(int32_t call, const char* pipe) {
    return Check(CKezServerLibSIP::AttachCallPipe(call, pipe));
}

bool CKezServerExLibSIP::AttachRegister(int32_t reg, const char* user) {
    return Check(CKezServerLibSIP::AttachRegister(reg, user));
}

bool CKezServerExLibSIP::AttackDetectBruteForceSIP(int32_t failures, int32_t intervalSeconds) {
    return Check(CKezServerLibSIP::AttackDetectBruteForceSIP(failures, intervalSeconds));
}

bool CKezServerExLibSIP::AttackDetectFloodSIP(int32_t requestsPerSecond) {
    return Check(CKezServerLibSIP::AttackDetectFloodSIP(requestsPerSecond));
}

bool CKezServerExLibSIP::AttackDetectScanSIP(const char* domain) {
    return Check(CKezServerLibSIP::AttackDetectScanSIP(domain));
}

bool CKezServerExLibSIP::AudioSessionLost(int32_t call, int32_t seconds) {
    return Check(CKezServerLibSIP::AudioSessionLost(call, seconds));
}

bool CKezServerExLibSIP::AuthRegister(int32_t reg) {
    return Check(CKezServerLibSIP::AuthRegister(reg));
}

bool CKezServerExLibSIP::DetectDigitDTMF(int32_t type, int32_t call, bool enable) {
    return Check(CKezServerLibSIP::DetectDigitDTMF(type, call, enable));
}

bool CKezServerExLibSIP::EnableDiagnosticSIP(bool received, bool sent) {
    return Check(CKezServerLibSIP::EnableDiagnosticSIP(received, sent));
}

bool CKezServerExLibSIP::StartKezTeleTick(int32_t tick, int32_t intervalMs) {
    return Check(CKezServerLibSIP::StartKezTeleTick(tick, intervalMs));
}

bool CKezServerExLibSIP::StopKezTeleTick(int32_t tick) {
    return Check(CKezServerLibSIP::StopKezTeleTick(tick));
}

bool CKezServerExLibSIP::MuteCallVoice(int32_t call, bool towardPeer, bool towardPipe) {
    return Check(CKezServerLibSIP::MuteCallVoice(call, towardPeer, towardPipe));
}

bool CKezServerExLibSIP::OpenNetworkUDP(const char* listenIp, int32_t port) {
    return Check(CKezServerLibSIP::OpenNetworkUDP(listenIp, port));
}

bool CKezServerExLibSIP::OpenNetworkTCP(const char* listenIp, int32_t port) {
    return Check(CKezServerLibSIP::OpenNetworkTCP(listenIp, port));
}

bool CKezServerExLibSIP::OpenNetworkTLS(const char* listenIp, int32_t port, const char* certificate) {
    return Check(CKezServerLibSIP::OpenNetworkTLS(listenIp, port, certificate));
}

bool CKezServerExLibSIP::ParseHeaderSIP(bool activate, int32_t kind, int32_t header) {
    return Check(CKezServerLibSIP::ParseHeaderSIP(activate, kind, header));
}

// Returns an id instead of a flag, so it goes through CheckId, where -1 is the failure. The
// subscribe and send operations that return ids do the same.
int32_t CKezServerExLibSIP::LoadWave(const char* file, const CSysByteBlock* memory) {
    return CheckId(CKezServerLibSIP::LoadWave(file, memory));
}

bool CKezServerExLibSIP::SetPlayWaveState(int32_t call, int32_t value) {
    return Check(CKezServerLibSIP::SetPlayWaveState(call, value));
}

bool CKezServerExLibSIP::PlayWaveOption(int32_t wave, int32_t call, int32_t level) {
    return Check(CKezServerLibSIP::PlayWaveOption(wave, call, level));
}

bool CKezServerExLibSIP::PlayWaveEx(int32_t wave, int32_t call, bool mix, int32_t startMs) {
    return Check(CKezServerLibSIP::PlayWaveEx(wave, call, mix, startMs));
}

bool CKezServerExLibSIP::StopPlayWave(int32_t wave, int32_t call) {
    return Check(CKezServerLibSIP::StopPlayWave(wave, call));
}

bool CKezServerExLibSIP::RecordWavePause(bool pause, int32_t call) {
    return Check(CKezServerLibSIP::RecordWavePause(pause, call));
}

bool CKezServerExLibSIP::RecordWaveSetCacheSize(int32_t size) {
    return Check(CKezServerLibSIP::RecordWaveSetCacheSize(size));
}

bool CKezServerExLibSIP::RecordWaveStart(const char* file, int32_t call, int32_t type) {
    return Check(CKezServerLibSIP::RecordWaveStart(file, call, type));
}

bool CKezServerExLibSIP::RecordWaveStop(int32_t call) {
    return Check(CKezServerLibSIP::RecordWaveStop(call));
}

bool CKezServerExLibSIP::RejectRegister(int32_t reg, int32_t status, const char* reason) {
    return Check(CKezServerLibSIP::RejectRegister(reg, status, reason));
}

bool CKezServerExLibSIP::RemoveCustomHeaderSIP(int32_t kind, const char* name) {
    return Check(CKezServerLibSIP::RemoveCustomHeaderSIP(kind, name));
}

bool CKezServerExLibSIP::RemoveCustomHeaderAllSIP(int32_t kind) {
    return Check(CKezServerLibSIP::RemoveCustomHeaderAllSIP(kind));
}

bool CKezServerExLibSIP::WriteCallMediaData(int32_t call, const CSysByteBlock* block) {
    return Check(CKezServerLibSIP::WriteCallMediaData(call, block));
}

bool CKezServerExLibSIP::AcceptChatMessage(int32_t chat) {
    return Check(CKezServerLibSIP::AcceptChatMessage(chat));
}

bool CKezServerExLibSIP::RejectChatMessage(int32_t chat, int32_t status, const char* reason) {
    return Check(CKezServerLibSIP::RejectChatMessage(chat, status, reason));
}

bool CKezServerExLibSIP::RespondSubscribe(int32_t subscription, int32_t status, const char* reason) {
    return Check(CKezServerLibSIP::RespondSubscribe(subscription, status, reason));
}

bool CKezServerExLibSIP::SubscribePresenceUserById(int32_t subscription, const char* from,
                                                   const char* target) {
    return Check(CKezServerLibSIP::SubscribePresenceUserById(subscription, from, target));
}

int32_t CKezServerExLibSIP::SubscribePresenceUser(const char* from, const char* target) {
    return CheckId(CKezServerLibSIP::SubscribePresenceUser(from, target));
}

bool CKezServerExLibSIP::SendDigitDTMF(int32_t type, int32_t call, int32_t digit) {
    return Check(CKezServerLibSIP::SendDigitDTMF(type, call, digit));
}

int32_t CKezServerExLibSIP::SendChatMessageUser(const char* from, const char* to, const char* text) {
    return CheckId(CKezServerLibSIP::SendChatMessageUser(from, to, text));
}

int32_t CKezServerExLibSIP::SendChatTypingUser(bool active, const char* from, const char* to) {
    return CheckId(CKezServerLibSIP::SendChatTypingUser(active, from, to));
}

int32_t CKezServerExLibSIP::SendNotifyUser(const char* user, const char* user1, const char* user2) {
    return CheckId(CKezServerLibSIP::SendNotifyUser(user, user1, user2));
}

bool CKezServerExLibSIP::HoldCall(int32_t call) {
    return Check(CKezServerLibSIP::HoldCall(call));
}

bool CKezServerExLibSIP::UnHoldCall(int32_t call) {
    return Check(CKezServerLibSIP::UnHoldCall(call));
}

bool CKezServerExLibSIP::SendReqTransferCallBlind(int32_t call, const char* target) {
    return Check(CKezServerLibSIP::SendReqTransferCallBlind(call, target));
}

bool CKezServerExLibSIP::SendReqTransferCallConsult(int32_t call, int32_t otherCall) {
    return Check(CKezServerLibSIP::SendReqTransferCallConsult(call, otherCall));
}

bool CKezServerExLibSIP::SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort) {
    return Check(CKezServerLibSIP::SetListenPortRangeRTP(firstPort, lastPort));
}

bool CKezServerExLibSIP::SetNetworkMediaRTP(const char* listenIp, int32_t startPort) {
    return Check(CKezServerLibSIP::SetNetworkMediaRTP(listenIp, startPort));
}

bool CKezServerExLibSIP::SetExtDataREC(int32_t call, const char* text) {
    return Check(CKezServerLibSIP::SetExtDataREC(call, text));
}

bool CKezServerExLibSIP::SetSessionNameSDP(const char* name) {
    return Check(CKezServerLibSIP::SetSessionNameSDP(name));
}

bool CKezServerExLibSIP::SetUserAgentName(const char* name) {
    return Check(CKezServerLibSIP::SetUserAgentName(name));
}

bool CKezServerExLibSIP::AcceptTransferCall(int32_t call) {
    return Check(CKezServerLibSIP::AcceptTransferCall(call));
}

bool CKezServerExLibSIP::RejectTransferCall(int32_t call) {
    return Check(CKezServerLibSIP::RejectTransferCall(call));
}

bool CKezServerExLibSIP::SetCallMediaValue(int32_t call, int32_t value) {
    return Check(CKezServerLibSIP::SetCallMediaValue(call, value));
}

// An empty id counts as a failure and stores the core's error, as with the codec and user agent
// getters that follow.
CSysStringA CKezServerExLibSIP::GetCallIdSIP(int32_t call) {
    return CheckText(CKezServerLibSIP::GetCallIdSIP(call));
}

CSysStringA CKezServerExLibSIP::GetCallCodecList(int32_t call) {
    return CheckText(CKezServerLibSIP::GetCallCodecList(call));
}

CSysStringA CKezServerExLibSIP::GetCallCodecListEx(int32_t call) {
    return CheckText(CKezServerLibSIP::GetCallCodecListEx(call));
}

CSysStringA CKezServerExLibSIP::GetUserAgentNameCall(int32_t call) {
    return CheckText(CKezServerLibSIP::GetUserAgentNameCall(call));
}

// Not passed through CheckText: an empty text here is returned as it is and leaves lastError_
// alone.
CSysStringA CKezServerExLibSIP::GetInfoText() {
    return CKezServerLibSIP::GetInfoText();
}

int32_t CKezServerExLibSIP::GetCallMediaInfo(int32_t call, bool extended) {
    // The value is returned unchecked, so lastError_ says nothing about this query.
    return extended ? CKezServerLibSIP::GetCallMediaInfoEx(call) : CKezServerLibSIP::GetCallMediaInfo(call);
}

// ---- operations that name a line ----

bool CKezServerExLibSIP::RegisterLine(const char* line, int32_t expiry) {
    const int32_t id = LineIdOf(line);
    // The && stops before the core is called when the name is unknown, which also keeps the error
    // LineIdOf stored.
    return id != -1 && Check(CKezServerLibSIP::RegisterLine(id, expiry));
}

bool CKezServerExLibSIP::UnRegisterLine(const char* line) {
    const int32_t id = LineIdOf(line);
    return id != -1 && Check(CKezServerLibSIP::UnRegisterLine(id));
}

int32_t CKezServerExLibSIP::SubscribePresenceLine(const char* line, const char* target) {
    const int32_t id = LineIdOf(line);
    // Two sources of -1 meet here: an unknown line, with the error from LineIdOf, and a refusal by
    // the core, with the error CheckId fetched.
    return id == -1 ? -1 : CheckId(CKezServerLibSIP::SubscribePresenceLine(id, target));
}

bool CKezServerExLibSIP::SubscribePresenceLineById(int32_t subscription, const char* line,
                                                   const char* target) {
    const int32_t id = LineIdOf(line);
    // The subscription id comes from the caller, so the result is a plain success flag and goes
    // through Check, not CheckId.
    return id != -1 && Check(CKezServerLibSIP::SubscribePresenceLineById(subscription, id, target));
}

int32_t CKezServerExLibSIP::SendChatMessageLine(const char* line, const char* from, const char* to,
                                                const char* text) {
    const int32_t id = LineIdOf(line);
    return id == -1 ? -1 : CheckId(CKezServerLibSIP::SendChatMessageLine(id, from, to, text));
}

int32_t CKezServerExLibSIP::SendChatTypingLine(bool active, const char* line, const char* to) {
    const int32_t id = LineIdOf(line);
    return id == -1 ? -1 : CheckId(CKezServerLibSIP::SendChatTypingLine(active, id, to));
}

int32_t CKezServerExLibSIP::SendNotifyLine(const char* line, const char* user1, const char* user2) {
    const int32_t id = LineIdOf(line);
    return id == -1 ? -1 : CheckId(CKezServerLibSIP::SendNotifyLine(id, user1, user2));
}

// ---- operations with bookkeeping ----

bool CKezServerExLibSIP::AddLine(const char* line, int32_t type, const char* displayName,
                                 const char* userName, const char* authLogin, const char* authPassword,
                                 const char* realm, const char* serverAddress, int32_t serverPort,
                                 const char* furtherText, int32_t furtherValue, const char* codecs) {
    // An empty name is refused with the same code as a duplicate. Duplicates are found without
    // regard to case, so "Office" is refused while "office" exists.
    if (IsEmptyText(line) || Line(line)) {
        Fail(kErrorExistsSIP);
        return false;
    }
    auto record = std::make_unique<CLineRecordExSIP>();
    // The record is filled and entered in both maps before the core hears of the id, so a callback
    // that carries this id can already be turned into a line name. Each later failure takes back
    // the earlier steps.
    record->id = NextLineId();
    record->name.AssignText(line);
    record->type = type;
    record->displayName.AssignText(displayName);
    record->userName.AssignText(userName);
    record->authLogin.AssignText(authLogin);
    record->authPassword.AssignText(authPassword);
    record->realm.AssignText(realm);
    record->serverAddress.AssignText(serverAddress);
    record->serverPort = serverPort;
    record->codecs.AssignText(codecs);
    // The id and the raw pointer are taken before the record is moved into the map, since the
    // unique_ptr is empty afterwards.
    const int32_t id = record->id;
    CLineRecordExSIP* raw = record.get();
    const CSysStringA key = LowerName(line);
    if (!linesById_.Insert(id, std::move(record))) {
        Fail(kErrorExistsSIP);
        return false;
    }
    if (!linesByName_.Insert(key, raw)) {
        // The id map already owns the record at this point; without this removal it would hold a
        // line that no name leads to.
        linesById_.Remove(id);
        Fail(kErrorExistsSIP);
        return false;
    }
    if (!Check(CKezServerLibSIP::AddLine(id, type, displayName, userName, authLogin, authPassword, realm,
                                         serverAddress, serverPort, TextOrEmpty(furtherText),
                                         furtherValue))) {
        // Undone in reverse order: the name entry goes first so that it never points to a freed
        // record. The name is then free for another attempt, though the counter does not step
        // back.
        linesByName_.Remove(key);
        linesById_.Remove(id);
        return false;
    }
    return true;
}

// An unknown name is ignored without an error. The core is told first, while the record can still
// translate the id to a name. The name entry is dropped before the record it points to, and the
// key is built from the argument before the record is freed.
void CKezServerExLibSIP::RemoveLine(const char* line) {
    CLineRecordExSIP* record = Line(line);
    if (!record) return;
    const int32_t id = record->id;
    CKezServerLibSIP::RemoveLine(id);
    linesByName_.Remove(LowerName(line).GetText());
    linesById_.Remove(id);
}

bool CKezServerExLibSIP::AddUser(const char* user, const char* password, const char* codecs) {
    if (!Check(CKezServerLibSIP::AddUser(user, password, codecs))) return false;
    // The call-session root hears of the user only once the core has accepted it. An empty slot
    // simply means nobody is told.
    if (CKezTeleServerRoot* root = roots_[kRootCallSession]) {
        const CSysStringA name(user);
        root->OnUserAdded(name.GetText());
    }
    return true;
}

void CKezServerExLibSIP::RemoveUser(const char* user) {
    // Copied before the core call so that the hook still gets a valid name if the argument points
    // to text that disappears with the user. The hook runs without a check that the user existed.
    const CSysStringA name(user);
    CKezServerLibSIP::RemoveUser(name.GetText());
    if (CKezTeleServerRoot* root = roots_[kRootCallSession]) root->OnUserRemoved(name.GetText());
}

bool CKezServerExLibSIP::AcceptCall(int32_t call, int32_t timing, const char* pipe) {
    const CCallRecordExSIP* record = Call(call);
    // A copy, so the list stays valid if the record goes away while the core is answering. Without
    // a record the core receives an empty list; no fallback is put in here.
    const CSysStringA codecs = record ? record->codecs : CSysStringA();
    if (!Check(CKezServerLibSIP::AcceptCall(call, codecs.GetText(), timing, pipe))) return false;
    // Looked up afresh, since the pointer from before the core call may no longer be valid. The
    // flag makes SendStatusResponse refuse further status answers.
    if (CCallRecordExSIP* r = Call(call)) r->connected = true;
    return true;
}

// Answers with the list chosen from the peer's codecs, the preference and the fallback, and may
// try a second time. Example: peerCodecs is empty and preferred has text, so the preference is
// offered; if the core reports kErrorNoCodecSIP, the codecs of the record are tried. If peerCodecs
// has text, the preference was never used and there is no second attempt. Other errors end the
// answer at once.
bool CKezServerExLibSIP::AcceptCallCodec(int32_t call, const char* preferred, int32_t timing,
                                         const char* pipe) {
    const CCallRecordExSIP* record = Call(call);
    const CSysStringA peerCodecs = record ? record->peerCodecs : CSysStringA();
    const CSysStringA ownCodecs = record ? record->codecs : CSysStringA();
    const CSysStringA chosen(ChooseCodecsExSIP(peerCodecs.GetText(), preferred));
    bool ok = CKezServerLibSIP::AcceptCall(call, chosen.GetText(), timing, pipe);
    if (!ok) {
        lastError_ = CKezServerLibSIP::GetLastErrorCode();
        // A preference the caller's offer does not share: answer with what the leg
        // itself would take, once.
        if (lastError_ == kErrorNoCodecSIP && peerCodecs.IsEmpty())
            ok = Check(CKezServerLibSIP::AcceptCall(call, ownCodecs.GetText(), timing, pipe));
    }
    if (!ok) return false;
    if (CCallRecordExSIP* r = Call(call)) r->connected = true;
    return true;
}

bool CKezServerExLibSIP::CloseCall(int32_t call) {
    if (call == kNoCall) return false;
    // Cleared before the core is asked, so a hook that runs during the close already sees the call
    // as not connected. The record itself stays in the table.
    if (CCallRecordExSIP* record = Call(call)) record->connected = false;
    // Early media ends with the call; a call without a record has none to end, and that
    // refusal is no failure of the close.
    const int32_t kept = lastError_;
    DisableEarlyMedia(call);
    // Worked through: with lastError_ at 0 and no record, DisableEarlyMedia stores
    // kErrorNoSuchValueSIP, this line puts 0 back, and after that only a refused CloseCall changes
    // it.
    lastError_ = kept;
    return Check(CKezServerLibSIP::CloseCall(call));
}

int32_t CKezServerExLibSIP::DialLine(const char* line, const char* callerName, const char* callerId,
                                     const char* preferred, const char* dialNumber, int32_t timeout,
                                     const char* pipe) {
    const CLineRecordExSIP* record = Line(line);
    if (!record) {
        Fail(kErrorNoSuchValueSIP);
        return -1;
    }
    // Copies: the record outlives the wait, but a hook of a later event may remove it.
    const CSysStringA display(record->displayName), user(record->userName), lineCodecs(record->codecs);
    const CSysStringA codecs(ChooseCodecsExSIP(lineCodecs.GetText(), preferred));
    // The record is read for the last time in this argument list; from here on the copies are
    // used. The caller's name and id go to the core alone, while the call record takes the display
    // and user name of the line.
    const int32_t call = CheckId(CKezServerLibSIP::DialLine(record->id, callerName, callerId,
                                                            display.GetText(), user.GetText(), user.GetText(),
                                                            dialNumber, codecs.GetText(), timeout, -1, pipe));
    if (call == -1) return -1;
    // The core may have run callbacks during the dial, so an existing record is reused and its
    // connected flag is left alone. If no record can be made, the call id is still returned and
    // the call runs without one.
    if (CCallRecordExSIP* r = MakeCall(call)) {
        r->incoming = false;
        r->dialled.AssignText(dialNumber);
        r->callerName = display;
        r->callerId = user;
        r->peerUser = user;
        r->codecs = codecs;
        // Holds the line's own list even when empty, whereas codecs holds the choice. With no line
        // list and no preference, codecs is "32" and peerCodecs stays empty.
        r->peerCodecs = lineCodecs;
    }
    return call;
}

int32_t CKezServerExLibSIP::DialUser(const char* user, const char* caller1, const char* caller2,
                                     const char* party1, const char* party2, const char* party3,
                                     const char* preferred, const char* dialNumber, int32_t timeout,
                                     const char* pipe) {
    CSysStringA userCodecs;
    // A user whose codec list cannot be fetched ends the dial before anything is sent. A fetched
    // list that is empty is no failure; the preference or the fallback then applies.
    if (!Check(CKezServerLibSIP::GetUserCodecList(user, userCodecs))) return -1;
    const CSysStringA codecs(ChooseCodecsExSIP(userCodecs.GetText(), preferred));
    const int32_t call = CheckId(CKezServerLibSIP::DialUser(user, caller1, caller2, party1, party2, party3,
                                                            dialNumber, codecs.GetText(), timeout, -1, pipe));
    if (call == -1) return -1;
    if (CCallRecordExSIP* r = MakeCall(call)) {
        r->incoming = false;
        // The record keeps the user as the dialled text; dialNumber goes to the core only.
        // GetCallParty and GetCallNames therefore report the user for such a call.
        r->dialled.AssignText(user);
        r->callerName.AssignText(party1);
        r->callerId.AssignText(party2);
        r->peerUser.AssignText(party3);
        r->codecs = codecs;
        r->peerCodecs = userCodecs;
    }
    return call;
}

bool CKezServerExLibSIP::ConnectToServerRECLine(int32_t mainCall, const char* line, const char* callerName,
                                                const char* callerId, const char* dialNumber,
                                                int32_t timeout) {
    // The main call must have a record, even when the caller gives a number, and it is checked
    // before the line. Both misses store the same error code.
    const CCallRecordExSIP* main = Call(mainCall);
    if (!main) {
        Fail(kErrorNoSuchValueSIP);
        return false;
    }
    // An empty number means the recording leg reuses the text dialled on the main call.
    const CSysStringA dialled(IsEmptyText(dialNumber) ? main->dialled.GetText() : dialNumber);
    const CLineRecordExSIP* record = Line(line);
    if (!record) {
        Fail(kErrorNoSuchValueSIP);
        return false;
    }
    const CSysStringA display(record->displayName), user(record->userName);
    CSysStringA codecs(record->codecs);
    // The order differs from ChooseCodecsExSIP, as there is no preference: the line's list, then
    // what the core reports for the main call, then the fallback. The core is queried directly, so
    // an empty answer here is not stored as an error.
    if (codecs.IsEmpty()) codecs = CKezServerLibSIP::GetCallCodecList(mainCall);
    if (codecs.IsEmpty()) codecs.AssignText(kFallbackCodecs);
    return Check(CKezServerLibSIP::ConnectToServerRECLine(mainCall, record->id, callerName, callerId,
                                                          display.GetText(), user.GetText(), user.GetText(),
                                                          dialled.GetText(), codecs.GetText(), timeout));
}

bool CKezServerExLibSIP::ConnectToServerRECUser(int32_t mainCall, const char* user, const char* callerName,
                                                const char* callerId, const char* dialNumber,
                                                int32_t timeout) {
    const CCallRecordExSIP* main = Call(mainCall);
    if (!main) {
        Fail(kErrorNoSuchValueSIP);
        return false;
    }
    // The texts are copied before the first core call, because the main call's record may be gone
    // once the core has run. These identify the main call's parties, next to the caller name and
    // id that were passed in.
    const CSysStringA mainName(main->callerName), mainId(main->callerId), mainPeer(main->peerUser);
    const CSysStringA dialled(IsEmptyText(dialNumber) ? main->dialled.GetText() : dialNumber);
    CSysStringA codecs;
    if (!Check(CKezServerLibSIP::GetUserCodecList(user, codecs))) return false;
    if (codecs.IsEmpty()) codecs = CKezServerLibSIP::GetCallCodecList(mainCall);
    if (codecs.IsEmpty()) codecs.AssignText(kFallbackCodecs);
    return Check(CKezServerLibSIP::ConnectToServerRECUser(
        mainCall, user, callerName, callerId, mainName.GetText(), mainId.GetText(), mainPeer.GetText(),
        dialled.GetText(), codecs.GetText(), timeout));
}

bool CKezServerExLibSIP::ReInviteCall(int32_t call, const char* user, const char* display,
                                      const char* preferred, int32_t direction, int32_t timing) {
    const CCallRecordExSIP* record = Call(call);
    // Takes the list the leg was set up with, not peerCodecs. A preference therefore counts only
    // if that list is empty or the call has no record.
    const CSysStringA own = record ? record->codecs : CSysStringA();
    const CSysStringA codecs(ChooseCodecsExSIP(own.GetText(), preferred));
    return Check(CKezServerLibSIP::ReInviteCall(call, user, display, codecs.GetText(), direction, timing));
}

bool CKezServerExLibSIP::SendStatusResponse(int32_t call, int32_t status, const char* reason,
                                            const char* contact, bool* final) {
    // Set first so that every early refusal below leaves the caller with a defined false; a null
    // pointer is allowed.
    if (final) *final = false;
    if (call == kNoCall) {
        Fail(kErrorNoSuchValueSIP);
        return false;
    }
    const CCallRecordExSIP* record = Call(call);
    // A call without a record passes this test and goes on with an empty codec list; only a record
    // marked connected blocks the answer.
    if (record && record->connected) {
        Fail(kErrorConnectedSIP);
        return false;
    }
    const CSysStringA codecs = record ? record->codecs : CSysStringA();
    if (!Check(CKezServerLibSIP::SendStatusResponse(call, status, reason, contact, final, codecs.GetText())))
        return false;
    // 180 is Ringing and 183 Session Progress in SIP, the answers that start early media here. It
    // must have been enabled beforehand. The active flag makes it start once: a 180 followed by a
    // 183 calls the hook only for the 180.
    if (status == 180 || status == 183) {
        CCallRecordExSIP* r = Call(call);
        if (r && r->earlyMediaEnabled && !r->earlyMediaActive) {
            r->earlyMediaActive = true;
            // Flag and value are settled before the hook runs, since the hook may send another
            // status or remove the record.
            const int32_t value = r->earlyMediaValue;
            if (CKezTeleServerRoot* root = roots_[kRootCallSession]) root->OnEarlyMediaStarted(call, value);
        }
    }
    return true;
}

void CKezServerExLibSIP::StopEarlyMedia(int32_t call) {
    CCallRecordExSIP* record = Call(call);
    // Both flags are needed, so this must run before DisableEarlyMedia clears the enabled flag.
    // Clearing the active flag ahead of the hook keeps a nested stop from reporting the end twice.
    if (!record || !record->earlyMediaActive || !record->earlyMediaEnabled) return;
    record->earlyMediaActive = false;
    const int32_t value = record->earlyMediaValue;
    if (CKezTeleServerRoot* root = roots_[kRootCallSession]) root->OnEarlyMediaStopped(call, value);
}

bool CKezServerExLibSIP::EnableEarlyMedia(int32_t call, int32_t value) {
    if (!Call(call)) {
        Fail(kErrorNoSuchValueSIP);
        return false;
    }
    // Ends any earlier early media first, so the root hears the stop with the old value before the
    // new one is stored. The result is ignored; the core's answer to the enable below decides.
    DisableEarlyMedia(call);
    if (!Check(CKezServerLibSIP::EnableEarlyMedia(call))) return false;
    // The hook or the core may have dropped the record since the first test, hence the new lookup.
    // Nothing plays yet: the start waits for a 180 or 183 in SendStatusResponse.
    if (CCallRecordExSIP* record = Call(call)) {
        record->earlyMediaEnabled = true;
        record->earlyMediaValue = value;
    }
    return true;
}

bool CKezServerExLibSIP::DisableEarlyMedia(int32_t call) {
    if (!Call(call)) {
        Fail(kErrorNoSuchValueSIP);
        return false;
    }
    // Runs before the flags are reset, because StopEarlyMedia does nothing once enabled is false
    // and needs the value for the hook.
    StopEarlyMedia(call);
    const bool ok = Check(CKezServerLibSIP::DisableEarlyMedia(call));
    // The record is reset even when the core refuses, while the core's result is still what the
    // caller gets.
    if (CCallRecordExSIP* record = Call(call); record && record->earlyMediaEnabled) {
        record->earlyMediaEnabled = false;
        record->earlyMediaValue = -1;
    }
    return ok;
}

// ---- the call table ----

bool CKezServerExLibSIP::GetCallParty(int32_t call, CSysStringA& callerId, CSysStringA& dialled,
                                      bool& incoming) {
    const CCallRecordExSIP* record = Call(call);
    // For an unknown call the three outputs keep whatever the caller had in them, so test the
    // result before using them.
    if (!record) {
        Fail(kErrorNoSuchValueSIP);
        return false;
    }
    callerId = record->callerId;
    dialled = record->dialled;
    incoming = record->incoming;
    return true;
}

bool CKezServerExLibSIP::GetCallNames(int32_t call, bool incoming, CSysStringA& first, CSysStringA& second,
                                      CSysStringA& third) {
    const CCallRecordExSIP* record = Call(call);
    if (!record) {
        Fail(kErrorNoSuchValueSIP);
        return false;
    }
    // The argument picks the layout, not the direction stored in the record; a caller that wants
    // the two to agree must pass the record's own direction.
    if (incoming) {
        first = record->callerName;
        second = record->callerId;
    } else {
        first = record->dialled;
        second = record->dialled;
    }
    third = record->peerUser;
    return true;
}

bool CKezServerExLibSIP::GetCallPeer(int32_t call, int32_t& peerType, CSysStringA& peerName) {
    const CCallRecordExSIP* record = Call(call);
    if (!record) {
        Fail(kErrorNoSuchValueSIP);
        // Unlike the two getters above, a miss resets the outputs to -1 and empty text, so values
        // from an earlier call cannot be mistaken for this one.
        peerType = -1;
        peerName.Empty();
        return false;
    }
    peerType = record->peerType;
    peerName = record->peerName;
    return true;
}

// Stores the peer without checking the type or telling the core. The call must already have a
// record; none is made here.
bool CKezServerExLibSIP::SetCallPeer(int32_t call, int32_t peerType, const char* peerName) {
    CCallRecordExSIP* record = Call(call);
    if (!record) {
        Fail(kErrorNoSuchValueSIP);
        return false;
    }
    record->peerType = peerType;
    record->peerName.AssignText(peerName);
    return true;
}

// A query only: an unknown call gives false and lastError_ stays untouched.
bool CKezServerExLibSIP::IsCallConnected(int32_t call) const {
    const CCallRecordExSIP* record = Call(call);
    return record && record->connected;
}

bool CKezServerExLibSIP::IsCallIncoming(int32_t call) const {
    const CCallRecordExSIP* record = Call(call);
    return record && record->incoming;
}

// Not the plain opposite of IsCallIncoming: for an unknown call both return false, so neither may
// be inferred from the other.
bool CKezServerExLibSIP::IsCallOutgoing(int32_t call) const {
    const CCallRecordExSIP* record = Call(call);
    return record && !record->incoming;
}
