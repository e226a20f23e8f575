/*
 * Passes the core's engine operations to CMediaLayerLib and the facade's callbacks to the
 * registered events sink. The Call, Session and Wave casts change only the pointer type in each
 * direction, so a null handle stays null. Callbacks are dropped while no sink is set.
 */
#include "sip/core/media_layer_engine.h"

#include <arpa/inet.h>

#include "media/rtp_port_pool.h"

CMediaLayerEngineSIP::~CMediaLayerEngineSIP() {
    // The sink pointer is cleared only after the stop, so callbacks made during it go to a sink
    // that is still set. CMediaLayer sets it to null before destroying its engine.
    CMediaLayerLib::StopMedia();
    events_ = nullptr;
}

void CMediaLayerEngineSIP::SetRemoteMediaRTP(CMediaSessionSIP* session, int32_t stream, const char* address,
                                             int32_t port, const CCodecListSIP& codecs,
                                             int32_t telephoneEvent, const CCryptoMediaSIP& crypto) {
    in_addr ip{};
    // inet_pton gives 1 only for a well-formed dotted address; host names are not resolved, and
    // the caller gets no sign that nothing was applied.
    if (!address || inet_pton(AF_INET, address, &ip) != 1) return;
    // s_addr is in network byte order.
    CMediaLayerLib::SetRemoteMediaRTP(Call(session), stream, ip.s_addr, port, codecs, telephoneEvent, crypto);
}

bool CMediaLayerEngineSIP::SetPortRange(int32_t first, int32_t last) {
    // The range goes straight to the pool from GetPortPoolRTP, not through a facade method.
    return GetPortPoolRTP().SetPortRange(first, last);
}

// ---- waves and recording ----

CMediaWaveSIP* CMediaLayerEngineSIP::LoadWave(const char* file, const CSysByteBlock* memory) {
    // A null file name becomes an empty string, so a caller with only a memory block may pass
    // null.
    return Wave(CMediaLayerLib::LoadWave(file ? file : "", memory));
}

void CMediaLayerEngineSIP::UnloadWave(CMediaWaveSIP* wave, bool& freed) {
    // The facade's `freed` answer decides whether CMediaLayer forgets the wave id now or waits for
    // OnWaveReleased.
    CMediaLayerLib::UnloadWave(Wave(wave), freed);
}

bool CMediaLayerEngineSIP::PlayWave(CMediaWaveSIP* wave, CMediaSessionSIP* session, bool mix,
                                    int32_t startMs) {
    // A wave or call id of -1 in CMediaLayer arrives here as a null handle and reaches the facade
    // as null.
    return CMediaLayerLib::PlayWave(Wave(wave), Call(session), mix, startMs);
}

bool CMediaLayerEngineSIP::StopPlayWave(CMediaWaveSIP* wave, CMediaSessionSIP* session) {
    return CMediaLayerLib::StopPlayWave(Wave(wave), Call(session));
}

bool CMediaLayerEngineSIP::RewindPlayWave(CMediaWaveSIP* wave, CMediaSessionSIP* session) {
    return CMediaLayerLib::RewindPlayWave(Wave(wave), Call(session));
}

bool CMediaLayerEngineSIP::SetPlayWaveVolume(CMediaWaveSIP* wave, CMediaSessionSIP* session, int32_t level) {
    return CMediaLayerLib::SetPlayWaveVolume(Wave(wave), Call(session), level);
}

bool CMediaLayerEngineSIP::SetPlayWaveOption(CMediaSessionSIP* session, int32_t value) {
    return CMediaLayerLib::SetPlayWaveOption(Call(session), value);
}

bool CMediaLayerEngineSIP::StartRecording(const char* file, CMediaSessionSIP* session, int32_t cacheSize,
                                          int32_t type) {
    return CMediaLayerLib::StartRecording(file ? file : "", Call(session), cacheSize, type);
}

bool CMediaLayerEngineSIP::StopRecording(CMediaSessionSIP* session) {
    return CMediaLayerLib::StopRecording(Call(session));
}

bool CMediaLayerEngineSIP::PauseRecording(bool pause, CMediaSessionSIP* session) {
    return CMediaLayerLib::PauseRecording(pause, Call(session));
}

// ---- the facade's callbacks ----

bool CMediaLayerEngineSIP::OnWaveReleased(CMediaWave* wave) {
    // Without a sink the answer is false, the same as for a wave the core had not mapped.
    return events_ && events_->OnWaveReleased(Wave(wave));
}

void CMediaLayerEngineSIP::OnPlayWaveDone(CMediaWave* wave, CCallPoolRTP* call) {
    // A null call stays null, and CMediaLayer reports it as call -1.
    if (events_) events_->OnPlayWaveDone(Wave(wave), Session(call));
}

void CMediaLayerEngineSIP::OnDetectedDigit(CCallPoolRTP* call, int32_t code, int32_t kind) {
    if (events_) events_->OnDetectedDTMF(Session(call), code, kind);
}

void CMediaLayerEngineSIP::OnTimeoutRTP(CCallPoolRTP* call) {
    if (events_) events_->OnTimeoutRTP(Session(call));
}

void CMediaLayerEngineSIP::OnRecordedWave(CCallPoolRTP* call, const CSysByteBuffer& image) {
    if (events_) events_->OnRecordedWave(Session(call), image);
}

void CMediaLayerEngineSIP::OnMediaEvent(CCallPoolRTP* call, int32_t code, const char* text) {
    if (events_) events_->OnMediaEvent(Session(call), code, text ? text : "");
}
