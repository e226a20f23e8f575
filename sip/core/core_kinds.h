#pragma once
// The small numbers the core's API and its events share: transports, the kinds of chat
// content and targets, the answers to a received message and the outcomes of a sent one.

#include <cstdint>

inline constexpr int32_t kTransportUDP = 0;
inline constexpr int32_t kTransportTCP = 1;
inline constexpr int32_t kTransportTLS = 2;

// Whom a message goes to or came from.
inline constexpr int32_t kChatTargetUser = 1;
inline constexpr int32_t kChatTargetLine = 2;

// What a message carries.
inline constexpr int32_t kChatTypingActive = 100;
inline constexpr int32_t kChatTypingIdle = 101;
inline constexpr int32_t kChatText = 102;

// The host's answer to a received message.
inline constexpr int32_t kChatAnswerAccept = 101;
inline constexpr int32_t kChatAnswerReject = 102;

// What became of a sent message.
inline constexpr int32_t kChatResultSuccess = 100;
inline constexpr int32_t kChatResultFailed = 101;
inline constexpr int32_t kChatResultTrying = 102;
inline constexpr int32_t kChatResultTimeout = 103;
