#include "sip/core/media_layer_engine.h"

#include <arpa/inet.h>

#include "media/rtp_port_pool.h"

CMediaLayerEngineSIP::~CMediaLayerEngineSIP() {
    CMediaLayerLib::StopMedia();
    events_ = nullptr;
}

void CMediaLayerEngineSIP::SetRemoteMediaRTP(CMediaSessionSIP* session, int32_t stream, const char* address,
                                             int32_t port, const CCodecListSIP& codecs,
                                             int32_t telephoneEvent, const CCryptoMediaSIP& crypto) {
    in_addr ip{};
    if (!address || inet_pton(AF_INET, address, &ip) != 1) return;
    CMediaLayerLib::SetRemoteMediaRTP(Call(session), stream, ip.s_addr, port, codecs, telephoneEvent, crypto);
}

bool CMediaLayerEngineSIP::SetPortRange(int32_t first, int32_t last) {
    return GetPortPoolRTP().SetPortRange(first, last);
}

// ---- waves and recording ----

CMediaWaveSIP* CMediaLayerEngineSIP::LoadWave(const char*, const CSysByteBlock*) {
    return nullptr;
}

void CMediaLayerEngineSIP::UnloadWave(CMediaWaveSIP*, bool& freed) {
    freed = false;
}

bool CMediaLayerEngineSIP::PlayWave(CMediaWaveSIP*, CMediaSessionSIP*, bool, int32_t) {
    return false;
}

bool CMediaLayerEngineSIP::StopPlayWave(CMediaWaveSIP*, CMediaSessionSIP*) {
    return false;
}

bool CMediaLayerEngineSIP::RewindPlayWave(CMediaWaveSIP*, CMediaSessionSIP*) {
    return false;
}

bool CMediaLayerEngineSIP::SetPlayWaveVolume(CMediaWaveSIP*, CMediaSessionSIP*, int32_t) {
    return false;
}

bool CMediaLayerEngineSIP::SetPlayWaveOption(CMediaSessionSIP*, int32_t) {
    return false;
}

bool CMediaLayerEngineSIP::StartRecording(const char*, CMediaSessionSIP*, int32_t, int32_t) {
    return false;
}

bool CMediaLayerEngineSIP::StopRecording(CMediaSessionSIP*) {
    return false;
}

bool CMediaLayerEngineSIP::PauseRecording(bool, CMediaSessionSIP*) {
    return false;
}

// ---- the facade's callbacks ----

bool CMediaLayerEngineSIP::OnWaveReleased(CMediaWave* wave) {
    return events_ && events_->OnWaveReleased(Wave(wave));
}

void CMediaLayerEngineSIP::OnPlayWaveDone(CMediaWave* wave, CCallPoolRTP* call) {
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
