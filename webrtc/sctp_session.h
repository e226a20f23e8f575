#pragma once
// The SCTP association of one AI peer's data channel, on a usrsctp AF_CONN socket that
// never touches a real socket: its packets travel inside the peer's DTLS connection. The
// socket listens on port 5000 for the service's association; when it comes up our channel
// "KezVoIP-Channel" is opened on stream 1, channels the service opens are acknowledged,
// text arrives upward as UTF-16 and goes out as UTF-8.
//
// Used on the peer's media thread. Packets the stack produces on its timer thread are
// posted back to that thread, so every callback runs there.

#include <cstdint>
#include <memory>

namespace KezWebRTC {

class CKezMainSCTP;

class CKezSessionSCTP {
  public:
    CKezSessionSCTP();
    virtual ~CKezSessionSCTP();
    CKezSessionSCTP(const CKezSessionSCTP&) = delete;
    CKezSessionSCTP& operator=(const CKezSessionSCTP&) = delete;

    // After the DTLS handshake, on the media thread: the listening socket on port 5000.
    // Failures report 402 or 403 and return false.
    bool OpenSocketSCTP();
    // Decrypted DTLS application data: one SCTP packet.
    void InputSCTP(const uint8_t* data, int length);
    // Text on our channel; false when there is no association, the channel is not open
    // (no report) or the text is empty, and after a failed send (406).
    bool SendDataChannelText(const char16_t* text, int length);
    // Detaches from the thread; with a socket open, closes it and deregisters the address.
    void CloseSCTP();

    bool IsOpenSCTP() const;
    bool IsChannelOpenSCTP() const;
    // Messages dropped: over the size cap, or text that is not UTF-8.
    uint64_t GetDroppedMessageCountSCTP() const;

  protected:
    // In order: a packet for the service; a text message (valid during the call only); an
    // error (401 to 406) with its text.
    virtual void OnPacketOutSCTP(const uint8_t* packet, int length) = 0;
    virtual void OnTextReceivedSCTP(const char16_t* text, int length) = 0;
    virtual void OnErrorSCTP(int32_t code, const char* text) = 0;

  private:
    friend class CKezMainSCTP;
    std::unique_ptr<CKezMainSCTP> m_pMain;
};

}  // namespace KezWebRTC
