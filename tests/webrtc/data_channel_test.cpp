// What the data channel makes of the deliveries of one association, without a socket:
// DCEP, text, and messages in parts.

#include "webrtc/data_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KezWebRTC;

// Stands in for the channel's owner. Control sends, joined texts and error codes each go into
// their own list in call order, so a test can compare whole vectors.
class Actions : public CDataChannelSCTP::IActions {
  public:
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sent;
    std::vector<std::u16string> texts;
    std::vector<int32_t> errors;
    // While set, a control send returns false and leaves no entry in `sent`; the refusal then
    // shows only through `errors`.
    bool refuse = false;

    bool SendControlSCTP(uint16_t stream, const uint8_t* d, std::size_t n) override {
        if (refuse) return false;
        sent.emplace_back(stream, std::vector<uint8_t>(d, d + n));
        return true;
    }
    void DeliverTextSCTP(const char16_t* t, std::size_t n) override { texts.emplace_back(t, n); }
    void ReportErrorSCTP(int32_t code) override { errors.push_back(code); }
};

void Deliver(CDataChannelSCTP& c, const std::string& s, uint32_t ppid = kPpidTextSCTP, bool end = true,
             uint16_t stream = 1) {
    c.OnDelivery(reinterpret_cast<const uint8_t*>(s.data()), s.size(), stream, ppid, end);
}

TEST(DataChannel, OpenMessageBytes) {
    const std::vector<uint8_t> open = BuildOpenDCEP("KezVoIP-Channel");
    // Message type, channel type, two bytes of priority, four of reliability, then the label
    // length 15 and the protocol length 0, both big-endian. The label starts at byte 12.
    const std::vector<uint8_t> head = {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 15, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(open.begin(), open.begin() + 12), head);
    EXPECT_EQ(std::string(open.begin() + 12, open.end()), "KezVoIP-Channel");
}

TEST(DataChannel, OpenAckAndFailedSends) {
    Actions a;
    CDataChannelSCTP c(a);
    Deliver(c, std::string(1, '\x02'), kPpidControlSCTP);  // an ACK before our OPEN: nothing
    EXPECT_FALSE(c.IsOpen());
    c.OnAssociationUp();
    ASSERT_EQ(a.sent.size(), 1u);
    EXPECT_EQ(a.sent[0].first, 1);
    Deliver(c, std::string(1, '\x02'), kPpidControlSCTP);
    EXPECT_TRUE(c.IsOpen());
    // The explicit length 12 matters: built from the pointer alone, the string would stop at the
    // first zero byte. The ACK has to go back on the stream the OPEN came in on, here 4.
    Deliver(c, std::string("\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12), kPpidControlSCTP, true,
            4);
    ASSERT_EQ(a.sent.size(), 2u);
    EXPECT_EQ(a.sent[1], std::make_pair(uint16_t{4}, std::vector<uint8_t>{0x02}));
    a.refuse = true;
    // Both sends are now refused: the ACK for this OPEN gives 404, then our own OPEN gives 401.
    // The sent state must read false afterwards, although an earlier OPEN did go out.
    Deliver(c, std::string("\x03", 1), kPpidControlSCTP);
    c.OnAssociationUp();
    EXPECT_EQ(a.errors, (std::vector<int32_t>{404, 401}));
    EXPECT_FALSE(c.IsOpenSent());
}

TEST(DataChannel, TextDeliveriesAsTheyAreJoinedAndRead) {
    Actions a;
    CDataChannelSCTP c(a);
    Deliver(c, "caf\xc3\xa9");
    Deliver(c, "part one, ", kPpidTextSCTP, false);
    Deliver(c, "part two", kPpidTextSCTP, true);
    Deliver(c, std::string("cut\0here", 8));
    Deliver(c, "\xc3");        // a character cut short: not UTF-8
    Deliver(c, "binary", 53);  // other payload protocols are not ours
    Deliver(c, "");
    EXPECT_EQ(a.texts, (std::vector<std::u16string>{u"caf\u00e9", u"part one, part two", u"cut"}));
    // Three deliveries above yield no text (the lone 0xC3, payload protocol 53 and the empty
    // string), yet only one drop is counted.
    EXPECT_EQ(c.GetDroppedCount(), 1u);
}

TEST(DataChannel, AJoinedMessageOverTheCapIsDroppedWhole) {
    Actions a;
    CDataChannelSCTP c(a);
    const std::string piece(1024 * 1024, 'x');
    // Four pieces of 1048576 bytes make 4194304 without an end mark, and "y" makes it 4194305. The
    // closing "z" must not come out as a message of its own, and the drop counts once, not per
    // piece.
    for (int i = 0; i < 4; ++i) Deliver(c, piece, kPpidTextSCTP, false);
    Deliver(c, "y", kPpidTextSCTP, false);  // one byte over
    Deliver(c, "z", kPpidTextSCTP, true);
    EXPECT_TRUE(a.texts.empty());
    EXPECT_EQ(c.GetDroppedCount(), 1u);
    Deliver(c, "next");  // the next message is whole again
    EXPECT_EQ(a.texts, std::vector<std::u16string>{u"next"});
}

}  // namespace
