#pragma once
// The demo's settings: a QSettings INI file of the user's (private to the user from the moment
// it is made, because it holds the API key), then the environment. The key may come from
// OPENAI_API_KEY, every other setting from KEZ_DEMO_ followed by its name in capitals
// (KEZ_DEMO_USERPASSWORD, KEZ_DEMO_LISTENADDRESS, ...); a variable that is set wins over the file.
//
// The file is $XDG_CONFIG_HOME/KezDeridAdedED/Project.ini (~/.config/... when that is not set).
// When it is missing it is made, mode 0600, with the shipped values: the key placeholder,
// ListenAddress 127.0.0.1, the attack limits, and nothing else.

#include <QString>

namespace KezHost {

inline constexpr const char* kKeyPlaceholder = "YOUR-OPEN-AI-KEY";

struct TKezDemoSettings {
    QString KeyOpenAI = kKeyPlaceholder;
    QString UserPassword;
    QString TestLineServerAddr;
    QString TestLineAuthLogin;
    QString TestLineAuthPwd;
    // The SIP listen address; empty: the server's default.
    QString ListenAddress = "127.0.0.1";
    // Requests a second from one source before it counts as a flood.
    int AttackFloodReqLimit = 50;
    // Failed authentications within the interval (seconds) that count as password guessing.
    int AttackBruteForceCount = 5;
    int AttackBruteForceInterval = 60;

    // Whether a key other than the placeholder is set.
    bool HasKey() const { return !KeyOpenAI.isEmpty() && KeyOpenAI != QLatin1String(kKeyPlaceholder); }
};

// Where the file is.
QString DemoSettingsPath();

// Reads the file (making it first when it is missing) and then the environment. False, with
// `error` saying why, when the file cannot be made or read; `out` then holds the shipped values
// with the environment applied. Warnings (a loose file mode put right, a number that is not one)
// go to the standard error stream.
bool LoadDemoSettings(TKezDemoSettings& out, QString& error);

}  // namespace KezHost
