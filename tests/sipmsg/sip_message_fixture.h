// Parses and prints whole messages on a thread arena of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sip/message/sip_message_codec.h"

class SipMessageTest : public ::testing::Test {
  protected:
    // The tree of `text`, or null when the parser refuses it.
    CTextTreeSIP* Parse(const std::string& text) {
        CTextTreeSIP* tree = nullptr;
        if (InitTextTreeSIP(&tree, &h_) != 0) return nullptr;
        return ParseMessageSIP(tree, text.data(), text.size(), &h_) == 0 ? tree : nullptr;
    }
    // The printed text, or "<print failed>".
    std::string Print(CTextTreeSIP* tree) {
        char* text = nullptr;
        int32_t length = 0;
        if (PrintMessageSIP(tree, &text, &length, &h_) != 0) return "<print failed>";
        return std::string(text, static_cast<size_t>(length));
    }
    CTextArenaScopeSIP scope_;
    CTextMsgSIP h_;
};

// CR LF line ends for readable message texts written with "\n".
inline std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
