// The local audio device pair: one render and one capture stream, with the device lists.
#pragma once

#include <cstdint>
#include <memory>

#include "media/audio_device_info.h"
#include "media/audio_stream.h"

namespace KezMediaDeviceLib {

// Device indexes of CAudioDeviceMM::Open.
inline constexpr int32_t kDeviceNone = -2;
inline constexpr int32_t kDeviceDefault = -1;

// The render stream itself, with the capture stream beside it. PortAudio is set up for as
// long as the object lives (and before its streams exist); the device lists are read when
// it is built. Opened, used and closed on one dispatcher thread of the KezSystemWebRTC
// runtime.
class CAudioDeviceMM : private CPortAudioScope, public CKezAudioRndrWASAPI, protected CAudioCaptureTarget {
  public:
    CAudioDeviceMM();
    ~CAudioDeviceMM() override;

    // Indexes: kDeviceNone leaves that direction closed, kDeviceDefault opens the default
    // endpoint (and follows it), n >= 0 the n-th device of that direction's list. Any
    // failure leaves both streams closed.
    bool Open(int32_t captureIndex, int32_t renderIndex, int32_t captureRate, int32_t renderRate);
    void Close();

    CKezAudioCaptrWASAPI& Capture() { return capture_; }
    CKezAudioRndrWASAPI& Render() { return *this; }
    const CMediaDeviceInfo& Devices() const { return devices_; }

  protected:
    // Each captured block of kCaptureBlockBytes, on the owner thread.
    void OnCaptureBlock(const uint8_t*, int32_t) override {}

  private:
    CKezAudioCaptrWASAPI capture_;
    CMediaDeviceInfo devices_;
};

class CAudioDeviceLib;

// Hands the device's notifications to the object that owns it.
class CAudioDeviceSYS final : public CAudioDeviceMM {
  public:
    explicit CAudioDeviceSYS(CAudioDeviceLib* lib) : lib_(lib) {}

  private:
    void OnCaptureBlock(const uint8_t* block, int32_t bytes) override;

    CAudioDeviceLib* lib_;
};

// Owner of a device pair; receives what the device reports.
class CAudioDeviceLib {
  public:
    CAudioDeviceLib();
    virtual ~CAudioDeviceLib();
    CAudioDeviceLib(const CAudioDeviceLib&) = delete;
    CAudioDeviceLib& operator=(const CAudioDeviceLib&) = delete;

    CAudioDeviceMM& Device() { return *device_; }

    // 160 bytes of captured 16-bit mono PCM at the capture rate.
    virtual void OnCaptureBlock(const uint8_t*, int32_t) {}

  private:
    std::unique_ptr<CAudioDeviceSYS> device_;
};

}  // namespace KezMediaDeviceLib
