#pragma once
// The one door into the media engine of the SIP side. The SIP server core derives its
// media layer from this class, calls its methods on its own thread (the one that calls
// StartMedia) and implements the six callbacks, which arrive on that thread too, in the
// order they were raised. A call is an engine object the facade hands out and takes
// back; a failing method leaves its error code for GetLastErrorMedia.
//
// A derived class stops the engine (StopMedia) in its own destructor: callbacks must not
// reach a half-destroyed object.

#include <cstdint>
#include <memory>

#include "media/media_message.h"
#include "runtime/byte_buffer.h"
#include "runtime/kez_string.h"
#include "sip/message/codec_list.h"
#include "sip/message/crypto_media.h"

class CCallPoolRTP;
class CMediaMain;
class CMediaWave;
class CPortPoolRTP;

class CMediaLayerLib {
  public:
    CMediaLayerLib();
    virtual ~CMediaLayerLib();
    CMediaLayerLib(const CMediaLayerLib&) = delete;
    CMediaLayerLib& operator=(const CMediaLayerLib&) = delete;

    // ---- callbacks, on the thread that started the engine ----
    // A wave that UnloadWave marked was freed after its last play (result ignored).
    virtual bool OnWaveReleased(CMediaWave* wave) = 0;
    // A wave reached its end on a call (a looping wave at every restart).
    virtual void OnPlayWaveDone(CMediaWave* wave, CCallPoolRTP* call) = 0;
    // A digit the peer sent: event code 0-16; kind 0 an RFC 2833 event, 2 in-band tones.
    virtual void OnDetectedDigit(CCallPoolRTP* call, int32_t code, int32_t kind) = 0;
    // The call's RTP inactivity limit was reached, and again at each second it lasts.
    virtual void OnTimeoutRTP(CCallPoolRTP* call) = 0;
    // A memory recording stopped with data: the whole WAV image (called synchronously).
    virtual void OnRecordedWave(CCallPoolRTP* call, const CSysByteBuffer& image) = 0;
    // An error reported through a call's media socket.
    virtual void OnMediaEvent(CCallPoolRTP* call, int32_t code, const char* text) = 0;

    // ---- the engine ----
    // Port pool, callback delivery on this thread, its 1 s and 10 s timers, the media
    // threads with their clock, the SRTP library. False with 202 (or 203 when no media
    // thread starts); nothing is left running then.
    bool StartMedia();
    // Stops the clock and the media threads, the callbacks and the timers, destroys
    // every call and shuts the SRTP library down.
    void StopMedia();

    // A new call, placed on a media thread unless deferred (a recording leg, placed when
    // linked). Null with 203 when no thread takes it.
    CCallPoolRTP* CreateCall(int32_t id, bool deferred);
    // Leaves its link and its media thread and gives its port back; destroyed by the
    // next 10 s sweep, after every callback already queued for it.
    void ReleaseCall(CCallPoolRTP* call);
    // The call's port: the one bound already, else up to 2000 from the pool on
    // `listenAddress` (empty: any address). False with 201.
    bool OpenPortRTP(CCallPoolRTP* call, const char* listenAddress, int32_t& port);
    // The local address of the call's socket toward a destination.
    void GetLocalAddressRTP(CCallPoolRTP* call, const char* destination, CSysStringA& address);
    // Negotiated media of a stream (0 or 1): the remote IPv4 (network order) and port,
    // the codecs (entry 0 is sent), the telephone-event payload type and the SDES state.
    // Sending and receiving start. A call of its own takes stream 0; a recording leg
    // keeps each stream as the target of one direction.
    void SetRemoteMediaRTP(CCallPoolRTP* call, int32_t stream, uint32_t ipv4, int32_t port,
                           const CCodecListSIP& codecs, int32_t telephoneEvent,
                           const CCryptoMediaSIP& crypto) {
        CMediaCodecsRTP list;
        int index = -1, payloadType = -1;
        for (int i = 0; i < codecs.GetCount(); ++i)
            if (codecs.GetAt(i, index, payloadType)) list.Add(index, payloadType);
        CCryptoMediaSIP keys(crypto);
        SetRemoteMediaKeys(call, stream, ipv4, port, list, telephoneEvent,
                           keys.IsCryptoSDP() ? keys.GetLocalKey().GetText() : nullptr,
                           keys.IsRemoteCryptoSDP() ? keys.GetRemoteKey().GetText() : nullptr);
    }
    // Nothing is sent and what arrives is dropped until remote media comes again; the
    // SRTP contexts (and their rollover state) are kept.
    void StopMediaRTP(CCallPoolRTP* call);
    // Payload type of the first negotiated codec, -1 before remote media.
    int32_t GetSendPayloadType(CCallPoolRTP* call);
    // Payload type of the last audio packet the peer sent, -1 before any.
    int32_t GetReceivedPayloadType(CCallPoolRTP* call);
    // Opens the client end of the AI peer's pipe and starts reading it on the call's
    // media thread. False with 203 without a media thread, 286 when it cannot be opened.
    bool ConnectCallPipe(CCallPoolRTP* call, const char* pipe);
    // The first call's audio is forked to the second (a recording leg), whose socket
    // moves to the first call's media thread with its port. False when either is missing.
    bool LinkCalls(CCallPoolRTP* first, CCallPoolRTP* second);
    // Seconds without valid RTP before OnTimeoutRTP (-1: never; 120 by default).
    bool SetTimeoutRTP(CCallPoolRTP* call, int32_t seconds);
    // Switches the inactivity check off (true) or on; its count starts again either way.
    void SuspendTimeoutRTP(CCallPoolRTP* call, bool suspend, bool reset);
    bool DetectInBandDTMF(CCallPoolRTP* call, bool enable);
    // Starts the RFC 2833 duplicate filter again; `matchNegotiated` also takes the
    // negotiated telephone-event type for events (101 always is).
    bool DetectRFC2833(CCallPoolRTP* call, bool enable, bool matchNegotiated);
    // Tones in band, else an RFC 2833 event. False with 211 without a media thread.
    bool SendDigitDTMF(bool inBand, CCallPoolRTP* call, int32_t code);
    // Queues 16-bit PCM at 8000 Hz to send; an empty block drops what is queued and sends
    // 1500 ms of silence.
    bool SendAudioPCM(CCallPoolRTP* call, const CSysByteBlock& block);
    bool SetMuteRTP(CCallPoolRTP* call, bool towardPeer, bool towardPipe);
    bool SetCallValue(CCallPoolRTP* call, int32_t value);
    // ---- waves ----
    // From a memory block when one is given (a block that is no playable WAV image is
    // raw 16-bit PCM at 8000 Hz), else from the file: RIFF/WAVE, 16-bit PCM, mono, 8000,
    // 12000, 16000, 24000 or 48000 Hz. Null with 206 (open), 207 (read) or 208 (format).
    CMediaWave* LoadWave(const char* fileName, const CSysByteBlock* memory);
    // Marks the wave unloaded; freed now when nothing plays it (`freed`), else after its
    // last play ends, reported by OnWaveReleased.
    void UnloadWave(CMediaWave* wave, bool& freed);
    // Plays the wave on a call with a media thread, looping when asked, from `startMs`
    // (rounded down to 10 ms; from 0 when beyond the end).
    bool PlayWave(CMediaWave* wave, CCallPoolRTP* call, bool loop, int32_t startMs);
    // The wave, or every wave (null), on the call, or on every call (null).
    bool StopPlayWave(CMediaWave* wave, CCallPoolRTP* call);
    bool RewindPlayWave(CMediaWave* wave, CCallPoolRTP* call);
    // Level -100..100 (clamped): gain 1 + level / 100, saturated.
    bool SetPlayWaveVolume(CMediaWave* wave, CCallPoolRTP* call, int32_t level);
    // Option 0: while a wave plays, the caller's audio does not reach the AI peer; 1: the
    // waves of a mix are sent.
    bool SetPlayWaveOption(CCallPoolRTP* call, int32_t value);

    // ---- recording ----
    // To a WAV file, or to memory for an empty name (the image goes to OnRecordedWave
    // when the recording stops); type 0-13 (rate, channels, PCM / A-law / u-law);
    // `bufferBytes` is the batch the media thread gathers before the writer takes it.
    // False with 206 when the file cannot be opened (or is a WAV of another type).
    bool StartRecording(const char* fileName, CCallPoolRTP* call, int32_t bufferBytes, int32_t type);
    // Writes what is left and lets the writer go; a memory image with audio is handed to
    // OnRecordedWave before this returns. False for a missing call.
    bool StopRecording(CCallPoolRTP* call);
    // Only a file recording pauses; false otherwise.
    bool PauseRecording(bool pause, CCallPoolRTP* call);

    // Where the port pool starts; -1 for a shuffled order.
    bool SetStartPortRTP(int32_t port);
    // The port pool, whose range the SIP core sets (CPortPoolRTP::SetPortRange).
    CPortPoolRTP& GetPortPoolRTP();
    int32_t GetLastErrorMedia() const;

    // The engine itself (tests and benches reach its pool and registry through it).
    CMediaMain& GetMediaMain() { return *main_; }

  private:
    void SetRemoteMediaKeys(CCallPoolRTP* call, int32_t stream, uint32_t ipv4, int32_t port,
                            const CMediaCodecsRTP& codecs, int32_t telephoneEvent, const char* localKey,
                            const char* remoteKey);

    std::unique_ptr<CMediaMain> main_;
};
