#include "host/debug_output.h"

#include <QStringList>
#include <cstdio>

namespace KezHost {

namespace {

// The host's thread only.
QStringList& Secrets() {
    static QStringList secrets;
    return secrets;
}

void Write(std::FILE* to, const QString& line) {
    const QByteArray text = Redacted(line).toUtf8();
    std::fprintf(to, "%s\n", text.constData());
    std::fflush(to);
}

}  // namespace

void SetSecretText(const QString& secret) {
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
