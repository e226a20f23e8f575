/*
 * Counts sweep steps since the last accepted datagram and reports when they reach the limit.
 */
#include "media/audio_socket.h"

void CAudioSocket::SuspendTimeoutRTP(bool suspend) {
    checkEnabled_ = !suspend;
    count_ = 0;
}

void CAudioSocket::InactivityStepRTP() {
    if (!checkEnabled_ || limit_ < 0) {
        count_ = 0;
        return;
    }
    // Stopping at the limit prevents overflow; limit 0 reports on the first step.
    if (count_ < limit_) ++count_;
    if (count_ >= limit_) OnTimeoutReportRTP();
}

void CAudioSocket::OnDatagramAcceptedRTP(CPacketRTP& packet, PacketKindRTP kind) {
    count_ = 0;
    OnPacketRTP(packet, kind);
}
