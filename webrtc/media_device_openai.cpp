/*
 * Joins a local capture and playback pair to a session's audio pipe. Captured RTP packets arrive
 * in OnPacketRTP and go to the pipe, and pipe messages go to the device for playback. Attach opens
 * the device before the pipe and fills the caller's slot only when both succeed; the slot owns the
 * result.
 */
#include "webrtc/media_device_openai.h"

#include "runtime/plain_text.h"

namespace KezServerOpenAI {

namespace {

bool ValidDeviceId(int32_t id) {
    return id >= KezMediaDeviceLib::kDeviceDefault;
}

}  // namespace

CKezMediaDeviceOpenAI::~CKezMediaDeviceOpenAI() {
    // The device goes first because its capture feeds WritePipe.
    CloseDevice();
    DisconnectPipe();
}

int32_t CKezMediaDeviceOpenAI::SelectorFromAudioCode(const std::string& audioCode) {
    // Read as an unsigned number, as the session stores it; only the three codes a session
    // can be started with name a codec.
    if (audioCode.empty() || audioCode.find_first_not_of("0123456789") != std::string::npos) return -1;
    const uint32_t code = TextToUInt(audioCode.c_str());
    // The digit test has already refused "-1" and "1 "; here "2" gives 2 and "3" gives -1.
    return code <= KezMediaDeviceLib::kDeviceCodecOpus24K ? static_cast<int32_t>(code) : -1;
}

bool CKezMediaDeviceOpenAI::Attach(std::unique_ptr<CKezMediaDeviceOpenAI>& slot, const std::string& pipeName,
                                   const std::string& audioCode, int32_t inputDeviceId,
                                   int32_t outputDeviceId) {
    // Runs before the arguments are checked, so even a refused call ends the previous device.
    Detach(slot);
    const int32_t selector = SelectorFromAudioCode(audioCode);
    if (selector < 0 || !ValidDeviceId(inputDeviceId) || !ValidDeviceId(outputDeviceId)) return false;
    const int32_t rate = selector == KezMediaDeviceLib::kDeviceCodecOpus24K ? 24000 : 8000;
    auto device = std::make_unique<CKezMediaDeviceOpenAI>();
    if (!device->OpenDevice(selector, rate, inputDeviceId, outputDeviceId)) return false;
    // On failure the local unique_ptr destroys the device, which closes it again, and the slot
    // stays empty.
    if (!device->ConnectPipe(pipeName)) return false;
    slot = std::move(device);
    return true;
}

void CKezMediaDeviceOpenAI::Detach(std::unique_ptr<CKezMediaDeviceOpenAI>& slot) {
    slot.reset();
}

void CKezMediaDeviceOpenAI::OnPacketRTP(const uint8_t* packet, int32_t bytes) {
    // The pipe takes one packet per message, at most 4096 bytes; it refuses longer ones.
    if (IsOpen() && bytes <= KezPipe::kPipeMessageSize) WritePipe(packet, bytes);
}

void CKezMediaDeviceOpenAI::OnPipeMessage(const uint8_t* data, int32_t length, KezPipe::CPipeMessageRecord*) {
    // Messages that arrive while no device is open are dropped, not queued.
    if (IsDeviceOpen()) Main().PlayPacketRTP(data, length);
}

bool CKezMediaDeviceBridgeOpenAI::AttachDevice(const char* pipeName, const char* audioCode,
                                               int32_t inputDeviceId, int32_t outputDeviceId) {
    // A null audio code becomes "", which has no selector, so Attach returns false after emptying
    // the slot.
    return CKezMediaDeviceOpenAI::Attach(device_, pipeName ? pipeName : "", audioCode ? audioCode : "",
                                         inputDeviceId, outputDeviceId);
}

}  // namespace KezServerOpenAI
