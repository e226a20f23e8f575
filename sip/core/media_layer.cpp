/*
 * Binds integer call and wave ids to the engine's session and wave pointers. Each pairing is held
 * in two maps, one per direction: API operations go from id to pointer before calling the engine,
 * and engine callbacks go from pointer back to id before raising an event on the sink. Both maps
 * of a pair must change together. A failing operation returns false or -1 and leaves its code in
 * lastError_. Start resets the listen address and routes, so these are to be set after it.
 */
#include "sip/core/media_layer.h"

namespace {

constexpr int32_t kBadDtmfType = 235;
constexpr int kMaxIdTries = 50000;

}  // namespace

CMediaLayer::CMediaLayer(std::unique_ptr<CMediaEngineSIP> engine, CMediaEventSinkSIP& sink)
    : engine_(std::move(engine)), sink_(sink) {
    // From here on the engine may call back into this object, so the sink must outlive the layer.
    if (engine_) engine_->SetEvents(this);
}

CMediaLayer::~CMediaLayer() {
    if (engine_) {
        if (started_) engine_->StopMedia();
        // engine_ is declared before the maps and therefore destroyed after them. Without this
        // line a callback from the engine's own destructor would reach maps that are already gone.
        engine_->SetEvents(nullptr);
    }
}

bool CMediaLayer::EngineResult(bool ok) {
    // Success leaves lastError_ as it was, so the code means something only right after a failure.
    if (!ok) lastError_ = engine_ ? engine_->GetLastErrorMedia() : kNoEngineError;
    return ok;
}

bool CMediaLayer::Start() {
    listenIp_.Empty();
    routeCache_.Clear();
    RemoveAllRoutes();
    if (!engine_) return Fail(kNoEngineError);
    // A second Start restarts a running engine instead of starting it twice.
    if (started_) engine_->StopMedia();
    started_ = EngineResult(engine_->StartMedia());
    return started_;
}

void CMediaLayer::Stop() {
    // The maps go first, so callbacks made while the engine stops find no ids: finished waves,
    // digits and recordings are dropped, while timeouts and media events reach the sink with call
    // -1.
    ClearMaps();
    if (engine_ && started_) engine_->StopMedia();
    started_ = false;
    routeCache_.Clear();
    RemoveAllRoutes();
}

void CMediaLayer::ClearMaps() {
    calls_.RemoveAll();
    sessions_.RemoveAll();
    waves_.RemoveAll();
    waveIds_.RemoveAll();
}

// ---- sessions ----

bool CMediaLayer::CreateSession(int32_t call, bool deferred) {
    // A repeated request keeps the existing session, and `deferred` is then ignored.
    if (calls_.Find(call)) return true;
    if (!engine_) return Fail(kNoEngineError);
    CMediaSessionSIP* session = engine_->CreateCall(call, deferred);
    if (!session) return EngineResult(false);
    Entry entry;
    entry.session = session;
    if (!calls_.Insert(call, entry)) {
        engine_->ReleaseCall(session);
        return Fail(kNoIdError);
    }
    // If the reverse map refuses the session, the forward entry is undone too, so no call id is
    // left pointing at a released session.
    if (!sessions_.Insert(session, call)) {
        calls_.Remove(call);
        engine_->ReleaseCall(session);
        return Fail(kNoIdError);
    }
    return true;
}

void CMediaLayer::ReleaseSession(int32_t call) {
    Entry entry;
    // Removing copies the entry out, and both maps are clear before the engine releases the
    // session. An unknown call is ignored, so a release that follows a media timeout does nothing.
    if (!calls_.Remove(call, &entry)) return;
    sessions_.Remove(entry.session);
    if (engine_) engine_->ReleaseCall(entry.session);
}

CMediaSessionSIP* CMediaLayer::SessionOf(int32_t call) const {
    const Entry* entry = calls_.Find(call);
    return entry ? entry->session : nullptr;
}

int32_t CMediaLayer::CallOf(CMediaSessionSIP* session) const {
    const int32_t* call = session ? sessions_.Find(session) : nullptr;
    return call ? *call : -1;
}

bool CMediaLayer::SessionFor(int32_t call, CMediaSessionSIP*& out) {
    out = nullptr;
    if (call == -1) return true;
    out = SessionOf(call);
    return out ? true : Fail(kBadIdError);
}

bool CMediaLayer::ConnectPipe(int32_t call, const char* pipe) {
    if (!pipe || !*pipe) return true;
    CMediaSessionSIP* session = SessionOf(call);
    if (!session) return Fail(kBadIdError);
    // engine_ needs no null check here: sessions enter the map only through CreateSession, which
    // requires an engine.
    return EngineResult(engine_->ConnectCallPipe(session, pipe));
}

bool CMediaLayer::LinkSessions(int32_t main, int32_t leg) {
    CMediaSessionSIP* a = SessionOf(main);
    CMediaSessionSIP* b = SessionOf(leg);
    if (!a || !b) return Fail(kBadIdError);
    return EngineResult(engine_->LinkCalls(a, b));
}

// ---- address ----

bool CMediaLayer::GetLocalMediaIP(int32_t call, const char* destination, CSysStringA& out) {
    out.Empty();
    CMediaSessionSIP* session = SessionOf(call);
    // The session is required even when the listen address alone would give the answer.
    if (!session) return Fail(kBadIdError);
    if (!listenIp_.IsEmpty()) {
        out = listenIp_;
        return true;
    }
    const char* dest = destination ? destination : "";
    int32_t unused = 0;
    // The cache is keyed by destination only, so an address found for one call serves the others
    // as well. An empty cached address counts as a miss.
    if (routeCache_.Get(dest, out, unused) && !out.IsEmpty()) return true;
    CSysStringA local;
    engine_->GetLocalAddressRTP(session, dest, local);
    CSysStringA routed;
    // The route table may replace the engine's local address; without a matching, non-empty route
    // the local address stands.
    if (FindRouteIP(dest, local.GetText(), routed) && !routed.IsEmpty()) {
        out = routed;
    } else {
        out = local;
    }
    routeCache_.Set(dest, out.GetText(), 0);
    return true;
}

void CMediaLayer::SetNetworkMediaRTP(const char* listenIp, int32_t startPort) {
    listenIp_.AssignText(listenIp);
    if (engine_) engine_->SetStartPortRTP(startPort);
}

bool CMediaLayer::SetPortRange(int32_t first, int32_t last) {
    if (!engine_) return Fail(kNoEngineError);
    return EngineResult(engine_->SetPortRange(first, last));
}

bool CMediaLayer::AddRouteRTP(const char* assigned, const char* router) {
    // Cached answers were worked out under the old routes and would hide the new one.
    routeCache_.Clear();
    AddRoute(assigned ? assigned : "", router ? router : "");
    return true;
}

// ---- digits ----

bool CMediaLayer::DetectDigit(int32_t call, int32_t type, bool enable) {
    Entry* entry = calls_.Find(call);
    if (!entry) return Fail(kBadIdError);
    switch (type) {
        case -1:
            if (enable) return Fail(kBadDtmfType);
            // Type -1 clears the three switches together, then tells the engine about the two
            // kinds it detects itself.
            entry->detectRFC2833 = entry->detectINFO = entry->detectInBand = false;
            engine_->DetectRFC2833(entry->session, false, false);
            engine_->DetectInBandDTMF(entry->session, false);
            return true;
        case kDigitRFC2833:
            entry->detectRFC2833 = enable;
            return EngineResult(engine_->DetectRFC2833(entry->session, enable, false));
        case kDigitINFO:
            // INFO digits have no engine detector here, so only the switch changes.
            entry->detectINFO = enable;
            return true;
        case kDigitInBand:
            entry->detectInBand = enable;
            return EngineResult(engine_->DetectInBandDTMF(entry->session, enable));
        case kDigitRFC2833Second:
            // Types 0 and 3 share one switch. After type 3 with true, type 0 with false turns it
            // off and passes the engine a false second flag.
            entry->detectRFC2833 = enable;
            return EngineResult(engine_->DetectRFC2833(entry->session, enable, enable));
        default:
            return Fail(kBadDtmfType);
    }
}

bool CMediaLayer::IsDetecting(int32_t call, int32_t kind) const {
    const Entry* entry = calls_.Find(call);
    if (!entry) return false;
    if (kind == kDigitINFO) return entry->detectINFO;
    if (kind == kDigitInBand) return entry->detectInBand;
    // Any kind other than 1 or 2 reads the RFC 2833 switch, including 3.
    return entry->detectRFC2833;
}

void CMediaLayer::SetTelephoneEvent(int32_t call, int32_t payloadType) {
    if (Entry* entry = calls_.Find(call)) entry->telephoneEvent = payloadType;
}

int32_t CMediaLayer::TelephoneEventOf(int32_t call) const {
    const Entry* entry = calls_.Find(call);
    return entry ? entry->telephoneEvent : -1;
}

// ---- waves ----

int32_t CMediaLayer::NewWaveId() {
    for (int tries = 0; tries < kMaxIdTries; ++tries) {
        ++waveCounter_;
        // 0 is never given out, and 0xFFFFFFFF would become -1, the value for no wave. From
        // 0xFFFFFFFE the next step therefore lands on 1. Ids still in use after such a wrap are
        // passed over by the lookup below.
        if (waveCounter_ == 0 || waveCounter_ == 0xFFFFFFFF) waveCounter_ = 1;
        const auto id = static_cast<int32_t>(waveCounter_);
        if (!waves_.Find(id)) return id;
    }
    return -1;
}

int32_t CMediaLayer::WaveIdOf(CMediaWaveSIP* wave) const {
    const int32_t* id = wave ? waveIds_.Find(wave) : nullptr;
    return id ? *id : -1;
}

bool CMediaLayer::WaveOf(int32_t wave, CMediaWaveSIP*& out) {
    out = nullptr;
    if (wave == -1) return true;
    // -1 has already succeeded with a null wave above, and 0 fails with 251 without a lookup.
    CMediaWaveSIP* const* found = wave > 0 || wave < -1 ? waves_.Find(wave) : nullptr;
    if (!found) return Fail(kBadIdError);
    out = *found;
    return true;
}

int32_t CMediaLayer::LoadWave(const char* file, const CSysByteBlock* memory) {
    if (!engine_) {
        Fail(kNoEngineError);
        return -1;
    }
    const int32_t id = NewWaveId();
    if (id == -1) {
        Fail(kNoIdError);
        return -1;
    }
    CMediaWaveSIP* wave = engine_->LoadWave(file, memory);
    if (!wave) {
        EngineResult(false);
        return -1;
    }
    if (!waves_.Insert(id, wave) || !waveIds_.Insert(wave, id)) {
        // The id was free when chosen, so this removes at most the entry just made.
        waves_.Remove(id);
        bool freed = false;
        engine_->UnloadWave(wave, freed);
        Fail(kNoIdError);
        return -1;
    }
    return id;
}

void CMediaLayer::RemoveWave(int32_t wave) {
    CMediaWaveSIP* w = nullptr;
    if (wave == -1 || !WaveOf(wave, w) || !w) return;
    bool freed = false;
    engine_->UnloadWave(w, freed);
    // When the engine keeps the wave for now, both entries stay, so that its later callbacks can
    // still be matched to the id; OnWaveReleased then removes them.
    if (freed) {
        waves_.Remove(wave);
        waveIds_.Remove(w);
    }
}

bool CMediaLayer::PlayWaveEx(int32_t wave, int32_t call, bool mix, int32_t startMs) {
    CMediaWaveSIP* w = nullptr;
    CMediaSessionSIP* s = nullptr;
    // The wave is resolved before the call, and an unknown id of either kind fails with 251 before
    // the engine is asked. An id of -1 reaches the engine as a null pointer. The next three
    // methods work the same way.
    if (!WaveOf(wave, w) || !SessionFor(call, s)) return false;
    return EngineResult(engine_->PlayWave(w, s, mix, startMs));
}

bool CMediaLayer::StopPlayWave(int32_t wave, int32_t call) {
    CMediaWaveSIP* w = nullptr;
    CMediaSessionSIP* s = nullptr;
    if (!WaveOf(wave, w) || !SessionFor(call, s)) return false;
    return EngineResult(engine_->StopPlayWave(w, s));
}

bool CMediaLayer::RewindWave(int32_t wave, int32_t call) {
    CMediaWaveSIP* w = nullptr;
    CMediaSessionSIP* s = nullptr;
    if (!WaveOf(wave, w) || !SessionFor(call, s)) return false;
    return EngineResult(engine_->RewindPlayWave(w, s));
}

bool CMediaLayer::SetWaveVolume(int32_t wave, int32_t call, int32_t level) {
    CMediaWaveSIP* w = nullptr;
    CMediaSessionSIP* s = nullptr;
    if (!WaveOf(wave, w) || !SessionFor(call, s)) return false;
    return EngineResult(engine_->SetPlayWaveVolume(w, s, level));
}

// ---- the engine's callbacks ----

bool CMediaLayer::OnWaveReleased(CMediaWaveSIP* wave) {
    const int32_t id = WaveIdOf(wave);
    if (id == -1) return false;
    waves_.Remove(id);
    waveIds_.Remove(wave);
    return true;
}

void CMediaLayer::OnPlayWaveDone(CMediaWaveSIP* wave, CMediaSessionSIP* session) {
    const int32_t id = WaveIdOf(wave);
    // A wave no longer in the maps has no id to report, so its event is dropped.
    if (id == -1) return;
    sink_.OnPlayWaveDoneSIP(id, session ? CallOf(session) : -1);
}

void CMediaLayer::OnDetectedDTMF(CMediaSessionSIP* session, int32_t digit, int32_t kind) {
    const int32_t call = CallOf(session);
    if (call == -1) return;
    // The digit is reported even when its detection is off; the last argument, 1 or 0, tells the
    // sink which.
    sink_.OnDetectedDigitSIP(call, digit, kind, IsDetecting(call, kind) ? 1 : 0);
}

void CMediaLayer::OnTimeoutRTP(CMediaSessionSIP* session) {
    const int32_t call = CallOf(session);
    // The id is looked up before this release, which erases the mapping. When the sink hears of
    // the loss the call has no session any more; an unknown session is reported as -1.
    if (call != -1) ReleaseSession(call);
    sink_.OnCallMediaLostSIP(call);
}

void CMediaLayer::OnRecordedWave(CMediaSessionSIP* session, const CSysByteBlock& image) {
    const int32_t call = CallOf(session);
    if (call != -1) sink_.OnRecordedWaveSIP(call, image);
}

void CMediaLayer::OnMediaEvent(CMediaSessionSIP* session, int32_t code, const char* text) {
    // Unlike digits and recordings, an event without a known call is still raised, with call -1.
    sink_.OnMediaErrorSIP(CallOf(session), code, text ? text : "");
}
