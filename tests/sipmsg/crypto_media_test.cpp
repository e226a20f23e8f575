/*
 * Exercises the SRTP key state of a media stream, the parser and masker for a=crypto lines, and
 * the table of video payload types. The key tests feed a remote mode, key and tag in through
 * CopyRemote and read what the local side would offer, with and without a forced mode. The video
 * test fills one table step by step, so its later checks depend on the earlier calls.
 */
#include "sip/message/crypto_media.h"
#include "sip/message/video_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "media/sdes_key.h"

namespace {

const char kKey[] = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";  // 40 base64 characters

CCryptoMediaSIP RemoteSdes() {
    CCryptoMediaSIP remote;
    remote.SetRemote(CCryptoMediaSIP::kModeSDES, kKey, 7);
    return remote;
}

TEST(CryptoMedia, OfferKeyFollowsTheRemoteUnlessForced) {
    CCryptoMediaSIP state;
    EXPECT_TRUE(state.GetOfferKey().IsEmpty());
    EXPECT_TRUE(state.IsMatchRemote());

    // Copying an SDES remote is enough for GetOfferKey to give a key: 40 base64 characters of 6
    // bits are 240 bits, the 30 bytes that DecodeKeyBase64 reports. Tag 7 is taken over because an
    // SDES answer has to repeat the tag of the offered line.
    state.CopyRemote(RemoteSdes());
    const CSysStringA key = state.GetOfferKey();
    EXPECT_EQ(key.GetLength(), 40);
    EXPECT_TRUE(state.IsCryptoSDP());
    EXPECT_EQ(state.GetAnswerTag(), 7);
    uint8_t bytes[40];
    EXPECT_EQ(DecodeKeyBase64(key.GetText(), bytes, sizeof bytes), 30);

    CCryptoMediaSIP forcedNone;
    // A forced mode wins over the remote: with NONE forced, no key is offered to an SDES peer, and
    // IsMatchRemote turns false to report the clash.
    forcedNone.SetCryptoNONE(true);
    forcedNone.CopyRemote(RemoteSdes());
    EXPECT_FALSE(forcedNone.IsMatchRemote());
    EXPECT_TRUE(forcedNone.GetOfferKey().IsEmpty());
    EXPECT_FALSE(forcedNone.IsCryptoSDP());

    CCryptoMediaSIP forcedSdes;
    forcedSdes.SetCryptoSDP(true);
    CCryptoMediaSIP plainRemote;
    plainRemote.SetRemote(CCryptoMediaSIP::kModeNone, nullptr, 0);
    forcedSdes.CopyRemote(plainRemote);
    EXPECT_FALSE(forcedSdes.IsMatchRemote());
}

TEST(CryptoMedia, LocalKeysAreFreshPerStateAndStableWithinOne) {
    CCryptoMediaSIP a;
    a.SetCryptoSDP(false);
    const CSysStringA first = a.GetLocalKey();
    EXPECT_TRUE(a.GetLocalKey().EqualsString(first));
    a.SetCryptoNONE(false);
    // Choosing SDES again after NONE makes a new key, so the copy held in first no longer matches.
    // Calling GetLocalKey twice in a row does not.
    a.SetCryptoSDP(false);
    EXPECT_FALSE(a.GetLocalKey().EqualsString(first));

    CCryptoMediaSIP b;
    b.SetCryptoSDP(false);
    EXPECT_FALSE(b.GetLocalKey().EqualsString(a.GetLocalKey()));

    // Copies carry all fields; assigning from nothing resets.
    CCryptoMediaSIP c(a);
    EXPECT_TRUE(c.GetLocalKey().EqualsString(a.GetLocalKey()));
    c.AssignFrom(nullptr);
    EXPECT_FALSE(c.IsCryptoSDP());
    EXPECT_EQ(c.GetRemoteMode(), CCryptoMediaSIP::kRemoteUnknown);

    // CopyLocal applies the offer rule against this state's remote.
    CCryptoMediaSIP answer;
    answer.CopyRemote(RemoteSdes());
    answer.CopyLocal(CCryptoMediaSIP());
    EXPECT_TRUE(answer.IsCryptoSDP());
    EXPECT_EQ(answer.GetLocalKey().GetLength(), 40);
}

TEST(CryptoMedia, CryptoAttributeKeyParams) {
    const std::string k(kKey);
    struct Case {
        std::string value;
        bool ok;
        int tag;
    } cases[] = {
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k, true, 1},
        {"42 aes_cm_128_hmac_sha1_80 INLINE:" + k, true, 42},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^20", true, 1},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|1048576", true, 1},
        {"1  AES_CM_128_HMAC_SHA1_80\tinline:" + k, true, 1},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^20|1:4", false, 0},  // MKI
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|1:4", false, 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^49", false, 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|", false, 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k.substr(0, 39), false, 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "A", false, 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k.substr(0, 38) + "==", false, 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k.substr(0, 39) + "!", false, 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k + ";inline:" + k, false, 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " UNENCRYPTED_SRTP", false, 0},
        {"1 AES_CM_128_HMAC_SHA1_80 " + k, false, 0},
        {"1 AES_CM_128_HMAC_SHA1_32 inline:" + k, false, 0},
        {"0 AES_CM_128_HMAC_SHA1_80 inline:" + k, false, 0},
        {"1234567890 AES_CM_128_HMAC_SHA1_80 inline:" + k, false, 0},
        {"x AES_CM_128_HMAC_SHA1_80 inline:" + k, false, 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(4000, 'A'), false, 0},
        {"", false, 0},
    };
    // A lifetime such as |2^20 is accepted but not handed out, while 2^49 lies above SRTP's limit
    // of 2^48 packets. Length alone does not pass a key: 38 characters plus == make 40, yet they
    // carry 28 bytes where 30 are needed.
    for (const Case& c : cases) {
        int tag = 0;
        // The preset value shows that a refused line leaves the caller's key alone.
        CSysStringA key("untouched");
        EXPECT_EQ(ParseCryptoAttrSDES(c.value.c_str(), tag, key), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(tag, c.tag) << c.value;
            EXPECT_STREQ(key.GetText(), kKey) << c.value;
        } else {
            EXPECT_STREQ(key.GetText(), "untouched") << c.value;
        }
    }
    int tag = 0;
    CSysStringA key;
    EXPECT_FALSE(ParseCryptoAttrSDES(nullptr, tag, key));
}

TEST(CryptoMedia, DiagnosticCopiesHideInlineKeys) {
    const std::string text =
        std::string("m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") + kKey +
        "|2^20\r\na=crypto:2 AES_CM_128_HMAC_SHA1_80 INLINE:abc==\r\n";
    CSysStringA out;
    MaskCryptoKeysSIP(text.c_str(), out);
    const std::string masked = out.GetText();
    EXPECT_EQ(masked.find(kKey), std::string::npos);
    EXPECT_EQ(masked.find("abc"), std::string::npos);
    EXPECT_NE(masked.find("inline:" + std::string(40, '*') + "|2^20\r\n"), std::string::npos);
    // One asterisk replaces one character, so the masked copy keeps the length of the text, and
    // the lifetime after the key stays readable.
    EXPECT_EQ(masked.size(), text.size());
    MaskCryptoKeysSIP(nullptr, out);
    EXPECT_TRUE(out.IsEmpty());
    out.AssignText("self inline:AAAA");
    // Input and output are the same string here, so the text must not be lost before it has been
    // read.
    MaskCryptoKeysSIP(out.GetText(), out);
    EXPECT_STREQ(out.GetText(), "self inline:****");
}

TEST(VideoCodecTable, PictureSizesReadAndBuilt) {
    CVideoCodecSDP table;
    EXPECT_FALSE(ParseVideoFmtpSDP(table, 0, "SQCIF=1"));
    ASSERT_TRUE(table.AddSlot(34, 0));
    ASSERT_TRUE(table.AddSlot(96, 2));
    EXPECT_TRUE(ParseVideoFmtpSDP(table, 0, "SQCIF=1;qcif=2; CIF =1;MaxBR=300"));
    // A slot stores the index of the size name, not the number after the equals sign: CIF is entry
    // 4. MaxBR is no picture size and is skipped, and qcif=2 comes out as QCIF=1.
    EXPECT_EQ(table.Size(0, 0), 0);
    EXPECT_EQ(table.Size(0, 1), 1);
    EXPECT_EQ(table.Size(0, 2), 4);
    EXPECT_EQ(table.Size(0, 3), -1);
    CSysStringA fmtp;
    BuildVideoFmtpSDP(table, 0, fmtp);
    EXPECT_STREQ(fmtp.GetText(), "34 SQCIF=1;QCIF=1;CIF=1");
    BuildVideoFmtpSDP(table, 2, fmtp);  // VP8 without sizes
    EXPECT_TRUE(fmtp.IsEmpty());
    BuildVideoFmtpSDP(table, 3, fmtp);  // no such slot
    EXPECT_TRUE(fmtp.IsEmpty());

    // Twelve sizes: ten are kept, the eleventh cell stays free, the next slot is intact.
    std::string many;
    // The index i % 11 wraps on the twelfth pass, so the first name appears twice. The 9 expected
    // in cell 9 is the index of the tenth name.
    for (int i = 0; i < 12; ++i) many += std::string(PictureSizeNameSDP(i % 11)) + "=1;";
    EXPECT_TRUE(ParseVideoFmtpSDP(table, 0, many.c_str()));
    EXPECT_EQ(table.Size(0, 9), 9);
    EXPECT_EQ(table.Size(0, 10), -1);
    EXPECT_EQ(table.Size(1, 0), -1);

    EXPECT_TRUE(table.AddSlot(99, 3));
    EXPECT_TRUE(table.AddSlot(115, 1));
    // Four slots are filled at this point, and this fifth add, which also repeats the 1 of the one
    // before, is refused.
    EXPECT_FALSE(table.AddSlot(100, 1));
    table.Reset();
    EXPECT_EQ(table.GetCount(), 0);
}

}  // namespace
