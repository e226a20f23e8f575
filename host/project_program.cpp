/*
 * Reads the command line, chooses console or window, and runs the demo host until its event loop
 * ends. Both modes build their objects in the same order: Qt application, settings, apartment
 * pump, stop signals, then the controller or the window that owns it. Locals die in reverse, so
 * the controller goes while the pump and the application still exist; keep that order. A stop
 * signal travels through a pipe into the event loop, and the shutdown itself runs as ordinary code
 * after the loop.
 */
#include "host/project_program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdlib>
#include <memory>

#include "host/apartment_pump.h"
#include "host/debug_output.h"
#include "host/demo_settings.h"
#include "host/kez_server_openai.h"
#include "host/main_form.h"

namespace KezHost {

namespace {

// The write end of the pipe the stop signals are turned into.
int gSignalPipe = -1;

// Runs in signal context, where few functions may be called; write() is one of them. The result
// can be ignored: the pipe does not block, and if it is full, the bytes already waiting will wake
// the loop.
void OnStopSignal(int) {
    if (gSignalPipe >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(gSignalPipe, &byte, 1);
    }
}

// SIGINT and SIGTERM end the event loop through a pipe the loop watches.
class TKezStopSignals {
  public:
    TKezStopSignals() {
        if (pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            // No handlers are installed in this case, so the signals keep their earlier action,
            // and the destructor recognises the -1 and does nothing.
            m_fds[0] = m_fds[1] = -1;
            return;
        }
        // Set before the handlers are installed, so a signal arriving at once already finds the
        // pipe.
        gSignalPipe = m_fds[1];
        struct sigaction sa {};
        sa.sa_handler = OnStopSignal;
        sigemptyset(&sa.sa_mask);
        // System calls interrupted by the signal are resumed where possible instead of failing
        // with EINTR.
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, &m_oldInt);
        sigaction(SIGTERM, &sa, &m_oldTerm);
        // A notifier needs the thread's event dispatcher, so this object must be created after the
        // Qt application.
        m_notifier = std::make_unique<QSocketNotifier>(m_fds[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            char buf[16];
            // The pipe is emptied because the notifier would fire again for bytes left in it. The
            // read end does not block, so the loop ends when nothing is left, and several signals
            // lead to one quit.
            while (read(m_fds[0], buf, sizeof buf) > 0) {
            }
            QCoreApplication::quit();
        });
    }
    ~TKezStopSignals() {
        if (m_fds[0] < 0) return;
        // The old actions come back first, so that no handler can write to a descriptor that is
        // about to be closed. The notifier goes before the descriptor it watches.
        sigaction(SIGINT, &m_oldInt, nullptr);
        sigaction(SIGTERM, &m_oldTerm, nullptr);
        gSignalPipe = -1;
        m_notifier.reset();
        close(m_fds[0]);
        close(m_fds[1]);
    }
    TKezStopSignals(const TKezStopSignals&) = delete;
    TKezStopSignals& operator=(const TKezStopSignals&) = delete;

  private:
    int m_fds[2] = {-1, -1};
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// The console's status sink: the lines go to the standard output.
class TKezConsoleSink final : public IKezServerOpenAI {
  public:
    void OnSetStatus(const QString& sStatus) override { StatusLine(sStatus); }
    void OnClosedAudioDeviceOpenAI() override { DebugLine("The audio-device session has ended."); }
};

// Loads the settings and registers the secrets they hold; a settings file that cannot be read
// is reported and the shipped values (with the environment) are used.
TKezDemoSettings Settings() {
    TKezDemoSettings settings;
    QString error;
    if (!LoadDemoSettings(settings, error)) DebugLine("Settings: " + error + "; using the shipped values.");
    // Done before the settings are returned, and so before the controller receives them and can
    // report anything.
    SetSecretText(settings.KeyOpenAI);
    SetSecretText(settings.UserPassword);
    SetSecretText(settings.TestLineAuthPwd);
    DebugLine("Settings: " + DemoSettingsPath());
    StatusLine("AI endpoint: " + AiEndpointText() + (settings.HasKey() ? "" : " (no API key is set)"));
    return settings;
}

bool InApartment(const TKezApartmentPump& pump) {
    if (SUCCEEDED(pump.Result())) return true;
    DebugLine("The host thread cannot enter its apartment.");
    return false;
}

void AddTestLine(TKezServerOpenAI& server) {
    const TKezDemoSettings& s = server.Settings();
    // The same values as in TMainForm::BtnAddLineClick; keep the two in step. The registration
    // finds the line by its name, so it has to follow AddLine.
    server.AddLine("TestLine", 0, QString(), QString(), s.TestLineAuthLogin, s.TestLineAuthPwd, QString(),
                   s.TestLineServerAddr, 5060, "32");
    server.RegisterLine("TestLine", 1800);
}

int RunConsole(int argc, char** argv, const TKezProjectOptions& options) {
    QCoreApplication app(argc, argv);
    const TKezDemoSettings settings = Settings();
    TKezApartmentPump pump;
    if (!InApartment(pump)) return 1;
    TKezStopSignals stopSignals;
    TKezConsoleSink sink;
    int status = 0;
    try {
        // Declared inside the try block, so an exception destroys the controller before the catch
        // block reports, while the sink and the pump still exist.
        TKezServerOpenAI server(&sink, settings);
        if (!server.StartServer(options.port)) {
            sink.OnSetStatus("Server is not running [Failed]");
            // The server's own reasons arrive after the call has returned.
            pump.Pump();
            return 1;
        }
        sink.OnSetStatus("Server is running successfully.");
        if (options.addLine) AddTestLine(server);
        if (options.audioDevice) server.ActivateAudioDevice(true);
        app.exec();
        // The session may have ended by itself or may not have been opened at all, and 0 stands
        // for both. It is closed before the server it runs on.
        if (server.AudioDeviceSession() != 0) server.ActivateAudioDevice(false);
        server.StopServer();
        sink.OnSetStatus("Server stopped.");
    } catch (const TKezComError& e) {
        DebugLine(QString::fromUtf8(e.what()));
        status = 1;
    }
    return status;
}

int RunWindow(int argc, char** argv, const TKezProjectOptions& options) {
    QApplication app(argc, argv);
    InstallFontSubstitutes();
    const TKezDemoSettings settings = Settings();
    TKezApartmentPump pump;
    if (!InApartment(pump)) return 1;
    TKezStopSignals stopSignals;
    TMainForm form(settings);
    // The port option just fills the edit field here; the server starts when the user clicks the
    // button.
    form.SetListenPortText(QString::number(options.port));
    form.CenterOnScreen();
    form.show();
    const int status = app.exec();
    // After a stop signal the window may still be open; closing it runs closeEvent, which stops
    // the server.
    form.close();
    return status;
}

}  // namespace

bool ParseProjectOptions(const QStringList& args, TKezProjectOptions& out, QString& error) {
    // Options are applied as they are read, so on a false return out may be half filled and must
    // not be used. Of contradicting options the last wins: "--console --gui" gives the window.
    out = TKezProjectOptions{};
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == "--console") {
            out.mode = TKezProjectOptions::Mode::kConsole;
        } else if (a == "--gui") {
            out.mode = TKezProjectOptions::Mode::kGui;
        } else if (a == "--add-line") {
            out.addLine = true;
        } else if (a == "--audio-device") {
            out.audioDevice = true;
        } else if (a == "--help" || a == "-h") {
            out.help = true;
        } else if (a == "--port" || a.startsWith("--port=")) {
            QString value;
            if (a == "--port") {
                // The next argument is taken as the value whatever it looks like: "--port --gui"
                // fails with '--gui' is not a port.
                if (++i >= args.size()) {
                    error = "--port needs a number";
                    return false;
                }
                value = args[i];
            } else {
                // Seven is the length of "--port=", so "--port=5070" gives "5070". With nothing
                // after the sign the value is empty and is refused below.
                value = a.mid(7);
            }
            bool ok = false;
            const int port = value.toInt(&ok);
            if (!ok || port < 1 || port > 65535) {
                error = "'" + value + "' is not a port (1 to 65535)";
                return false;
            }
            out.port = port;
        } else {
            error = "unknown option '" + a + "'";
            return false;
        }
    }
    return true;
}

bool RunsInConsole(const TKezProjectOptions& options) {
    if (options.mode != TKezProjectOptions::Mode::kAuto)
        return options.mode == TKezProjectOptions::Mode::kConsole;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // Comes before the display variables, so offscreen selects the console even where a display
    // exists. The prefix test also accepts a platform name followed by its own arguments.
    if (platform && QString::fromLocal8Bit(platform).startsWith("offscreen")) return true;
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // An empty variable counts as unset: an empty DISPLAY with no WAYLAND_DISPLAY gives the
    // console, while either one with a value gives the window.
    return !(x && x[0]) && !(wayland && wayland[0]);
}

QString ProjectUsage() {
    return "usage: Project [--console | --gui] [--port N] [--add-line] [--audio-device]\n"
           "  --console       no window; lines on the standard output; SIGINT or SIGTERM stops\n"
           "                  (chosen by itself without a display or under QT_QPA_PLATFORM=offscreen)\n"
           "  --gui           the window, even then\n"
           "  --port N        the SIP listen port (8060)\n"
           "  --add-line      console: add and register the test line of the settings\n"
           "  --audio-device  console: connect the microphone and speaker to the product-order agent\n";
}

QString AiEndpointText() {
    const char* base = std::getenv("OPENAI_BASE_URL");
    return base && base[0] ? QString::fromUtf8(base) : QString("https://api.openai.com/v1");
}

int RunProject(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
    TKezProjectOptions options;
    QString error;
    // Parsed before a Qt application exists, since the options decide which kind is created. Qt's
    // own switches, such as -platform, are therefore refused as unknown.
    if (!ParseProjectOptions(args, options, error)) {
        std::fprintf(stderr, "Project: %s\n%s", error.toLocal8Bit().constData(),
                     ProjectUsage().toLocal8Bit().constData());
        return 2;
    }
    // Help does not cut the parsing short, so "--help" next to an unknown option ends above with
    // status 2.
    if (options.help) {
        std::fprintf(stdout, "%s", ProjectUsage().toLocal8Bit().constData());
        return 0;
    }
    return RunsInConsole(options) ? RunConsole(argc, argv, options) : RunWindow(argc, argv, options);
}

}  // namespace KezHost
