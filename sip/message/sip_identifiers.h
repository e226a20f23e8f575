// Via branches, tags and Call-IDs of the messages this system creates.
//
// Each generator mixes one process-wide counter (which makes every result unique) with
// random numbers and the tick count, and writes lower-case hexadecimal without leading
// zeros. These values are public on the wire, so their random numbers come from the
// secure generator: nothing a peer sees can reveal the state behind keys or nonces.
#pragma once

#include <cstdint>

class CSysStringA;

// Every branch starts with this, so that peers recognise the transaction id.
inline constexpr const char* kBranchCookieSIP = "z9hG4bK";

// "z9hG4bK" then counter, tick count and a random number.
void NewBranchSIP(CSysStringA& out);
// Tag of an answered request (To tags); also good for registrar nonces.
void NewResponseTagSIP(CSysStringA& out);
// Tag of a new request (From tags).
void NewRequestTagSIP(CSysStringA& out);
// "%llx%llx@<GUID>", or an all-hexadecimal form when no GUID can be made.
void NewCallIdSIP(CSysStringA& out);

// The header text unchanged when it already holds ";tag=" (in any case); otherwise the
// text with ";tag=" and `tag`, or a new request tag when `tag` is null or empty.
void AddTagSIP(const char* header, const char* tag, CSysStringA& out);
void AddNewTagSIP(const char* header, CSysStringA& out);

// 0 to 0x7FFFFFFF from the secure generator.
uint32_t RandomUInt31SIP();
// Milliseconds since the system started.
uint64_t TickCountSIP();
// Seconds since 1970.
int64_t GetUnixTimeSIP();

// The shared counter; -1 means that no start has been drawn yet. For tests and
// diagnostics only.
int64_t GetIdentifierCounterSIP();
void SetIdentifierCounterSIP(int64_t value);
