#pragma once
// What the data channel does with the messages of one SCTP association, apart from the
// socket: the data channel establishment protocol (DCEP) and UTF-8 text. Messages that the
// stack delivers in several parts are joined until their end of record, up to a cap.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KezWebRTC {

inline constexpr uint32_t kPpidControlSCTP = 50;  // DCEP
inline constexpr uint32_t kPpidTextSCTP = 51;     // UTF-8 text
inline constexpr uint16_t kOwnStreamSCTP = 1;
inline constexpr uint16_t kPortSCTP = 5000;
inline constexpr char kChannelLabelSCTP[] = "KezVoIP-Channel";
inline constexpr uint8_t kOpenDCEP = 0x03;
inline constexpr uint8_t kAckDCEP = 0x02;
// Largest message joined from partial deliveries; a longer one is dropped whole.
inline constexpr std::size_t kMaxMessageSCTP = 4 * 1024 * 1024;

// DATA_CHANNEL_OPEN of a reliable, ordered channel with priority 0, the label and no
// protocol.
std::vector<uint8_t> BuildOpenDCEP(std::string_view label);

class CDataChannelSCTP {
  public:
    class IActions {
      public:
        // A DCEP message on `stream` (PPID 50, end of record); false when it was not sent.
        virtual bool SendControlSCTP(uint16_t stream, const uint8_t* data, std::size_t length) = 0;
        // A text message; valid during the call only.
        virtual void DeliverTextSCTP(const char16_t* text, std::size_t length) = 0;
        // 401 (OPEN not sent) or 404 (ACK not sent).
        virtual void ReportErrorSCTP(int32_t code) = 0;

      protected:
        ~IActions() = default;
    };

    explicit CDataChannelSCTP(IActions& actions) : m_actions(actions) {}

    // The association came up: the channel starts over on our stream, closed, and our
    // OPEN goes out.
    void OnAssociationUp();
    // One delivery of a message or of a part of one.
    void OnDelivery(const uint8_t* data, std::size_t length, uint16_t stream, uint32_t ppid,
                    bool endOfRecord);
    void Reset();

    bool IsOpen() const { return m_bOpen; }
    bool IsOpenSent() const { return m_bOpenSent; }
    uint16_t GetStream() const { return m_stream; }
    // Messages dropped: longer than the cap, or text that is not UTF-8.
    uint64_t GetDroppedCount() const { return m_dropped; }

  private:
    void OnMessage(const uint8_t* data, std::size_t length, uint16_t stream, uint32_t ppid);

    IActions& m_actions;
    uint16_t m_stream = kOwnStreamSCTP;
    bool m_bOpen = false;
    bool m_bOpenSent = false;
    std::vector<uint8_t> m_partial;
    bool m_bDiscarding = false;
    std::u16string m_text;
    uint64_t m_dropped = 0;
};

}  // namespace KezWebRTC
