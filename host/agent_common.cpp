#include "host/agent_common.h"

#include <cstring>

namespace KezHost {

bool EqualsAsciiNoCase(const QString& text, const char* ascii) {
    const qsizetype n = static_cast<qsizetype>(std::strlen(ascii));
    if (text.size() != n) return false;
    for (qsizetype i = 0; i < n; ++i) {
        char16_t a = text[i].unicode();
        char16_t b = static_cast<unsigned char>(ascii[i]);
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
        if (a != b) return false;
    }
    return true;
}

QString ParamValue(const QStringList& values, qsizetype i) {
    return i < values.size() ? values[i] : QString();
}

QString JoinLines(const char* const* lines, std::size_t count) {
    QString text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += QLatin1String("\r\n");
        text += QString::fromUtf8(lines[i]);
    }
    return text;
}

}  // namespace KezHost
