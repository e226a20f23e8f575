/*
 * Forwards the callbacks raised on the fake engine to the receiver stored by SetEvents, passing
 * the arguments on unchanged and dropping the callback when no receiver is set.
 */
#include "tests/sipcore/testkit/fake_media_engine.h"

// False comes back both when no receiver is set and when the receiver itself says so.
bool CFakeMediaEngineSIP::OnWaveReleased(CFakeWaveSIP* wave) {
    return events_ && events_->OnWaveReleased(wave);
}

void CFakeMediaEngineSIP::OnPlayWaveDone(CFakeWaveSIP* wave, CFakeMediaCallSIP* session) {
    if (events_) events_->OnPlayWaveDone(wave, session);
}

void CFakeMediaEngineSIP::OnDetectedDTMF(CFakeMediaCallSIP* session, int32_t digit, int32_t kind) {
    if (events_) events_->OnDetectedDTMF(session, digit, kind);
}

void CFakeMediaEngineSIP::OnTimeoutRTP(CFakeMediaCallSIP* session) {
    if (events_) events_->OnTimeoutRTP(session);
}

void CFakeMediaEngineSIP::OnRecordedWave(CFakeMediaCallSIP* session, const CSysByteBuffer& image) {
    if (events_) events_->OnRecordedWave(session, image);
}

void CFakeMediaEngineSIP::OnMediaEvent(CFakeMediaCallSIP* session, int32_t code, const char* text) {
    if (events_) events_->OnMediaEvent(session, code, text);
}
