/*
 * Passes every facade call on to the CMediaMain it owns, which holds the calls, waves, ports and
 * threads. No method checks a pointer or keeps state of its own; validity checks and error codes
 * come from the engine. The engine holds a pointer back to this object and raises the callbacks
 * through it.
 */
#include "media/media_layer_lib.h"

#include "media/media_main.h"

// The engine gets `this` before the derived class is built. Its constructor only stores the
// pointer and raises no callback, which would reach a pure virtual function.
CMediaLayerLib::CMediaLayerLib() : main_(std::make_unique<CMediaMain>(this)) {}

CMediaLayerLib::~CMediaLayerLib() {
    // The derived part is already gone at this point and the callbacks are pure virtual again, so
    // this stop relies on the derived destructor having emptied the engine first.
    main_->StopMedia();
}

bool CMediaLayerLib::StartMedia() {
    return main_->StartMedia();
}

void CMediaLayerLib::StopMedia() {
    main_->StopMedia();
}

CCallPoolRTP* CMediaLayerLib::CreateCall(int32_t id, bool deferred) {
    return main_->CreateCall(id, deferred);
}

void CMediaLayerLib::ReleaseCall(CCallPoolRTP* call) {
    main_->ReleaseCall(call);
}

bool CMediaLayerLib::OpenPortRTP(CCallPoolRTP* call, const char* listenAddress, int32_t& port) {
    return main_->OpenPortRTP(call, listenAddress, port);
}

void CMediaLayerLib::GetLocalAddressRTP(CCallPoolRTP* call, const char* destination, CSysStringA& address) {
    main_->GetLocalAddressRTP(call, destination, address);
}

// The half of SetRemoteMediaRTP that needs the engine's full type, which the header only declares.
// A null key means that side has no SDES key. The key texts are guaranteed only until this call
// returns, so they must be copied on the way to the media thread.
void CMediaLayerLib::SetRemoteMediaKeys(CCallPoolRTP* call, int32_t stream, uint32_t ipv4, int32_t port,
                                        const CMediaCodecsRTP& codecs, int32_t telephoneEvent,
                                        const char* localKey, const char* remoteKey) {
    main_->SetRemoteMediaRTP(call, stream, ipv4, port, codecs, telephoneEvent, localKey, remoteKey);
}

void CMediaLayerLib::StopMediaRTP(CCallPoolRTP* call) {
    main_->StopMediaRTP(call);
}

int32_t CMediaLayerLib::GetSendPayloadType(CCallPoolRTP* call) {
    return main_->GetSendPayloadType(call);
}

int32_t CMediaLayerLib::GetReceivedPayloadType(CCallPoolRTP* call) {
    return main_->GetReceivedPayloadType(call);
}

bool CMediaLayerLib::ConnectCallPipe(CCallPoolRTP* call, const char* pipe) {
    return main_->ConnectCallPipe(call, pipe);
}

bool CMediaLayerLib::LinkCalls(CCallPoolRTP* first, CCallPoolRTP* second) {
    return main_->LinkCalls(first, second);
}

bool CMediaLayerLib::SetTimeoutRTP(CCallPoolRTP* call, int32_t seconds) {
    return main_->SetTimeoutRTP(call, seconds);
}

void CMediaLayerLib::SuspendTimeoutRTP(CCallPoolRTP* call, bool suspend, bool) {
    // The count starts again whatever the second flag says: a check resumed at connect
    // must not fire from a count left over from before.
    main_->SuspendTimeoutRTP(call, suspend);
}

bool CMediaLayerLib::DetectInBandDTMF(CCallPoolRTP* call, bool enable) {
    return main_->DetectInBandDTMF(call, enable);
}

bool CMediaLayerLib::DetectRFC2833(CCallPoolRTP* call, bool enable, bool matchNegotiated) {
    return main_->DetectRFC2833(call, enable, matchNegotiated);
}

bool CMediaLayerLib::SendDigitDTMF(bool inBand, CCallPoolRTP* call, int32_t code) {
    return main_->SendDigitDTMF(inBand, call, code);
}

// The bytes stay the caller's: the engine copies them into its message before returning.
bool CMediaLayerLib::SendAudioPCM(CCallPoolRTP* call, const CSysByteBlock& block) {
    return main_->SendAudioPCM(call, block.GetData(), block.GetSize());
}

bool CMediaLayerLib::SetMuteRTP(CCallPoolRTP* call, bool towardPeer, bool towardPipe) {
    return main_->SetMuteRTP(call, towardPeer, towardPipe);
}

bool CMediaLayerLib::SetCallValue(CCallPoolRTP* call, int32_t value) {
    return main_->SetCallValue(call, value);
}

bool CMediaLayerLib::SetStartPortRTP(int32_t port) {
    return main_->SetStartPortRTP(port);
}

// The reference points into the engine and ends with it. StopMedia clears this pool.
CPortPoolRTP& CMediaLayerLib::GetPortPoolRTP() {
    return main_->GetRegistry().GetPortPool();
}

// The latest failure of the whole engine, not of one call. A later success does not clear it, so
// read it right after a method failed.
int32_t CMediaLayerLib::GetLastErrorMedia() const {
    return main_->GetLastError();
}

CMediaWave* CMediaLayerLib::LoadWave(const char* fileName, const CSysByteBlock* memory) {
    return main_->LoadWave(fileName, memory);
}

// `freed` is written in every case; it is also false for a wave the store does not hold.
void CMediaLayerLib::UnloadWave(CMediaWave* wave, bool& freed) {
    main_->UnloadWave(wave, freed);
}

bool CMediaLayerLib::PlayWave(CMediaWave* wave, CCallPoolRTP* call, bool loop, int32_t startMs) {
    return main_->PlayWave(wave, call, loop, startMs);
}

bool CMediaLayerLib::StopPlayWave(CMediaWave* wave, CCallPoolRTP* call) {
    return main_->StopPlayWave(wave, call);
}

bool CMediaLayerLib::RewindPlayWave(CMediaWave* wave, CCallPoolRTP* call) {
    return main_->RewindPlayWave(wave, call);
}

bool CMediaLayerLib::SetPlayWaveVolume(CMediaWave* wave, CCallPoolRTP* call, int32_t level) {
    return main_->SetPlayWaveVolume(wave, call, level);
}

bool CMediaLayerLib::SetPlayWaveOption(CCallPoolRTP* call, int32_t value) {
    return main_->SetPlayWaveOption(call, value);
}

bool CMediaLayerLib::StartRecording(const char* fileName, CCallPoolRTP* call, int32_t bufferBytes,
                                    int32_t type) {
    return main_->StartRecording(fileName, call, bufferBytes, type);
}

bool CMediaLayerLib::StopRecording(CCallPoolRTP* call) {
    return main_->StopRecording(call);
}

bool CMediaLayerLib::PauseRecording(bool pause, CCallPoolRTP* call) {
    return main_->PauseRecording(pause, call);
}
