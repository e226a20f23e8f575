/*
 * Builds the demo's settings in layers: built-in defaults, then the INI file, then environment
 * variables, each overriding the one before. Loading first makes the folder and a commented
 * default file where they are missing, then tightens the file's mode before reading it. A failure
 * in the file steps is reported through the return value and error text, but defaults and
 * environment still fill the result.
 */
#include "host/demo_settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSettings>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/debug_output.h"

namespace KezHost {

namespace {

constexpr const char* kFolderName = "KezDeridAdedED";
constexpr const char* kFileName = "Project.ini";

QString ErrnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString HomeFolder() {
    // A relative or empty HOME is passed over for the password database entry of the effective
    // user. With neither, the result is empty.
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return QString::fromLocal8Bit(home);
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return QString::fromLocal8Bit(pw->pw_dir);
    return QString();
}

// Makes every missing folder of `path`, private to the user.
bool MakeFolders(const QString& path, QString& error) {
    const QByteArray bytes = path.toLocal8Bit();
    // Starts at 1 to step over the leading slash and runs one past the end so that the last folder
    // counts too. "/home/u/.config" tries "/home", "/home/u" and "/home/u/.config".
    for (qsizetype at = 1; at <= bytes.size(); ++at) {
        if (at < bytes.size() && bytes[at] != '/') continue;
        const QByteArray part = bytes.left(at);
        // A folder that is already there is the normal case and keeps its mode; 0700 applies only
        // to those made here.
        if (mkdir(part.constData(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make " + QString::fromLocal8Bit(part) + ": " + ErrnoText();
            return false;
        }
    }
    return true;
}

// The shipped file. Its comments are for the user who edits it.
QByteArray ShippedText(const TKezDemoSettings& s) {
    QByteArray t;
    t += "; Settings of the demo host. The file holds the OpenAI API key: keep it private (mode 0600).\n";
    t += "; Environment variables win over these: OPENAI_API_KEY for the key, KEZ_DEMO_<NAME> for the rest\n";
    t += "; (KEZ_DEMO_USERPASSWORD, KEZ_DEMO_LISTENADDRESS, ...).\n";
    t += "[General]\n";
    t += "; The key both agents pass; the placeholder means none.\n";
    t += "KeyOpenAI=" + s.KeyOpenAI.toUtf8() + "\n";
    t += "; The password every registering local user gets; empty: every registration is refused.\n";
    t += "UserPassword=\n";
    t += "; The test line of the Add Line button: IPv4 address of its SIP server, login and password.\n";
    t += "TestLineServerAddr=\nTestLineAuthLogin=\nTestLineAuthPwd=\n";
    t += "; The SIP listen address; empty: every address of the machine.\n";
    t += "ListenAddress=" + s.ListenAddress.toUtf8() + "\n";
    t += "; Attack detection: requests a second from one source, and failed logins within seconds.\n";
    t += "AttackFloodReqLimit=" + QByteArray::number(s.AttackFloodReqLimit) + "\n";
    t += "AttackBruteForceCount=" + QByteArray::number(s.AttackBruteForceCount) + "\n";
    t += "AttackBruteForceInterval=" + QByteArray::number(s.AttackBruteForceInterval) + "\n";
    return t;
}

bool WriteShipped(const QString& path, QString& error) {
    const QByteArray name = path.toLocal8Bit();
    // O_EXCL makes this create or fail, so a file the user has edited is never overwritten. Mode
    // 0600 holds from the moment the file exists, before the key line is written.
    const int fd = open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return true;  // made by someone else meanwhile: read that
        error = "cannot make " + path + ": " + ErrnoText();
        return false;
    }
    const QByteArray text = ShippedText(TKezDemoSettings{});
    // The umask can take bits away from the mode given to open; this sets exactly 0600.
    bool ok = fchmod(fd, 0600) == 0;
    // A write may take only part of the text, so the loop goes on from `done`. An interrupted call
    // is simply repeated.
    for (qsizetype done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.constData() + done, static_cast<size_t>(text.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += n;
    }
    if (!ok) error = "cannot write " + path + ": " + ErrnoText();
    close(fd);
    return ok;
}

// The file must be the user's alone; a looser mode is put right.
bool CheckPrivate(const QString& path, QString& error) {
    const QByteArray name = path.toLocal8Bit();
    struct stat st {};
    if (stat(name.constData(), &st) != 0) {
        error = "cannot read " + path + ": " + ErrnoText();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + " is not a file";
        return false;
    }
    // 077 covers all group and other bits: 0644 leaves 044 and is tightened, 0600 leaves 0 and
    // passes.
    if ((st.st_mode & 077) != 0) {
        if (chmod(name.constData(), 0600) != 0) {
            error = path + " can be read by others and its mode cannot be changed: " + ErrnoText();
            return false;
        }
        DebugLine("Settings: " + path + " could be read by others; its mode is now 0600.");
    }
    return true;
}

// An unquoted value with a comma reads as a list; it is the text as written.
void ReadText(const QSettings& ini, const char* name, QString& value) {
    // A missing key keeps the default already in `value`.
    if (!ini.contains(name)) return;
    const QVariant v = ini.value(name);
    value = v.typeId() == QMetaType::QStringList ? v.toStringList().join(',') : v.toString();
}

void ReadNumber(const QSettings& ini, const char* name, int& value) {
    if (!ini.contains(name)) return;
    bool ok = false;
    // Text that is no integer, is negative or overflows int keeps the earlier value and logs a
    // line: " 12 " gives 12, while "-1" and "5x" change nothing.
    const int n = ini.value(name).toString().trimmed().toInt(&ok);
    if (ok && n >= 0)
        value = n;
    else
        DebugLine(QString("Settings: %1 is not a number of 0 or more; using %2.").arg(name).arg(value));
}

void EnvText(const char* variable, QString& value, bool emptyIsUnset = false) {
    const char* v = std::getenv(variable);
    // A variable that is set but empty normally replaces the value with empty text; with
    // `emptyIsUnset` it counts as absent.
    if (!v || (emptyIsUnset && !v[0])) return;
    value = QString::fromUtf8(v);
}

void EnvNumber(const char* variable, int& value) {
    const char* v = std::getenv(variable);
    if (!v) return;
    bool ok = false;
    // Unlike a text variable, an empty one is rejected here with a logged line, since it is not a
    // number.
    const int n = QString::fromUtf8(v).trimmed().toInt(&ok);
    if (ok && n >= 0)
        value = n;
    else
        DebugLine(QString("Settings: %1 is not a number of 0 or more; using %2.").arg(variable).arg(value));
}

void ApplyEnvironment(TKezDemoSettings& s) {
    // An empty key variable leaves the file's key in place. The texts below can be blanked from
    // the environment, such as the password, whose empty value has a meaning of its own.
    EnvText("OPENAI_API_KEY", s.KeyOpenAI, true);
    EnvText("KEZ_DEMO_USERPASSWORD", s.UserPassword);
    EnvText("KEZ_DEMO_TESTLINESERVERADDR", s.TestLineServerAddr);
    EnvText("KEZ_DEMO_TESTLINEAUTHLOGIN", s.TestLineAuthLogin);
    EnvText("KEZ_DEMO_TESTLINEAUTHPWD", s.TestLineAuthPwd);
    EnvText("KEZ_DEMO_LISTENADDRESS", s.ListenAddress);
    EnvNumber("KEZ_DEMO_ATTACKFLOODREQLIMIT", s.AttackFloodReqLimit);
    EnvNumber("KEZ_DEMO_ATTACKBRUTEFORCECOUNT", s.AttackBruteForceCount);
    EnvNumber("KEZ_DEMO_ATTACKBRUTEFORCEINTERVAL", s.AttackBruteForceInterval);
}

}  // namespace

QString DemoSettingsPath() {
    QString base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute path is accepted, as the XDG rules require; otherwise the folder is .config
    // under the home folder.
    if (config && config[0] == '/')
        base = QString::fromLocal8Bit(config);
    else
        base = HomeFolder() + "/.config";
    return base + "/" + kFolderName + "/" + kFileName;
}

bool LoadDemoSettings(TKezDemoSettings& out, QString& error) {
    // Starts from defaults, so nothing from an earlier load survives.
    out = TKezDemoSettings{};
    const QString path = DemoSettingsPath();
    const QString folder = path.left(path.lastIndexOf('/'));
    // The order matters: the file needs its folder, and the mode check needs the file. The first
    // failure stops the chain, so `error` describes that step.
    bool ok = MakeFolders(folder, error) && WriteShipped(path, error) && CheckPrivate(path, error);
    if (ok) {
        QSettings ini(path, QSettings::IniFormat);
        if (ini.status() != QSettings::NoError) {
            error = "cannot read " + path + " (is it an INI file?)";
            ok = false;
        } else {
            ReadText(ini, "KeyOpenAI", out.KeyOpenAI);
            ReadText(ini, "UserPassword", out.UserPassword);
            ReadText(ini, "TestLineServerAddr", out.TestLineServerAddr);
            ReadText(ini, "TestLineAuthLogin", out.TestLineAuthLogin);
            ReadText(ini, "TestLineAuthPwd", out.TestLineAuthPwd);
            ReadText(ini, "ListenAddress", out.ListenAddress);
            ReadNumber(ini, "AttackFloodReqLimit", out.AttackFloodReqLimit);
            ReadNumber(ini, "AttackBruteForceCount", out.AttackBruteForceCount);
            ReadNumber(ini, "AttackBruteForceInterval", out.AttackBruteForceInterval);
        }
    }
    // Runs even when the file could not be used, so a caller that goes on after false still has
    // the environment's values over the defaults.
    ApplyEnvironment(out);
    return ok;
}

}  // namespace KezHost
