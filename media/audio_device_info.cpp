/*
 * Counts the users of PortAudio, lists its devices and finds a device again from its endpoint id.
 * The first CPortAudioScope sets the library up, and both the listing and the lookup depend on the
 * readiness flag it leaves behind.
 */
#include "media/audio_device_info.h"

#include <portaudio.h>

namespace KezMediaDeviceLib {

namespace {

int g_scopes = 0;      // under PortAudioLock()
bool g_ready = false;  // under PortAudioLock()

// Devices with the same host API and name share one id, and FindPortAudioDevice then returns the
// first that has the wanted direction.
std::string EndpointId(const PaDeviceInfo* info) {
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    return std::string(api && api->name ? api->name : "?") + ":" + (info->name ? info->name : "");
}

bool HasDirection(const PaDeviceInfo* info, bool capture) {
    return capture ? info->maxInputChannels > 0 : info->maxOutputChannels > 0;
}

}  // namespace

std::mutex& PortAudioLock() {
    static std::mutex lock;
    return lock;
}

CPortAudioScope::CPortAudioScope() {
    std::lock_guard<std::mutex> g(PortAudioLock());
    // Only the first scope tries the set-up. If that fails, later scopes take over the failure
    // until the count has returned to zero.
    if (g_scopes == 0) g_ready = Pa_Initialize() == paNoError;
    ++g_scopes;
    ready_ = g_ready;
}

CPortAudioScope::~CPortAudioScope() {
    std::lock_guard<std::mutex> g(PortAudioLock());
    // A failed set-up is still counted, but Pa_Terminate must only follow a successful
    // Pa_Initialize.
    if (--g_scopes == 0 && g_ready) {
        Pa_Terminate();
        g_ready = false;
    }
}

void CMediaDeviceInfo::Build() {
    // Cleared before the readiness test, so without PortAudio both lists end up empty rather than
    // stale.
    capture_.clear();
    render_.clear();
    std::lock_guard<std::mutex> g(PortAudioLock());
    if (!g_ready) return;
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info) continue;
        CDeviceInfo entry{info->name ? info->name : "", EndpointId(info)};
        // A device with inputs and outputs enters both lists. A position in a list is therefore
        // not a PortAudio index, which is why streams are found by id.
        if (HasDirection(info, true)) capture_.push_back(entry);
        if (HasDirection(info, false)) render_.push_back(entry);
    }
}

bool CMediaDeviceInfo::GetDeviceId(int32_t index, bool capture, std::string& id) const {
    const auto& list = capture ? capture_ : render_;
    if (index == -1) {
        id.clear();
        return true;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return false;
    id = list[static_cast<std::size_t>(index)].module;
    return true;
}

int32_t FindPortAudioDevice(const std::string& id, bool capture) {
    if (!g_ready) return -1;
    if (id.empty()) {
        const PaDeviceIndex d = capture ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        return d == paNoDevice ? -1 : d;
    }
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info && HasDirection(info, capture) && EndpointId(info) == id) return i;
    }
    return -1;
}

}  // namespace KezMediaDeviceLib
