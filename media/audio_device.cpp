/*
 * Opens and closes a render and a capture stream as a pair, turning list indexes into endpoint ids
 * first, and passes captured blocks on to the owning CAudioDeviceLib.
 */
#include "media/audio_device.h"

#include <string>

namespace KezMediaDeviceLib {

CAudioDeviceMM::CAudioDeviceMM() : capture_(this) {
    devices_.Build();
}

CAudioDeviceMM::~CAudioDeviceMM() {
    Close();
}

bool CAudioDeviceMM::Open(int32_t captureIndex, int32_t renderIndex, int32_t captureRate,
                          int32_t renderRate) {
    Close();
    std::string captureId, renderId;
    // Both streams are still closed at this point, so this failure needs no Close().
    if (captureIndex != kDeviceNone && !devices_.GetDeviceId(captureIndex, true, captureId)) return false;
    if (renderIndex != kDeviceNone && (!devices_.GetDeviceId(renderIndex, false, renderId) ||
                                       !CKezAudioRndrWASAPI::Open(renderId, renderRate))) {
        Close();
        return false;
    }
    if (captureIndex != kDeviceNone && !capture_.Open(captureId, captureRate)) {
        Close();
        return false;
    }
    return true;
}

void CAudioDeviceMM::Close() {
    capture_.Close();
    CKezAudioRndrWASAPI::Close();
}

void CAudioDeviceSYS::OnCaptureBlock(const uint8_t* block, int32_t bytes) {
    lib_->OnCaptureBlock(block, bytes);
}

CAudioDeviceLib::CAudioDeviceLib() : device_(std::make_unique<CAudioDeviceSYS>(this)) {}

CAudioDeviceLib::~CAudioDeviceLib() {
    // The device holds a plain pointer back to this object, so it is destroyed while the object's
    // members still exist.
    device_.reset();
}

}  // namespace KezMediaDeviceLib
