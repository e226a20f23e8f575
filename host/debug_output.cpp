/*
 * Sends both kinds of line through one writer that masks, shows the observer, then prints and
 * flushes. Secrets must be registered before the first line that could contain them.
 */
#include "host/debug_output.h"

#include <QStringList>
#include <cstdio>

namespace KezHost {

namespace {

// The host's thread only.
QStringList& Secrets() {
    // Built on first use, so it is ready even for early callers.
    static QStringList secrets;
    return secrets;
}

LineObserver gObserver = nullptr;

void Write(std::FILE* to, const QString& line) {
    const QString masked = Redacted(line);
    if (gObserver) gObserver(to == stderr, masked);
    const QByteArray text = masked.toUtf8();
    std::fprintf(to, "%s\n", text.constData());
    std::fflush(to);
}

}  // namespace

void SetLineObserver(LineObserver observer) {
    gObserver = observer;
}

void SetSecretText(const QString& secret) {
    // A repeated secret is ignored, keeping the list free of duplicates.
    if (secret.size() < 4 || Secrets().contains(secret)) return;
    Secrets().append(secret);
}

QString Redacted(const QString& line) {
    QString out = line;
    for (const QString& secret : Secrets()) out.replace(secret, QLatin1String("***"));
    return out;
}

void DebugLine(const QString& line) {
    Write(stderr, line);
}

void StatusLine(const QString& line) {
    Write(stdout, line);
}

}  // namespace KezHost
