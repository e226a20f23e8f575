// The local audio devices joined to an AI session: the device pair, seen as an RTP
// endpoint, sits at the client end of the session's audio pipe where a call's media
// would, so the AI peer cannot tell it from a call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/named_pipe.h"
#include "webrtc/audio_device_rtp.h"
#include "webrtc/engine_seams.h"

namespace KezServerOpenAI {

class CKezMediaDeviceOpenAI final : public KezMediaDeviceLib::CAudioDeviceRTP,
                                    public KezPipeWebRTC::CKezClientPipeLib {
  public:
    CKezMediaDeviceOpenAI() = default;
    // Closes the device first (capture and render stop), then the pipe.
    ~CKezMediaDeviceOpenAI() override;

    // Attaches a new device to the session whose pipe is `pipeName` and whose audio code
    // is `audioCode` ("0" G.711 A-law, "1" G.711 mu-law, "2" Opus at 24000 Hz), on the
    // calling thread (the engine thread). The device in `slot`, whatever its session, is
    // deleted first: the engine has at most one. Device ids: -1 the default endpoint, n the
    // n-th device of that direction. False, with `slot` empty, when the code or an id is
    // not one of these, the device cannot be opened or the pipe cannot be connected.
    static bool Attach(std::unique_ptr<CKezMediaDeviceOpenAI>& slot, const std::string& pipeName,
                       const std::string& audioCode, int32_t inputDeviceId, int32_t outputDeviceId);
    // Deletes the device in `slot`, if any.
    static void Detach(std::unique_ptr<CKezMediaDeviceOpenAI>& slot);

    // The codec selector of an audio code, -1 for anything but "0", "1" and "2".
    static int32_t SelectorFromAudioCode(const std::string& audioCode);

  private:
    void OnPacketRTP(const uint8_t* packet, int32_t bytes) override;
    void OnPipeMessage(const uint8_t* data, int32_t length, KezPipe::CPipeMessageRecord* record) override;
};

// The engine's one local device behind the engine's audio seam; used on the engine thread.
class CKezMediaDeviceBridgeOpenAI final : public IKezAudioBridgeOpenAI {
  public:
    ~CKezMediaDeviceBridgeOpenAI() override { DetachDevice(); }
    bool AttachDevice(const char* pipeName, const char* audioCode, int32_t inputDeviceId,
                      int32_t outputDeviceId) override;
    void DetachDevice() override { CKezMediaDeviceOpenAI::Detach(device_); }
    CKezMediaDeviceOpenAI* Device() const { return device_.get(); }

  private:
    std::unique_ptr<CKezMediaDeviceOpenAI> device_;
};

}  // namespace KezServerOpenAI
