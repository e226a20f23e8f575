/*
 * Wraps the controller's session calls with the fixed agent settings and supplies small text
 * helpers. Dialling and accepting both read the API key from the controller's settings at the
 * moment of the call. Both greeting paths end in the same send, so a repeat sounds like the first.
 */
#include "host/agent_common.h"

#include <cstring>

#include "host/kez_server_openai.h"

namespace KezHost {

bool EqualsAsciiNoCase(const QString& text, const char* ascii) {
    const qsizetype n = static_cast<qsizetype>(std::strlen(ascii));
    // Compares UTF-16 units with bytes, which match one to one only for ASCII.
    if (text.size() != n) return false;
    for (qsizetype i = 0; i < n; ++i) {
        char16_t a = text[i].unicode();
        // Through unsigned char, so a byte above 127 does not turn negative and widen wrongly.
        char16_t b = static_cast<unsigned char>(ascii[i]);
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
        if (a != b) return false;
    }
    return true;
}

QString ParamValue(const QStringList& values, qsizetype i) {
    // Only the upper end is checked; `i` must not be negative.
    return i < values.size() ? values[i] : QString();
}

std::uint64_t DialAgentSession(TKezServerOpenAI* h, const char* callerName, const QString& prompt) {
    return h->DialCallSession(callerName, QString(), QString(), QString(), kAgentTimeout,
                              h->Settings().KeyOpenAI, prompt, kAgentModel, kAgentVoice, kAgentSpeed);
}

void AcceptAgentSession(TKezServerOpenAI* h, std::uint64_t id, const QString& prompt) {
    h->AcceptCallSession(id, kAgentTimeout, h->Settings().KeyOpenAI, prompt, kAgentModel, kAgentVoice,
                         kAgentSpeed);
}

void Greet(TKezServerOpenAI* h, std::uint64_t id) {
    h->SendInputOpenAI(id, kAgentGreeting);
}

void GreetOnRepeatDigits(TKezServerOpenAI* h, std::uint64_t id, const QString& digits) {
    if (digits == QLatin1String(kAgentRepeatDigits)) Greet(h, id);
}

QString JoinLines(const char* const* lines, std::size_t count) {
    QString text;
    for (std::size_t i = 0; i < count; ++i) {
        // Goes before each line but the first, so the text has no trailing break.
        if (i) text += QLatin1String("\r\n");
        text += QString::fromUtf8(lines[i]);
    }
    return text;
}

}  // namespace KezHost
