/*
 * Filters a call's received RTP and sends its outgoing packets. An arriving datagram is parsed,
 * classified and checked against its source before the media hook and the fork see it; a sent one
 * gets its marker and SRTP first. AcceptSource ties the two directions together, since accepting a
 * source also makes it the destination.
 */
#include "media/socket_rtp.h"

void CSocketRTP::SetRemoteAddressRTP(uint32_t ipv4, int32_t port) {
    // The same address again (a re-INVITE) keeps a source latched behind a NAT.
    const bool same = ipv4 == remoteIPv4_ && port == remotePort_;
    remoteIPv4_ = ipv4;
    remotePort_ = port;
    candidateCount_ = 0;
    if (same && HasDestinationRTP()) return;
    destIPv4_ = ipv4;
    destPort_ = port;
}

bool CSocketRTP::AcceptSource(uint32_t ipv4, int32_t port, uint32_t ssrc, bool authenticated) {
    const bool remote = remoteIPv4_ != 0 && ipv4 == remoteIPv4_ && port == remotePort_;
    const bool current = ipv4 == destIPv4_ && port == destPort_;
    // These cases switch at once and clear the candidate's count, so a candidate has to send its
    // packets with none of these in between.
    if (remote || current || authenticated) {
        destIPv4_ = ipv4;
        destPort_ = port;
        candidateCount_ = 0;
        return true;
    }
    // With kLatchPackets at 4, a new source's first three packets are refused and the fourth is
    // accepted and moves the destination; a changed address, port or SSRC restarts at 1.
    if (candidateCount_ > 0 && ipv4 == candidateIPv4_ && port == candidatePort_ && ssrc == candidateSsrc_) {
        ++candidateCount_;
    } else {
        candidateIPv4_ = ipv4;
        candidatePort_ = port;
        candidateSsrc_ = ssrc;
        candidateCount_ = 1;
    }
    if (candidateCount_ < kLatchPackets) return false;
    destIPv4_ = ipv4;
    destPort_ = port;
    candidateCount_ = 0;
    return true;
}

void CSocketRTP::OnDatagramClearRTP(const uint8_t* data, int32_t length, uint32_t ipv4, int32_t port,
                                    bool authenticated) {
    if (!enabled_) return;
    CPacketRTP packet;
    if (!packet.Parse(data, length)) return;
    // Classified before the source check, so that packets which are not media for this call never
    // count towards a latch.
    const PacketKindRTP kind = ClassifyPacketRTP(packet);
    if (kind == PacketKindRTP::Invalid) return;
    if (!AcceptSource(ipv4, port, packet.header.ssrc, authenticated)) return;
    OnDatagramAcceptedRTP(packet, kind);
    OnForkDatagramRTP(0, data, length);
}

bool CSocketRTP::MarkAndProtect(uint8_t* data, int32_t length, const uint8_t*& wire, int32_t& wireLength) {
    if (!data || length < kHeaderBytesRTP) return false;
    // Has to come before SRTP, whose authentication covers the header.
    if (markerCount_ > 0) {
        --markerCount_;
        data[1] |= 0x80;
    }
    return ProtectRTP(data, length, wire, wireLength);
}

bool CSocketRTP::SendDatagramRTP(uint8_t* data, int32_t length) {
    const uint8_t* wire = nullptr;
    int32_t wireLength = 0;
    // Protected even while there is no destination, so the SRTP index follows the
    // sequence numbers when sending resumes.
    if (!MarkAndProtect(data, length, wire, wireLength)) return false;
    // No destination (0.0.0.0 reaches this host on Linux): nothing is sent and no error
    // is reported for each packet.
    if (HasDestinationRTP()) SendTo(wire, wireLength, destIPv4_, destPort_);
    // The fork gets the clear packet, even when there was no destination to send to.
    OnForkDatagramRTP(1, data, length);
    return true;
}

bool CSocketRTP::SendDatagramToRTP(uint8_t* data, int32_t length, uint32_t ipv4, int32_t port) {
    // Checked first, so that a bad address uses up neither a marker nor SRTP state.
    if (ipv4 == 0 || port <= 0 || port > 65535) return false;
    const uint8_t* wire = nullptr;
    int32_t wireLength = 0;
    return MarkAndProtect(data, length, wire, wireLength) && SendTo(wire, wireLength, ipv4, port);
}
