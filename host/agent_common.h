#pragma once
// What the two demo agents share: their session settings, the digits that make the model hear
// "Hello" again, and the small text rules of their tool calls.

#include <QString>
#include <QStringList>
#include <cstdint>

namespace KezHost {

class TKezServerOpenAI;

inline constexpr const char* kAgentModel = "gpt-realtime";
inline constexpr const char* kAgentVoice = "coral";
inline constexpr double kAgentSpeed = 1.0;
inline constexpr int kAgentTimeout = 30;
inline constexpr const char* kAgentGreeting = "Hello";
inline constexpr const char* kAgentRepeatDigits = "857683";

// Whether two texts are equal when ASCII letters are compared without case (nothing else is
// folded).
bool EqualsAsciiNoCase(const QString& text, const char* ascii);
// Value i of a tool call, or the empty text when there are i or fewer.
QString ParamValue(const QStringList& values, qsizetype i);
// The session calls of both agents, with their settings (the key of the controller's settings,
// the model, voice, speed and time-out above).
// An AI-only session under `callerName`; all ones on failure.
std::uint64_t DialAgentSession(TKezServerOpenAI* h, const char* callerName, const QString& prompt);
// Accepts an incoming call with the agent's instructions.
void AcceptAgentSession(TKezServerOpenAI* h, std::uint64_t id, const QString& prompt);
// The model hears "Hello": once connected, and again for the repeat digits.
void Greet(TKezServerOpenAI* h, std::uint64_t id);
void GreetOnRepeatDigits(TKezServerOpenAI* h, std::uint64_t id, const QString& digits);
// A text with CR LF between its lines.
QString JoinLines(const char* const* lines, std::size_t count);

}  // namespace KezHost
