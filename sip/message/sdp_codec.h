// Line-oriented SDP codec: text <-> session description tree. Values are kept as written;
// nothing is converted to numbers. What the lines mean is read by the callers.
//
// Two builds share one implementation and give identical output:
// - the arena build (global functions taking a `CTextMsgSIP`): everything in the handle's
//   arena, nothing freed singly; it serves the SDP bodies of SIP calls;
// - the heap build (namespace KezSystemWebRTC): one heap block per record and text, freed
//   with the tree by FreeTextSDP; it serves the AI peer's offer and answer.
#pragma once

#include "sip/message/text_arena.h"

struct CTextConnSDP {
    char* netType;
    char* addrType;
    char* address;
    char* ttl;
    char* count;  // number of addresses
};

struct CTextBandSDP {
    char* type;
    char* bandwidth;
};

struct CTextTimeSDP {
    char* start;
    char* stop;
    CTextListSIP repeats;  // texts of the r= lines after this t= line
};

struct CTextKeySDP {
    char* method;
    char* key;  // null when the line has no ":"
};

struct CTextAttrSDP {
    char* name;
    char* value;  // null when the line has no ":"
};

struct CTextMediaSDP {
    char* media;
    char* port;
    char* portCount;  // null unless written as port/number
    char* protocol;
    CTextListSIP formats;  // texts
    char* info;
    CTextListSIP conns;  // CTextConnSDP
    CTextListSIP bands;  // CTextBandSDP
    CTextListSIP attrs;  // CTextAttrSDP
    CTextKeySDP* key;
};

struct CTextSDP {
    char* v;
    char* oUser;
    char* oSessionId;
    char* oVersion;
    char* oNetType;
    char* oAddrType;
    char* oAddress;
    char* s;
    char* i;
    char* u;
    CTextListSIP emails;  // texts
    CTextListSIP phones;  // texts
    CTextConnSDP* conn;
    CTextListSIP bands;  // CTextBandSDP
    CTextListSIP times;  // CTextTimeSDP
    char* z;
    CTextKeySDP* key;
    CTextListSIP attrs;  // CTextAttrSDP
    CTextListSIP media;  // CTextMediaSDP
};

// Arena build.
int InitTextSDP(CTextSDP** out, CTextMsgSIP* h);
int InitMediaSDP(CTextMediaSDP** out, CTextMsgSIP* h);
int InitTimeSDP(CTextTimeSDP** out, CTextMsgSIP* h);
int InitConnSDP(CTextConnSDP** out, CTextMsgSIP* h);
// The text must start with its v= line.
int ParseTextSDP(CTextSDP* tree, const char* text, CTextMsgSIP* h);
// Every line ended by CR LF; -1 (and a null text) when an element cannot be written.
int PrintTextSDP(const CTextSDP* tree, char** out, CTextMsgSIP* h);
// The n-th attribute of the session (media -1) or of that media description, or null.
CTextAttrSDP* GetAttrSDP(const CTextSDP* tree, int media, int n);

namespace KezSystemWebRTC {

int InitTextSDP(CTextSDP** out);
int InitMediaSDP(CTextMediaSDP** out);
int InitTimeSDP(CTextTimeSDP** out);
int InitConnSDP(CTextConnSDP** out);
int ParseTextSDP(CTextSDP* tree, const char* text);
// The text is a heap block: release it with std::free.
int PrintTextSDP(const CTextSDP* tree, char** out);
// Media -1 sets the session connection (replacing one), otherwise appends to that media
// description; -1 when the media index is not below the number of media descriptions.
// The texts are copied.
int AddConnSDP(CTextSDP* tree, int media, const char* netType, const char* addrType, const char* address);
int AddAttrSDP(CTextSDP* tree, int media, const char* name, const char* value);
// Heap texts and list entries for the builders that fill a tree field by field.
char* DupTextSDP(const char* text);
int AppendSDP(CTextListSIP* list, void* element);
void FreeTextSDP(CTextSDP* tree);
void FreeMediaSDP(CTextMediaSDP* media);

}  // namespace KezSystemWebRTC
