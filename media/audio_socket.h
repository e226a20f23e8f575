#pragma once
// The inactivity watch of a call's media socket: the SIP core learns when the peer has
// sent nothing valid for the call's limit.

#include <cstdint>

#include "media/socket_rtp.h"

class CAudioSocket : public CSocketRTP {
  public:
    static constexpr int32_t kDefaultTimeoutSeconds = 120;

    // Seconds without a valid datagram before the time-out is reported; -1 (or any
    // negative value) never.
    void SetTimeoutLimitRTP(int32_t seconds) { limit_ = seconds; }
    int32_t GetTimeoutLimitRTP() const { return limit_; }
    // Switches the check off (true) or on (false); the count starts again either way, so
    // a check resumed later never fires from an old count.
    void SuspendTimeoutRTP(bool suspend);
    // One step of the 1 s sweep: reports once the count reaches the limit, and at every
    // later step until a valid datagram arrives.
    void InactivityStepRTP();
    void ResetInactivityRTP() { count_ = 0; }
    int32_t GetInactivityCountRTP() const { return count_; }
    bool IsTimeoutCheckEnabledRTP() const { return checkEnabled_; }

  protected:
    void OnDatagramAcceptedRTP(CPacketRTP& packet, PacketKindRTP kind) final;
    // A valid packet from the peer, after the inactivity count was cleared.
    virtual void OnPacketRTP(CPacketRTP& packet, PacketKindRTP kind) = 0;
    // The limit was reached.
    virtual void OnTimeoutReportRTP() = 0;

  private:
    int32_t limit_ = kDefaultTimeoutSeconds;
    int32_t count_ = 0;
    bool checkEnabled_ = false;
};
