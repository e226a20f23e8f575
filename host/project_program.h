#pragma once
// The demo program `Project`: the window, or with --console (chosen by itself where there is no
// display, or under QT_QPA_PLATFORM=offscreen) the same controller without widgets, started as
// the Start button starts it and stopped by SIGINT or SIGTERM.

#include <QString>
#include <QStringList>

namespace KezHost {

struct TKezProjectOptions {
    enum class Mode { kAuto, kConsole, kGui };
    Mode mode = Mode::kAuto;
    int port = 8060;           // the SIP listen port
    bool addLine = false;      // what the Add Line button does, once started
    bool audioDevice = false;  // what Connect Audio Device does, once started
    bool help = false;
};

// The options after the program name. False, with `error` saying why, for anything unknown.
bool ParseProjectOptions(const QStringList& args, TKezProjectOptions& out, QString& error);
// Whether the options and the environment ask for the console mode.
bool RunsInConsole(const TKezProjectOptions& options);
// The usage text.
QString ProjectUsage();
// Where the agents' sessions go: OPENAI_BASE_URL, or the service's own address.
QString AiEndpointText();

// The program; its exit status.
int RunProject(int argc, char** argv);

}  // namespace KezHost
