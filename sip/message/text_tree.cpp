#include "sip/message/text_tree.h"

int InitTextTreeSIP(CTextTreeSIP** out, CTextMsgSIP* h) {
    if (!out) return -1;
    // The zero-filled block already is an empty tree: lists {0, null}, fields null.
    *out = TextArenaNew<CTextTreeSIP>(h);
    if (!*out) return -1;
    (*out)->printState = kTextTreeCreatedSIP;
    return 0;
}
