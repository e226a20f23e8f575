#pragma once
// What the two demo agents share: their session settings, the digits that make the model hear
// "Hello" again, and the small text rules of their tool calls.

#include <QString>
#include <QStringList>

namespace KezHost {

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
// A text with CR LF between its lines.
QString JoinLines(const char* const* lines, std::size_t count);

}  // namespace KezHost
