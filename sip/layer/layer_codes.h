#pragma once
// The numbers the lower SIP layer shares: the error codes its operations leave (texts in
// the runtime's error table) and the kinds of peer a call leg belongs to.

#include <cstdint>

inline constexpr int32_t kErrorNotConnectedSIP = 211;    // no leg in that slot
inline constexpr int32_t kErrorNotInitializedSIP = 212;  // no core on this thread
inline constexpr int32_t kErrorNoSessionSIP = 222;
inline constexpr int32_t kErrorNoCodecSIP = 234;
inline constexpr int32_t kErrorConnectedSIP = 245;  // not on a connected call
inline constexpr int32_t kErrorBadParameterSIP = 247;
inline constexpr int32_t kErrorInvalidIdSIP = 251;
inline constexpr int32_t kErrorExistsSIP = 252;
inline constexpr int32_t kErrorNoSuchValueSIP = 253;
inline constexpr int32_t kErrorCannotCreateSIP = 254;
inline constexpr int32_t kErrorSessionNotFoundSIP = 272;
inline constexpr int32_t kErrorNoIncomingCallSIP = 273;
inline constexpr int32_t kErrorAnsweredSIP = 274;

// Whom a call leg goes to or came from.
inline constexpr int32_t kPeerUserSIP = 0;
inline constexpr int32_t kPeerLineSIP = 1;
