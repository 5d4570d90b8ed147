/*
 * Turns service settings into systemd unit files and runs systemctl to enable, start, stop and
 * query the units. Service names go through unitName, so installing, removing and asking for the
 * state agree on one unit. unitFileText checks the settings and builds the text, install writes it
 * and reloads systemd, and installedProgram reads the program back by undoing the quoting. The
 * only state kept here is the pair of overrides for the folder and the program, guarded by one
 * mutex. Commands block the calling thread until systemctl ends or its time runs out.
 */
#include "platform/taroservicemanager.h"

#include "core/tarologger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <limits>
#include <pwd.h>
#include <signal.h>
#include <syslog.h>

namespace {

const QByteArray kTag("sys");

const char kDefaultUnitFolder[] = "/etc/systemd/system";
const char kDefaultSystemctl[] = "systemctl";
const char kUnitSuffix[] = ".service";
// systemd sets this for the processes of the units it starts.
const char kInvocationVariable[] = "INVOCATION_ID";
// systemd refuses longer unit names.
constexpr int kMaxUnitName = 255;
// Applied to the start of systemctl and again to its finish, so one call can block for longer than
// this.
constexpr int kSystemctlTimeoutMs = 60000;

const char kRestartPrefix[] = "failure-restart=";
const char kRebootPrefix[] = "failure-reboot=";
const char kRunPrefix[] = "failure-run=";
const char kResetPrefix[] = "failure-reset=";
const char kLocalSystem[] = "LocalSystem";

// Held only while an override is copied or assigned, never while systemctl runs.
QMutex g_mutex;
QString g_unitFolder; // guarded by g_mutex
QString g_systemctl; // guarded by g_mutex

// Plain ASCII ranges, because QChar's own letter test would let through letters such as "é" that
// systemd refuses. "@" is left out too: it marks template instances.
bool isUnitNameChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == ':'
        || u == '-' || u == '_' || u == '.';
}

// Unit files expand "%" specifiers in every value.
QString escapeSpecifiers(QString value)
{
    return value.replace(QLatin1Char('%'), QLatin1String("%%"));
}

// A line break inside a value would end its line in the unit file and begin another directive.
bool hasControlCharacters(const QString &value)
{
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return true;
    }
    return false;
}

// One quoted word of a command line in a unit file: systemd removes the quotes and backslash
// escapes itself and expands "$" and "%", so those are doubled.
QString quoteExecWord(const QString &word)
{
    QString quoted = word;
    // Backslashes go first; done after the quotes, this would double the backslash that escapes a
    // quote. The word a"b becomes "a\"b".
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    quoted.replace(QLatin1Char('"'), QLatin1String("\\\""));
    quoted.replace(QLatin1Char('$'), QLatin1String("$$"));
    quoted.replace(QLatin1Char('%'), QLatin1String("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// The first word of an ExecStart= value as written by quoteExecWord (or unquoted).
QString firstExecWord(const QString &value)
{
    QString word;
    int i = 0;
    while (i < value.size() && value.at(i).isSpace())
        ++i;
    if (i < value.size() && value.at(i) == QLatin1Char('"')) {
        for (++i; i < value.size() && value.at(i) != QLatin1Char('"'); ++i) {
            // The character after a backslash is taken as it is, so an escaped quote does not end
            // the word.
            if (value.at(i) == QLatin1Char('\\') && i + 1 < value.size())
                ++i;
            word += value.at(i);
        }
    } else {
        while (i < value.size() && !value.at(i).isSpace())
            word += value.at(i++);
    }
    return word.replace(QLatin1String("$$"), QLatin1String("$"))
        .replace(QLatin1String("%%"), QLatin1String("%"));
}

// Gives 0 for text that is no decimal number or does not fit an int. Negative numbers pass
// through; unitFileText raises a negative restart delay to 0.
int optionNumber(const QString &option, int prefixLength)
{
    bool ok = false;
    const int value = option.mid(prefixLength).toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

const char TaroServiceManager::kUnitFolderVariable[] = "PLUME_SYSTEMD_UNIT_DIR";
const char TaroServiceManager::kSystemctlVariable[] = "PLUME_SYSTEMCTL";

// The folder set by setUnitFolder wins, then the environment variable, then the default. It is
// worked out anew on each call, so a change counts from the next one.
QString TaroServiceManager::unitFolder()
{
    {
        QMutexLocker lock(&g_mutex);
        if (!g_unitFolder.isEmpty())
            return g_unitFolder;
    }
    const QString overridden = qEnvironmentVariable(kUnitFolderVariable);
    return overridden.isEmpty() ? QString::fromLatin1(kDefaultUnitFolder) : overridden;
}

// Units already written to the former folder stay there and are no longer found.
void TaroServiceManager::setUnitFolder(const QString &folder)
{
    QMutexLocker lock(&g_mutex);
    g_unitFolder = folder;
}

QString TaroServiceManager::systemctlProgram()
{
    {
        QMutexLocker lock(&g_mutex);
        if (!g_systemctl.isEmpty())
            return g_systemctl;
    }
    const QString overridden = qEnvironmentVariable(kSystemctlVariable);
    return overridden.isEmpty() ? QString::fromLatin1(kDefaultSystemctl) : overridden;
}

void TaroServiceManager::setSystemctlProgram(const QString &program)
{
    QMutexLocker lock(&g_mutex);
    g_systemctl = program;
}

// Characters are replaced, not dropped, so only an empty service name gives an empty result. "My
// App/1" becomes "My-App-1.service". Different names can share a unit: "a b" and "a/b" both give
// "a-b.service", and install refuses the second while the first exists.
QString TaroServiceManager::unitName(const QString &serviceName)
{
    QString name;
    name.reserve(serviceName.size());
    for (const QChar c : serviceName)
        name += isUnitNameChar(c) ? c : QLatin1Char('-');
    // The suffix takes 8 of the 255 characters, which leaves 247 for the name; sizeof also counts
    // the closing null, hence the - 1.
    name.truncate(kMaxUnitName - int(sizeof(kUnitSuffix) - 1));
    if (name.isEmpty())
        return QString();
    return name + QLatin1String(kUnitSuffix);
}

// No "/" survives unitName, so the path is always directly inside the unit folder.
QString TaroServiceManager::unitFilePath(const QString &serviceName)
{
    const QString unit = unitName(serviceName);
    return unit.isEmpty() ? QString() : QDir(unitFolder()).filePath(unit);
}

// The variable is inherited: a child process that keeps this environment answers true as well.
bool TaroServiceManager::startedByServiceManager()
{
    return !qEnvironmentVariableIsEmpty(kInvocationVariable);
}

QString TaroServiceManager::programPath()
{
    // The kernel's link names the running file whatever the working directory or the first
    // argument was.
    const QString path = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return path;
}

// Unknown options are skipped. Actions pile up in order, while for the reset time and the command
// the last option wins.
TaroServiceManager::FailureActions TaroServiceManager::parseFailureOptions(
    const QStringList &options)
{
    FailureActions result;
    for (const QString &option : options) {
        // The first option met with a full list ends the reading, whatever it is.
        if (result.actions.size() >= kMaxFailureActions)
            break;
        if (option.startsWith(QLatin1String(kRebootPrefix))) {
            result.actions.append(
                { ActionReboot, optionNumber(option, int(strlen(kRebootPrefix))) });
        } else if (option.startsWith(QLatin1String(kRestartPrefix))) {
            result.actions.append(
                { ActionRestart, optionNumber(option, int(strlen(kRestartPrefix))) });
        } else if (option.startsWith(QLatin1String(kRunPrefix))) {
            // "failure-run=5000,/bin/a,b" gives a delay of 5000 and the command "/bin/a", which
            // ends at the next comma. Without a comma the whole rest is the delay and the command
            // becomes empty.
            const QString rest = option.mid(int(strlen(kRunPrefix)));
            const int comma = rest.indexOf(QLatin1Char(','));
            bool ok = false;
            const int delay = (comma < 0 ? rest : rest.left(comma)).toInt(&ok, 10);
            result.actions.append({ ActionRunCommand, ok ? delay : 0 });
            result.command
                = comma < 0 ? QString() : rest.mid(comma + 1).section(QLatin1Char(','), 0, 0);
        } else if (option.startsWith(QLatin1String(kResetPrefix))) {
            result.resetSeconds = optionNumber(option, int(strlen(kResetPrefix)));
        }
    }
    return result;
}

QString TaroServiceManager::unitAccount(const QString &account)
{
    // Keeps what follows the last backslash; a name without one stays whole.
    const QString name = account.section(QLatin1Char('\\'), -1);
    // The result here is empty but not null. Callers tell the two apart with isNull, so returning
    // QString() would turn the system account into an unusable one.
    if (name.isEmpty() || name == QLatin1String(kLocalSystem) || name == QLatin1String("root"))
        return QLatin1String("");
    // One leading letter or underscore, up to 31 more characters and an optional closing "$". The
    // account must also exist on this machine when the check runs.
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z_][A-Za-z0-9_.-]{0,31}\\$?$"));
    if (!valid.match(name).hasMatch() || !::getpwnam(name.toLocal8Bit().constData()))
        return QString();
    return name;
}

QByteArray TaroServiceManager::unitFileText(const UnitSettings &settings)
{
    const QString account = unitAccount(settings.account);
    // A path with control characters is refused rather than altered, since a changed path would
    // name another program. The description is only shown to people, so there they become spaces.
    if (account.isNull() || settings.programPath.isEmpty()
        || hasControlCharacters(settings.programPath))
        return QByteArray();

    QString description = settings.description;
    for (QChar &c : description) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    }

    const FailureActions failure = parseFailureOptions(settings.options);
    // -1 means that no restart was asked for; 0 is a real delay. RestartSec= holds one value, so
    // the first restart counts: delays of 5000 and 60000 give "RestartSec=5000ms".
    int restartDelay = -1;
    bool reboot = false;
    for (const FailureAction &action : failure.actions) {
        if (action.kind == ActionRestart && restartDelay < 0)
            restartDelay = qMax(0, action.delayMs);
        else if (action.kind == ActionReboot)
            reboot = true;
    }

    QStringList lines;
    lines << QStringLiteral("[Unit]");
    if (!description.trimmed().isEmpty())
        lines << QStringLiteral("Description=") + escapeSpecifiers(description.trimmed());
    // With the simple type systemd counts the service as started once its process is launched,
    // without waiting for it to report readiness.
    lines << QString() << QStringLiteral("[Service]") << QStringLiteral("Type=simple")
          << QStringLiteral("ExecStart=") + quoteExecWord(settings.programPath);
    if (!account.isEmpty())
        lines << QStringLiteral("User=") + account;
    if (restartDelay >= 0) {
        // Covers crashes and non-zero exits; a clean exit or a requested stop starts nothing
        // again.
        lines << QStringLiteral("Restart=on-failure")
              << QStringLiteral("RestartSec=%1ms").arg(restartDelay);
    }
    if (reboot)
        lines << QStringLiteral("FailureAction=reboot");
    // This section is what "enable" acts on: it links the unit into the normal boot target.
    lines << QString() << QStringLiteral("[Install]")
          << QStringLiteral("WantedBy=multi-user.target");
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

// Looks only for the file; whether systemd has loaded or enabled the unit does not matter.
bool TaroServiceManager::isInstalled(const QString &serviceName)
{
    const QString path = unitFilePath(serviceName);
    return !path.isEmpty() && QFileInfo::exists(path);
}

bool TaroServiceManager::install(const UnitSettings &settings)
{
    const QString path = unitFilePath(settings.serviceName);
    // An existing unit is never overwritten; it has to be uninstalled first.
    if (path.isEmpty() || QFileInfo::exists(path))
        return false;
    // Checked here as well because unitFileText answers a bad account and a bad path with the same
    // empty text, and the log should tell them apart.
    if (unitAccount(settings.account).isNull()) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't install service : unknown account %1").arg(settings.account));
        return false;
    }
    const QByteArray text = unitFileText(settings);
    if (text.isEmpty()) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't install service : program path %1").arg(settings.programPath));
        return false;
    }

    // The text goes to a temporary file that commit renames into place, so systemd can't meet a
    // half-written unit. The permissions are set before that, and any failure leaves no unit file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
            | QFileDevice::ReadGroup | QFileDevice::ReadOther)
        || !file.commit()) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't write unit file %1 : %2").arg(path, file.errorString()));
        return false;
    }

    // systemd has to read the new file before the unit is enabled.
    systemctl({ QStringLiteral("daemon-reload") });
    if (settings.automaticStart) {
        QString error;
        if (!systemctl(
                { QStringLiteral("enable"), QStringLiteral("--"), unitName(settings.serviceName) },
                nullptr, &error)) {
            // Takes the installation back; a file left here would make the next install refuse.
            QFile::remove(path);
            systemctl({ QStringLiteral("daemon-reload") });
            return false;
        }
    }
    return true;
}

// The order matters: "disable" comes while the unit file is still there, then the file goes, then
// systemd forgets it. If disabling fails the file is kept, so the call can be repeated. A running
// service is not stopped by this.
bool TaroServiceManager::uninstall(const QString &serviceName)
{
    const QString path = unitFilePath(serviceName);
    if (path.isEmpty())
        return false;
    if (!systemctl({ QStringLiteral("disable"), QStringLiteral("--"), unitName(serviceName) }))
        return false;
    if (!QFile::remove(path)) {
        taroLog(kTag, TaroLogWarning, QStringLiteral("can't remove unit file %1").arg(path));
        return false;
    }
    systemctl({ QStringLiteral("daemon-reload") });
    return true;
}

QString TaroServiceManager::installedProgram(const QString &serviceName)
{
    QFile file(unitFilePath(serviceName));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // The first ExecStart= line decides; 10 is the length of that prefix.
        if (line.startsWith(QLatin1String("ExecStart=")))
            return firstExecWord(line.mid(10));
    }
    return QString();
}

QString TaroServiceManager::activeState(const QString &serviceName)
{
    const QString unit = unitName(serviceName);
    QByteArray output;
    // "--value" prints the bare state, so only the line end needs trimming.
    if (unit.isEmpty()
        || !systemctl({ QStringLiteral("show"), QStringLiteral("--property=ActiveState"),
                          QStringLiteral("--value"), QStringLiteral("--"), unit },
            &output))
        return QString();
    return QString::fromUtf8(output).trimmed();
}

// Works by exclusion: a failed query's empty text counts as not running, an unfamiliar state as
// running.
bool TaroServiceManager::isRunningState(const QString &state)
{
    // Starting, stopping and reloading services still run, as pending states do elsewhere.
    return !state.isEmpty() && state != QLatin1String("inactive")
        && state != QLatin1String("failed");
}

// Blocks until systemctl reports the outcome of the start. The "--" keeps a unit name that begins
// with "-" from being read as an option. `error` is left untouched when the name gives no unit.
bool TaroServiceManager::start(const QString &serviceName, QString *error)
{
    const QString unit = unitName(serviceName);
    return !unit.isEmpty()
        && systemctl({ QStringLiteral("start"), QStringLiteral("--"), unit }, nullptr, error);
}

bool TaroServiceManager::requestStop(const QString &serviceName, QString *error)
{
    const QString unit = unitName(serviceName);
    // "--no-block" returns once the stop is queued; success does not mean the process has ended.
    return !unit.isEmpty()
        && systemctl(
            { QStringLiteral("stop"), QStringLiteral("--no-block"), QStringLiteral("--"), unit },
            nullptr, error);
}

// Asks for the process number on every call, since a restart changes it. The receiving end is the
// handler in TaroServiceSignals, which takes the code from the signal's value.
bool TaroServiceManager::sendControl(const QString &serviceName, int control)
{
    const QString unit = unitName(serviceName);
    QByteArray output;
    if (unit.isEmpty()
        || !systemctl({ QStringLiteral("show"), QStringLiteral("--property=MainPID"),
                          QStringLiteral("--value"), QStringLiteral("--"), unit },
            &output))
        return false;
    bool ok = false;
    const qlonglong pid = output.trimmed().toLongLong(&ok);
    // 0 means no process; never signal a process group or init.
    if (!ok || pid <= 1 || pid > std::numeric_limits<pid_t>::max())
        return false;
    union sigval value;
    value.sival_int = control;
    // Queued real-time signals are not merged, so two controls sent in a row both reach the
    // process. The call fails when the receiver's queue is full or the caller may not signal that
    // process.
    if (::sigqueue(pid_t(pid), SIGRTMIN, value) != 0) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't send control %1 to process %2 : %3")
                .arg(control)
                .arg(pid)
                .arg(QString::fromLocal8Bit(strerror(errno))));
        return false;
    }
    return true;
}

bool TaroServiceManager::systemctl(const QStringList &arguments, QByteArray *output, QString *error)
{
    QProcess process;
    process.setProgram(systemctlProgram());
    process.setArguments(arguments);
    // Input ends at once, so systemctl can't wait for someone to type.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    QString failure;
    if (!process.waitForStarted(kSystemctlTimeoutMs)) {
        failure = process.errorString();
    } else if (!process.waitForFinished(kSystemctlTimeoutMs)) {
        // Read before the kill, which would replace the timeout with a crash message.
        failure = process.errorString();
        process.kill();
        process.waitForFinished();
    } else if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // A crash also lands here. The program's own error text is preferred; if it wrote none,
        // the exit code stands in.
        failure = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        if (failure.isEmpty())
            failure = QStringLiteral("exit code %1").arg(process.exitCode());
    }
    // Filled after a failure too, so callers must go by the return value.
    if (output)
        *output = process.readAllStandardOutput();
    if (error)
        *error = failure;
    // A null text means success, which is also what `error` then receives.
    if (!failure.isNull()) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("%1 %2 failed : %3")
                .arg(process.program(), arguments.join(QLatin1Char(' ')), failure));
        return false;
    }
    return true;
}

void TaroServiceManager::writeSystemLog(const QString &source, int type, const QString &message)
{
    // Type 0 and any unknown type stay at notice.
    int priority = LOG_NOTICE;
    switch (type) {
    case 1:
        priority = LOG_ERR;
        break;
    case 2:
        priority = LOG_WARNING;
        break;
    case 3:
        priority = LOG_INFO;
        break;
    default:
        break;
    }
    ::syslog(LOG_DAEMON | priority, "%s: %s", source.toLocal8Bit().constData(),
        message.toLocal8Bit().constData());
}
