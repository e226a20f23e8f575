#pragma once
// The RTP layer of a call's media socket: whether received media is accepted at all,
// where the call sends, the marker bits after a reset, and which sources may send to the
// call. A source is trusted only after its packets prove valid: one spoofed datagram
// must not take over where the call's audio goes or what reaches its pipe.

#include <cstdint>

#include "media/rtp_packet.h"
#include "media/socket_srtp.h"

enum class PacketKindRTP : uint8_t { Invalid, Audio, Event };

class CSocketRTP : public CSocketSRTP {
  public:
    // Consecutive valid packets of one SSRC that a new plain-RTP source sends before
    // the call takes it as its peer (one authenticated packet is enough with SRTP).
    static constexpr int32_t kLatchPackets = 4;

    // Received datagrams are dropped while the socket is not enabled (before remote
    // media, after stop media).
    void SetEnabledRTP(bool enabled) { enabled_ = enabled; }
    bool IsEnabledRTP() const { return enabled_; }
    // Packets still to be sent with the marker bit.
    void SetMarkerCountRTP(int32_t count) { markerCount_ = count; }
    int32_t GetMarkerCountRTP() const { return markerCount_; }

    // The address remote media gives (IPv4 in network order). Its packets count at once,
    // and it is where the call sends until another source has proved itself; the same
    // address given again keeps the source latched. 0.0.0.0 or port 0 means no
    // destination: nothing is sent until a source is latched.
    void SetRemoteAddressRTP(uint32_t ipv4, int32_t port);
    uint32_t GetDestinationIPv4() const { return destIPv4_; }
    int32_t GetDestinationPort() const { return destPort_; }
    bool HasDestinationRTP() const { return destIPv4_ != 0 && destPort_ > 0 && destPort_ <= 65535; }

    // Sends a built packet: the marker bit while the marker count lasts, SRTP when a
    // local key is set, to the destination, then a copy to the fork. False when SRTP
    // refused it. `data` is the caller's buffer and gets the marker bit.
    bool SendDatagramRTP(uint8_t* data, int32_t length);
    // The same toward another address (a recording leg's streams), never forked again.
    bool SendDatagramToRTP(uint8_t* data, int32_t length, uint32_t ipv4, int32_t port);

  protected:
    void OnDatagramClearRTP(const uint8_t* data, int32_t length, uint32_t ipv4, int32_t port,
                            bool authenticated) final;
    // Whether a parsed packet is media this call takes: audio of a known codec or a
    // well-formed telephone event.
    virtual PacketKindRTP ClassifyPacketRTP(const CPacketRTP& packet) = 0;
    // A valid packet from an accepted source.
    virtual void OnDatagramAcceptedRTP(CPacketRTP& packet, PacketKindRTP kind) = 0;
    // Every accepted datagram (direction 0, in clear) and every sent one (direction 1,
    // before SRTP), for a linked recording leg.
    virtual void OnForkDatagramRTP(int32_t direction, const uint8_t* data, int32_t length) = 0;

  private:
    // The marker bit while the marker count lasts, then SRTP when a local key is set.
    bool MarkAndProtect(uint8_t* data, int32_t length, const uint8_t*& wire, int32_t& wireLength);
    bool AcceptSource(uint32_t ipv4, int32_t port, uint32_t ssrc, bool authenticated);

    bool enabled_ = false;
    int32_t markerCount_ = 0;
    uint32_t remoteIPv4_ = 0;
    int32_t remotePort_ = 0;
    uint32_t destIPv4_ = 0;
    int32_t destPort_ = 0;
    // A source that is not (yet) the peer, and how many valid packets it sent in a row.
    uint32_t candidateIPv4_ = 0;
    int32_t candidatePort_ = 0;
    uint32_t candidateSsrc_ = 0;
    int32_t candidateCount_ = 0;
};
