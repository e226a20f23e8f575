// The sound system behind the local audio devices (PortAudio) and its device lists.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace KezMediaDeviceLib {

// PortAudio is set up while at least one of these exists in the process and taken down
// with the last one; the device list is read when it is set up. Its set-up, device lookup
// and stream opening and closing are not safe to run on two threads at once, so every
// such call holds PortAudioLock().
class CPortAudioScope {
  public:
    CPortAudioScope();
    ~CPortAudioScope();
    CPortAudioScope(const CPortAudioScope&) = delete;
    CPortAudioScope& operator=(const CPortAudioScope&) = delete;

    // False when PortAudio could not be set up; nothing can be opened then.
    bool IsReady() const { return ready_; }

  private:
    bool ready_ = false;
};

std::mutex& PortAudioLock();

// One device of a direction: what it is called, and the text that names it as an
// endpoint ("<host API>:<device name>").
struct CDeviceInfo {
    std::string description;
    std::string module;
};

class CMediaDeviceInfo {
  public:
    // Reads both lists from PortAudio, which must be set up (CPortAudioScope).
    void Build();

    // -1: the empty id, which stands for the default endpoint. n: the n-th entry's id.
    // False for any other negative index and for n not below the list's count.
    bool GetDeviceId(int32_t index, bool capture, std::string& id) const;

    const std::vector<CDeviceInfo>& CaptureDevices() const { return capture_; }
    const std::vector<CDeviceInfo>& RenderDevices() const { return render_; }

  private:
    std::vector<CDeviceInfo> capture_;
    std::vector<CDeviceInfo> render_;
};

// The PortAudio device of an endpoint id for one direction; the empty id is that
// direction's default. -1 when there is none. Call with PortAudioLock() held.
int32_t FindPortAudioDevice(const std::string& id, bool capture);

}  // namespace KezMediaDeviceLib
