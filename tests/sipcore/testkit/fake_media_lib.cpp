/*
 * Stands in for a media library without opening sockets or playing sound: each operation is added
 * to a locked list with its arguments and answered from a little state. That state is the started
 * flag, the sessions by call number, the waves by id and the next RTP port. Recording does not
 * depend on the outcome, so failed calls show up in Operations too. StartMedia has to come before
 * CreateCall unless the call is deferred, and StopMedia frees the sessions and waves. Only the
 * list is locked; the rest relies on calls not overlapping.
 */
#include "tests/sipcore/testkit/fake_media_lib.h"

#include "sip/message/codec_list.h"

namespace {

constexpr int32_t kPortNone = 201;
constexpr int32_t kNoMediaThread = 211;
constexpr int32_t kPipeFailure = 286;

}  // namespace

CFakeMediaLayerLib::~CFakeMediaLayerLib() = default;

void CFakeMediaLayerLib::Record(const char* name, CallArgsSIP args) {
    std::lock_guard<std::mutex> g(lock_);
    operations_.push_back({name, std::move(args)});
}

std::vector<CFakeMediaLayerLib::Operation> CFakeMediaLayerLib::Operations() const {
    std::lock_guard<std::mutex> g(lock_);
    return operations_;
}

// Also finds released sessions, which stay in the map. The pointer dies with StopMedia or with a
// new CreateCall for the same number.
CFakeMediaCallSIP* CFakeMediaLayerLib::FindCall(int32_t call) {
    auto it = sessions_.find(call);
    return it == sessions_.end() ? nullptr : it->second.get();
}

bool CFakeMediaLayerLib::StartMedia() {
    Record("StartMedia", {});
    started_ = true;
    return true;
}

void CFakeMediaLayerLib::StopMedia() {
    Record("StopMedia", {});
    started_ = false;
    // Every session and wave pointer handed out before is invalid from here on; the recorded
    // operations and the port position are kept.
    sessions_.clear();
    waves_.clear();
}

CFakeMediaCallSIP* CFakeMediaLayerLib::CreateCall(int32_t call, bool deferred) {
    Record("CreateCall", ArgsOf(call, deferred));
    if (!started_ && !deferred) {
        lastError_ = kNoMediaThread;
        return nullptr;
    }
    auto& slot = sessions_[call];
    // A second CreateCall with the same number destroys the earlier session, so pointers to it go
    // stale.
    slot = std::make_unique<CFakeMediaCallSIP>();
    slot->callId = call;
    slot->deferred = deferred;
    return slot.get();
}

void CFakeMediaLayerLib::ReleaseCall(CFakeMediaCallSIP* session) {
    Record("ReleaseCall", ArgsOf(SessionId(session)));
    // Only marked, not erased, so the pointer stays valid and a test can still look at the
    // session.
    if (session) session->released = true;
}

bool CFakeMediaLayerLib::ConnectCallPipe(CFakeMediaCallSIP* session, const char* pipe) {
    Record("ConnectCallPipe", ArgsOf(SessionId(session), pipe));
    if (!session || !pipe || !*pipe) {
        lastError_ = kPipeFailure;
        return false;
    }
    session->pipe = pipe;
    return true;
}

void CFakeMediaLayerLib::LinkCalls(CFakeMediaCallSIP* a, CFakeMediaCallSIP* b) {
    Record("LinkCalls", ArgsOf(SessionId(a), SessionId(b)));
}

// Ends outside 1024 to 65535 are replaced, and the record holds the corrected values: 80 and 70000
// become 1024 and 65535. An inverted range such as 5000 to 4000 returns false but is stored all
// the same, so sessions without a port cannot get one until a valid range is set.
bool CFakeMediaLayerLib::SetPortRange(int32_t first, int32_t last) {
    firstPort_ = first < 1024 || first > 65535 ? 1024 : first;
    lastPort_ = last < 1024 || last > 65535 ? 65535 : last;
    nextPort_ = firstPort_ + (firstPort_ % 2);
    Record("SetPortRange", ArgsOf(firstPort_, lastPort_));
    return firstPort_ <= lastPort_;
}

bool CFakeMediaLayerLib::OpenPortRTP(CFakeMediaCallSIP* session, const char* listenIp, int32_t& port) {
    Record("OpenPortRTP", ArgsOf(SessionId(session), listenIp));
    if (!session) {
        lastError_ = kPortNone;
        return false;
    }
    // A session keeps its first port; asking again returns the same one and does not move the
    // counter.
    if (session->port == 0) {
        // Even ports, handed out in turn, wrapping at the end of the range.
        if (nextPort_ > lastPort_ - 1) nextPort_ = firstPort_ + (firstPort_ % 2);
        // Still too high after the wrap means the range cannot hold an even port and the one after
        // it, as with 5001 to 5002. In 5000 to 5003 the sessions get 5000, 5002, then 5000 again.
        if (nextPort_ > lastPort_ - 1) {
            lastError_ = kPortNone;
            return false;
        }
        session->port = nextPort_;
        nextPort_ += 2;
    }
    port = session->port;
    return true;
}

void CFakeMediaLayerLib::GetLocalAddressRTP(CFakeMediaCallSIP* session, const char* destination,
                                            CSysStringA& address) {
    Record("GetLocalAddressRTP", ArgsOf(SessionId(session), destination));
    address.AssignText("127.0.0.1");
}

void CFakeMediaLayerLib::SetRemoteMediaRTP(CFakeMediaCallSIP* session, int32_t stream, const char* address,
                                           int32_t port, const CCodecListSIP& codecs, int32_t telephoneEvent,
                                           const CCryptoMediaSIP&) {
    CSysStringA digits;
    codecs.GetDigits(digits);
    Record("SetRemoteMediaRTP", ArgsOf(SessionId(session), stream, address, port, digits, telephoneEvent));
}

void CFakeMediaLayerLib::StopMediaRTP(CFakeMediaCallSIP* session) {
    Record("StopMediaRTP", ArgsOf(SessionId(session)));
}

void CFakeMediaLayerLib::SuspendTimeoutRTP(CFakeMediaCallSIP* session, bool suspend, bool reset) {
    Record("SuspendTimeoutRTP", ArgsOf(SessionId(session), suspend, reset));
}

bool CFakeMediaLayerLib::SetTimeoutRTP(CFakeMediaCallSIP* session, int32_t seconds) {
    Record("SetTimeoutRTP", ArgsOf(SessionId(session), seconds));
    return session != nullptr;
}

// Fixed at -1, as is the send type below, whatever was set before.
int32_t CFakeMediaLayerLib::GetReceivedPayloadType(CFakeMediaCallSIP* session) {
    Record("GetReceivedPayloadType", ArgsOf(SessionId(session)));
    return -1;
}

int32_t CFakeMediaLayerLib::GetSendPayloadType(CFakeMediaCallSIP* session) {
    Record("GetSendPayloadType", ArgsOf(SessionId(session)));
    return -1;
}

bool CFakeMediaLayerLib::DetectRFC2833(CFakeMediaCallSIP* session, bool enable, bool second) {
    Record("DetectRFC2833", ArgsOf(SessionId(session), enable, second));
    return session != nullptr;
}

bool CFakeMediaLayerLib::DetectInBandDTMF(CFakeMediaCallSIP* session, bool enable) {
    Record("DetectInBandDTMF", ArgsOf(SessionId(session), enable));
    return session != nullptr;
}

bool CFakeMediaLayerLib::SendDigitDTMF(bool inBand, CFakeMediaCallSIP* session, int32_t digit) {
    Record("SendDigitDTMF", ArgsOf(inBand, SessionId(session), digit));
    // A deferred session is refused like a missing one, with the same error.
    if (session && !session->deferred) return true;
    lastError_ = kNoMediaThread;
    return false;
}

void CFakeMediaLayerLib::SetMuteRTP(CFakeMediaCallSIP* session, bool towardPeer, bool towardPipe) {
    Record("SetMuteRTP", ArgsOf(SessionId(session), towardPeer, towardPipe));
}

void CFakeMediaLayerLib::SetCallValue(CFakeMediaCallSIP* session, int32_t value) {
    Record("SetCallValue", ArgsOf(SessionId(session), value));
}

void CFakeMediaLayerLib::SendAudioPCM(CFakeMediaCallSIP* session, const CSysByteBlock& block) {
    Record("SendAudioPCM", ArgsOf(SessionId(session), block));
}

CFakeWaveSIP* CFakeMediaLayerLib::LoadWave(const char* file, const CSysByteBlock* memory) {
    Record("LoadWave", ArgsOf(file, memory));
    // A wave is made whatever the input, even with no file and no memory; the memory block shows
    // only in the record.
    auto wave = std::make_unique<CFakeWaveSIP>();
    wave->id = nextWave_++;
    wave->source = file ? file : "";
    CFakeWaveSIP* raw = wave.get();
    waves_[raw->id] = std::move(wave);
    return raw;
}

// The id is read from wave, so a non-null pointer must still be alive; once freed is true it is
// stale.
void CFakeMediaLayerLib::UnloadWave(CFakeWaveSIP* wave, bool& freed) {
    Record("UnloadWave", ArgsOf(wave ? wave->id : -1));
    freed = wave && waves_.erase(wave->id) > 0;
}

bool CFakeMediaLayerLib::PlayWave(CFakeWaveSIP* wave, CFakeMediaCallSIP* session, bool mix, int32_t startMs) {
    Record("PlayWave", ArgsOf(wave ? wave->id : -1, SessionId(session), mix, startMs));
    // Only the wave is needed; a null session still counts as success.
    return wave != nullptr;
}

// Succeeds even with a null wave, as do rewind and volume below.
bool CFakeMediaLayerLib::StopPlayWave(CFakeWaveSIP* wave, CFakeMediaCallSIP* session) {
    Record("StopPlayWave", ArgsOf(wave ? wave->id : -1, SessionId(session)));
    return true;
}

bool CFakeMediaLayerLib::RewindPlayWave(CFakeWaveSIP* wave, CFakeMediaCallSIP* session) {
    Record("RewindPlayWave", ArgsOf(wave ? wave->id : -1, SessionId(session)));
    return true;
}

bool CFakeMediaLayerLib::SetPlayWaveVolume(CFakeWaveSIP* wave, CFakeMediaCallSIP* session, int32_t level) {
    Record("SetPlayWaveVolume", ArgsOf(wave ? wave->id : -1, SessionId(session), level));
    return true;
}

bool CFakeMediaLayerLib::SetPlayWaveOption(CFakeMediaCallSIP* session, int32_t value) {
    Record("SetPlayWaveOption", ArgsOf(SessionId(session), value));
    return session != nullptr;
}

bool CFakeMediaLayerLib::StartRecording(const char* file, CFakeMediaCallSIP* session, int32_t cacheSize,
                                        int32_t type) {
    Record("StartRecording", ArgsOf(file, SessionId(session), cacheSize, type));
    return session != nullptr;
}

bool CFakeMediaLayerLib::StopRecording(CFakeMediaCallSIP* session) {
    Record("StopRecording", ArgsOf(SessionId(session)));
    return session != nullptr;
}

bool CFakeMediaLayerLib::PauseRecording(bool pause, CFakeMediaCallSIP* session) {
    Record("PauseRecording", ArgsOf(pause, SessionId(session)));
    return session != nullptr;
}

void CFakeMediaLayerLib::SetStartPortRTP(int32_t port) {
    Record("SetStartPortRTP", ArgsOf(port));
    // A port outside the range is recorded but otherwise ignored. An odd one is rounded up, and if
    // that leaves no room for a pair, as 5010 in 5000 to 5010, the next new port wraps to the
    // start.
    if (port >= firstPort_ && port <= lastPort_) nextPort_ = port + (port % 2);
}
