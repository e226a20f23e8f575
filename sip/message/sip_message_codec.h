// Whole SIP messages: the text of one datagram or stream frame into a message tree, and a
// tree back into text in a fixed header order with a correct Content-Length.
//
// Any step that returns -1 rejects the whole message; the caller then drops the tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sip/message/header_codec.h"
#include "sip/message/text_tree.h"
#include "sip/message/uri_codec.h"

// Fills the constant table that routes each header name to its codec. Built once before
// the first parse (ParseMessageSIP does it); 0, or -1 when two names share a slot.
int BuildHeaderTableSIP();

// Parses `length` bytes of `text` into a tree made by InitTextTreeSIP; 0 or -1.
int ParseMessageSIP(CTextTreeSIP* tree, const char* text, size_t length, CTextMsgSIP* h);
// The same over a text the caller owns and lets the parse change: `text` holds `length`
// bytes and one more for a terminator. The tree's texts and its received values point
// into it, so it must outlive the tree.
int ParseMessageInPlaceSIP(CTextTreeSIP* tree, char* text, size_t length, CTextMsgSIP* h);
// Writes the message; 0 with the text and its length (without the terminator), or -1
// with a null text. An unchanged tree gives a copy of the text printed last time.
int PrintMessageSIP(CTextTreeSIP* tree, char** text, int32_t* length, CTextMsgSIP* h);

// The steps of ParseMessageSIP. Each works on the arena copy of the message; `line` and
// the header values are zero-terminated texts inside it.
int ParseRequestLineSIP(CTextTreeSIP* tree, char* line, CTextMsgSIP* h);
int ParseStatusLineSIP(CTextTreeSIP* tree, char* line, CTextMsgSIP* h);
// Header lines from `at` up to the empty line that ends them; *headEnd receives the
// position of that empty line (or `length` when there is none).
int ParseHeaderLinesSIP(CTextTreeSIP* tree, char* text, size_t length, size_t at, size_t* headEnd,
                        CTextMsgSIP* h);
int SplitHeaderValueSIP(CTextTreeSIP* tree, char* name, char* value, CTextMsgSIP* h);
int SetHeaderSIP(CTextTreeSIP* tree, const char* name, const char* value, CTextMsgSIP* h);
int ParseBodySIP(CTextTreeSIP* tree, const char* text, size_t length, size_t headEnd, CTextMsgSIP* h);

// The Content-Length handler: an unsigned decimal number; a second one, or anything but
// digits, gives -1.
int SetContentLengthSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
// Appends a body record holding a copy of `length` bytes.
int AddBodySIP(CTextTreeSIP* tree, const char* bytes, uint64_t length, CTextMsgSIP* h);
// One part of a multipart body: its header lines, an empty line, then its bytes.
int ParseBodyPartSIP(CTextBodySIP* part, const char* text, size_t length, CTextMsgSIP* h);
int PrintBodyPartSIP(const CTextBodySIP* part, CTextOutSIP& out, CTextMsgSIP* h);

// The request line or status line, without its line end.
int PrintStartLineSIP(const CTextTreeSIP* tree, char** out, CTextMsgSIP* h);

// Mandatory headers a parsed message lacks: a request needs Via, From, To, Call-ID, CSeq
// and Max-Forwards, a response the same but Max-Forwards.
enum : uint32_t {
    kMissingViaSIP = 1,
    kMissingFromSIP = 2,
    kMissingToSIP = 4,
    kMissingCallIdSIP = 8,
    kMissingCSeqSIP = 16,
    kMissingMaxForwardsSIP = 32,
};
uint32_t MissingHeadersSIP(const CTextTreeSIP* tree);

// The usual reason phrase of a status code (a phrase of its class for codes without one).
const char* StandardReasonPhraseSIP(int statusCode);
