#pragma once
// The demo's output lines. Diagnostic lines go one each to the standard error stream, status
// lines to the standard output, each flushed at once so that both stay in order with what the
// server writes. Neither ever shows a secret: a text registered with SetSecretText (the API key,
// the users' password) is replaced by "***" wherever it appears in a line.

#include <QString>
#include <cstdint>

namespace KezHost {

void DebugLine(const QString& line);
void StatusLine(const QString& line);

// Registers a text that no output line may show; texts shorter than four characters are left
// alone (they would mask ordinary words).
void SetSecretText(const QString& secret);
// The line with every registered secret masked.
QString Redacted(const QString& line);

// Sees every line as it is written (masked), before it goes out; `debug` tells the two kinds
// apart. For tests; null removes it.
using LineObserver = void (*)(bool debug, const QString& line);
void SetLineObserver(LineObserver observer);

// An identifier as an unsigned 64-bit decimal.
inline QString IdText(std::uint64_t id) {
    return QString::number(static_cast<qulonglong>(id));
}

}  // namespace KezHost
