// Headers the tree has no field for: kept in its other-headers list as (name, value) pairs,
// read back by name without regard to case.
#pragma once

#include <string_view>

#include "sip/message/text_tree.h"

// Appends trimmed copies of name and value (value null when absent); the tree becomes
// "changed". -1 for an empty name or a failed allocation.
int AddOtherHeaderSIP(CTextTreeSIP* tree, const char* name, const char* value, CTextMsgSIP* h);

// "Name: value" (or "Name: " without a value), the first letter raised when it is a to z.
int PrintOtherHeaderSIP(const CTextParamSIP* pair, char** out, CTextMsgSIP* h);
bool WriteOtherHeaderSIP(CTextOutSIP& out, const CTextParamSIP* pair);

// The long name of a compact header form ("r" Refer-To, "o" Event, "k" Supported and the
// others of the base protocol), or the name itself when it has none.
std::string_view LongHeaderNameSIP(std::string_view name);

// The first other header, from `from` on, whose name equals `name` without regard to case,
// a compact form counting as its long name; null when there is none.
CTextParamSIP* FindOtherHeaderSIP(const CTextTreeSIP* tree, std::string_view name, int from = 0);
