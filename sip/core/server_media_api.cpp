// The API's media operations on calls and waves: the call must exist (222), then the
// media layer does the work through the call's binding (call_media.h).

#include "sip/core/call_media.h"
#include "sip/core/main_server_sip.h"

namespace {

// Error code SendDigitDTMF reports when a digit is to go out of band but the media layer gives a
// negative telephone event for the call.
constexpr int32_t kNoRFC2833 = 236;

}  // namespace

// Looks the call up and leaves kUnknownCall as the last error when there is none. Callers here
// test the pointer only for null: the media layer is reached by the call's number, through a
// binding made for that one operation.
CCallSIP* CMainServerSIP::CallOrFail(int32_t call) {
    CCallSIP* found = calls_.FindById(call);
    if (!found) SetLastErrorCode(kUnknownCall);
    return found;
}

// The media layer keeps its own error code, so a failed load (-1) copies it into the server's last
// error; a successful load leaves that error as it was.
int32_t CMainServerSIP::LoadWave(const char* file, const CSysByteBlock* memory) {
    const int32_t wave = media_.LoadWave(file, memory);
    if (wave == -1) SetLastErrorCode(media_.GetLastError());
    return wave;
}

void CMainServerSIP::RemoveWave(int32_t wave) {
    media_.RemoveWave(wave);
}

bool CMainServerSIP::SetPlayWaveState(int32_t call, int32_t value) {
    if (!CallOrFail(call)) return false;
    CCallMediaBindingRTP media(call, media_);
    // Fail runs only when SetPlayOption returns false, because || stops at the first true; the
    // same form ends most operations below.
    return media.SetPlayOption(value) || Fail(media.GetMediaError());
}

bool CMainServerSIP::PlayWaveEx(int32_t wave, int32_t call, bool mix, int32_t startMs) {
    // Call -1 names no call: it skips the lookup and goes on to the media layer unchanged, while a
    // number such as 7 must be in calls_. The three wave operations that follow keep the same
    // rule.
    if (call != -1 && !CallOrFail(call)) return false;
    return media_.PlayWaveEx(wave, call, mix, startMs) || Fail(media_.GetLastError());
}

bool CMainServerSIP::StopPlayWave(int32_t wave, int32_t call) {
    if (call != -1 && !CallOrFail(call)) return false;
    return media_.StopPlayWave(wave, call) || Fail(media_.GetLastError());
}

bool CMainServerSIP::PlayWave(int32_t wave, int32_t call) {
    if (call != -1 && !CallOrFail(call)) return false;
    return media_.RewindWave(wave, call) || Fail(media_.GetLastError());
}

bool CMainServerSIP::PlayWaveOption(int32_t wave, int32_t call, int32_t level) {
    if (call != -1 && !CallOrFail(call)) return false;
    return media_.SetWaveVolume(wave, call, level) || Fail(media_.GetLastError());
}

bool CMainServerSIP::SendDigitDTMF(int32_t type, int32_t call, int32_t digit) {
    if (!CallOrFail(call)) return false;
    // Only type 1 is in band; every other value counts as out of band and needs a telephone event.
    // Event 0 passes, since just negative values are refused.
    const bool inBand = type == 1;
    if (!inBand && media_.TelephoneEventOf(call) < 0) return Fail(kNoRFC2833);
    CCallMediaBindingRTP media(call, media_);
    return media.SendDigit(inBand, digit) || Fail(media.GetMediaError());
}

bool CMainServerSIP::DetectDigitDTMF(int32_t type, int32_t call, bool enable) {
    if (!CallOrFail(call)) return false;
    CCallMediaBindingRTP media(call, media_);
    // The type goes on as given here, not reduced to in band or not as in SendDigitDTMF.
    return media.DetectDigit(type, enable) || Fail(media.GetMediaError());
}

bool CMainServerSIP::AudioSessionLost(int32_t call, int32_t seconds) {
    if (!CallOrFail(call)) return false;
    // SetTimeout reports nothing back, so true means no more than that the call exists.
    CCallMediaBindingRTP(call, media_).SetTimeout(seconds);
    return true;
}

int32_t CMainServerSIP::GetCallMediaInfoEx(int32_t call) {
    // An unknown call gives -1 here and in GetCallMediaInfo, with kUnknownCall as the last error.
    if (!CallOrFail(call)) return -1;
    return CCallMediaBindingRTP(call, media_).GetSendPayloadType();
}

int32_t CMainServerSIP::GetCallMediaInfo(int32_t call) {
    if (!CallOrFail(call)) return -1;
    return CCallMediaBindingRTP(call, media_).GetReceivedPayloadType();
}

bool CMainServerSIP::MuteCallVoice(int32_t call, bool towardPeer, bool towardPipe) {
    if (!CallOrFail(call)) return false;
    CCallMediaBindingRTP media(call, media_);
    return media.SetMute(towardPeer, towardPipe) || Fail(media.GetMediaError());
}

bool CMainServerSIP::SetCallMediaValue(int32_t call, int32_t value) {
    if (!CallOrFail(call)) return false;
    CCallMediaBindingRTP media(call, media_);
    return media.SetValue(value) || Fail(media.GetMediaError());
}

bool CMainServerSIP::WriteCallMediaData(int32_t call, const CSysByteBlock* block) {
    if (!CallOrFail(call)) return false;
    CCallMediaBindingRTP media(call, media_);
    // SendPCM takes a reference, so a null block is sent on as this empty one, which lives until
    // the call returns.
    const CSysByteBlock empty;
    return media.SendPCM(block ? *block : empty) || Fail(media.GetMediaError());
}

bool CMainServerSIP::RecordWaveSetCacheSize(int32_t size) {
    // One value for the whole server, not per call. RecordWaveStart reads it when a recording
    // starts, so a change reaches only recordings started afterwards.
    recordCacheSize_ = size;
    return true;
}

bool CMainServerSIP::RecordWaveStart(const char* file, int32_t call, int32_t type) {
    if (!CallOrFail(call)) return false;
    CCallMediaBindingRTP media(call, media_);
    return media.StartRecording(file, recordCacheSize_, type) || Fail(media.GetMediaError());
}

bool CMainServerSIP::RecordWaveStop(int32_t call) {
    if (!CallOrFail(call)) return false;
    CCallMediaBindingRTP media(call, media_);
    return media.StopRecording() || Fail(media.GetMediaError());
}

bool CMainServerSIP::RecordWavePause(bool pause, int32_t call) {
    if (!CallOrFail(call)) return false;
    CCallMediaBindingRTP media(call, media_);
    return media.PauseRecording(pause) || Fail(media.GetMediaError());
}
