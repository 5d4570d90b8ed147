/*
 * Gathers the desktop and system services of the program: file access, keeping the computer awake,
 * clock and socket probes, running a program elevated, and the autostart entry. The awake state,
 * the measured clock rate and the elevation program are process-wide, each behind its own mutex,
 * and the setters replace what the later calls use. Most calls report failure by their return
 * value and a logged warning. Elevated programs go on after the call returns and report through a
 * callback, which needs the starting thread's event loop.
 */
#include "platform/taroplatform.h"

#include "core/tarologger.h"
#include "platform/tarologindawakebackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
// The counter is read with an x86 instruction; on other processors cpuClockMHz logs a warning and
// returns 0.
#define TARO_HAVE_TSC 1
#endif

namespace {

const QByteArray kTag("sys");

const char kGrantFailed[] = "can't grant full access to %1 : %2 error = %3";
const char kAwakeFailed[] = "can't keep the computer awake : %1";
const char kReleaseFailed[] = "can't release the awake request : %1";
const char kClockFailed[] = "can't measure the processor clock : no time-stamp counter";
const char kRunAsAdminFailed[] = "can't run %1 as administrator : %2";
const char kAutoStartFailed[] = "can't change the autostart entry %1 : %2";

const char kDefaultElevationProgram[] = "pkexec";
// pkexec's own exits; any other code is the program's.
const int kElevationDismissed = 126;
const int kElevationNotAuthorized = 127;
const int kClockWaitMsec = 1000;

// Inhibitor kinds: sleep and idle first (the computer may still turn its display off), idle
// alone when sleep can't be held.
const char kInhibitSleepAndIdle[] = "sleep:idle";
const char kInhibitIdle[] = "idle";

void logWarning(const QString &message)
{
    taroLog(kTag, TaroLogWarning, message);
}

// Unset differs from Released so that the first request reaches the backend whichever way it goes.
enum class AwakeState { Unset, KeptAwake, Released };

// Held during the backend calls too, since the logind backend has no lock of its own.
QMutex g_awakeMutex;
AwakeState g_awakeState = AwakeState::Unset; // guarded by g_awakeMutex
TaroAwakeBackend *g_awakeBackend = nullptr; // guarded by g_awakeMutex

TaroAwakeBackend *awakeBackend()
{
    // Call with g_awakeMutex held. The system bus is connected to only when this first gets past
    // the check, so a backend set beforehand keeps the bus out of it.
    if (g_awakeBackend)
        return g_awakeBackend;
    static TaroLogindAwakeBackend systemBackend(QDBusConnection::systemBus());
    return &systemBackend;
}

QMutex g_clockMutex;
std::function<void(int)> g_clockWait; // guarded by g_clockMutex
int g_clockMHz = 0; // guarded by g_clockMutex

QMutex g_elevationMutex;
QString g_elevationProgram; // guarded by g_elevationMutex

QString elevationProgram()
{
    QMutexLocker lock(&g_elevationMutex);
    // Returns a copy made under the lock, so a later change of the setting can't touch what the
    // caller holds. An empty setting means the default.
    return g_elevationProgram.isEmpty() ? QString::fromLatin1(kDefaultElevationProgram)
                                        : g_elevationProgram;
}

// A file name made of the application name, without characters desktops treat specially.
QString autoStartFileName()
{
    // "My App" gives "My-App.desktop". Enabling, disabling and the check all build the name here,
    // so a changed application name would look for another file.
    QString name = QCoreApplication::applicationName();
    for (QChar &c : name) {
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-')
            || c == QLatin1Char('_') || c == QLatin1Char('.');
        if (!plain)
            c = QLatin1Char('-');
    }
    return name + QStringLiteral(".desktop");
}

// One argument of an Exec line: quoted, with the characters the quoting reserves escaped, then
// escaped again as a desktop-entry string value.
QString desktopExecArgument(const QString &argument)
{
    // The first pass escapes for the quoting, the second for the string value, and the order
    // matters: a$b becomes "a\$b" and then "a\\$b", while one backslash ends up as four. A percent
    // sign is doubled because a single one starts a field code in Exec.
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')
            || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');

    QString value;
    for (const QChar c : qAsConst(quoted)) {
        if (c == QLatin1Char('\\'))
            value += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            value += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            value += QLatin1String("\\r");
        else if (c == QLatin1Char('\t'))
            value += QLatin1String("\\t");
        else
            value += c;
    }
    return value;
}

// A desktop-entry string value: no line breaks.
QString desktopString(const QString &text)
{
    QString value = text;
    // Backslashes go first; done later, this would double the ones the line-break escapes add.
    value.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    value.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    value.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    return value;
}

} // namespace

bool grantUsersFullAccess(const QString &path)
{
    // The mode is replaced, not added to, so everyone outside the owner and group loses access: a
    // file of 0644 becomes 0660 and one of 0755 becomes 0770. Links are followed by both stat and
    // chmod.
    const QByteArray native = QFile::encodeName(path);
    struct stat info;
    if (::stat(native.constData(), &info) != 0) {
        // Saved before the message is built, as the calls that build it may change errno.
        const int error = errno;
        logWarning(QString::fromLatin1(kGrantFailed)
                       .arg(path, QStringLiteral("stat"), QString::number(error)));
        return false;
    }
    mode_t mode;
    // The set-group-ID bit makes new entries in the folder take the folder's group, so the group's
    // members can reach them too.
    if (S_ISDIR(info.st_mode))
        mode = S_IRWXU | S_IRWXG | S_ISGID;
    else
        mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP
            | ((info.st_mode & S_IXUSR) ? S_IXUSR | S_IXGRP : 0);
    if (::chmod(native.constData(), mode) != 0) {
        const int error = errno;
        logWarning(QString::fromLatin1(kGrantFailed)
                       .arg(path, QStringLiteral("chmod"), QString::number(error)));
        return false;
    }
    return true;
}

bool applyAwakePolicy(bool keepAwake)
{
    QMutexLocker lock(&g_awakeMutex);
    const AwakeState wanted = keepAwake ? AwakeState::KeptAwake : AwakeState::Released;
    // A repeated request costs no backend call. The state is recorded only after success, so a
    // failed request is tried again the next time.
    if (g_awakeState == wanted)
        return true;

    TaroAwakeBackend *backend = awakeBackend();
    QString error;
    if (keepAwake) {
        // The second kind is asked for only when the first is refused, and the warning then shows
        // the error left by the last attempt.
        if (backend->inhibit(QString::fromLatin1(kInhibitSleepAndIdle), &error)
            || backend->inhibit(QString::fromLatin1(kInhibitIdle), &error)) {
            g_awakeState = wanted;
            return true;
        }
        logWarning(QString::fromLatin1(kAwakeFailed).arg(error));
        return false;
    }
    if (!backend->release(&error)) {
        logWarning(QString::fromLatin1(kReleaseFailed).arg(error));
        return false;
    }
    g_awakeState = wanted;
    return true;
}

void setAwakeBackend(TaroAwakeBackend *backend)
{
    // Null brings back the logind backend. The pointer is not owned and must outlive its use here.
    // Resetting the state sends the next request to the new backend even if it repeats the last
    // one; the old backend is not told to release anything.
    QMutexLocker lock(&g_awakeMutex);
    g_awakeBackend = backend;
    g_awakeState = AwakeState::Unset;
}

int clockRateMHz(quint64 ticks, qint64 elapsedNs)
{
    // Guards the division. Otherwise the rate is rounded to the nearest MHz: 2399600000 ticks in
    // 1000000000 ns give 2399.6, plus 0.5 and floored 2400.
    if (elapsedNs <= 0)
        return 0;
    // ticks per nanosecond is GHz; times 1000 gives MHz.
    return static_cast<int>(std::floor(double(ticks) * 1000.0 / double(elapsedNs) + 0.5));
}

qint64 threadCpuMicroseconds()
{
    // Counts only the time the calling thread ran, so two readings compare only when taken on the
    // same thread. 2 s and 345678901 ns give 2345678; -1 means the clock can't be read.
    timespec now {};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0)
        return -1;
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

TaroSocketPeer socketPeerState(qintptr descriptor)
{
    pollfd look {};
    look.fd = int(descriptor);
    look.events = POLLRDHUP;
    int ready;
    do {
        // A zero timeout makes this a look that never waits, and an interrupted one is repeated.
        ready = ::poll(&look, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A look that fails tells nothing: the work goes on.
    if (ready <= 0)
        return TaroSocketPeer::Open;
    // poll reports these three without being asked. They are tested before POLLRDHUP because both
    // can be set at once, and a connection that is gone outweighs a peer that has merely stopped
    // sending.
    if ((look.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return TaroSocketPeer::Gone;
    return (look.revents & POLLRDHUP) != 0 ? TaroSocketPeer::SendingEnded : TaroSocketPeer::Open;
}

bool waitForSocketWritable(qintptr descriptor, int msecs)
{
    pollfd look {};
    look.fd = int(descriptor);
    look.events = POLLOUT;
    QElapsedTimer waited;
    waited.start();
    int ready;
    for (;;) {
        // After a signal only the rest is waited for: of 500 ms, interrupted after 200, 300
        // remain. A negative msecs counts as 0, because poll would take it as no time limit.
        ready = ::poll(&look, 1, qMax(0, msecs - int(waited.elapsed())));
        if (ready >= 0 || errno != EINTR)
            break;
    }
    // An error is for the write that follows to find.
    return ready != 0;
}

int cpuClockMHz()
{
    // Held through the measurement, so the first caller blocks for about a second and others
    // arriving meanwhile wait, then get the same figure. The wait function must not call back into
    // cpuClockMHz or setCpuClockWait, as the mutex isn't recursive. A result of 0 isn't kept: the
    // next call measures again.
    QMutexLocker lock(&g_clockMutex);
    if (g_clockMHz != 0)
        return g_clockMHz;
#ifdef TARO_HAVE_TSC
    // A monotonic clock, so a change of the wall clock during the wait can't skew the result.
    QElapsedTimer elapsed;
    elapsed.start();
    const quint64 first = __rdtsc();
    if (g_clockWait)
        g_clockWait(kClockWaitMsec);
    else
        QThread::msleep(kClockWaitMsec);
    const quint64 last = __rdtsc();
    // The rate uses the time that really passed, so a wait that runs long or short doesn't distort
    // it.
    const qint64 nsecs = elapsed.nsecsElapsed();
    g_clockMHz = clockRateMHz(last - first, nsecs);
#else
    logWarning(QString::fromLatin1(kClockFailed));
#endif
    return g_clockMHz;
}

void setCpuClockWait(const std::function<void(int msec)> &wait)
{
    // An empty function brings back the plain sleep. A rate already measured stays, so this
    // matters only before the first successful measurement.
    QMutexLocker lock(&g_clockMutex);
    g_clockWait = wait;
}

namespace {

// Elevated programs still running or not yet deleted (used on the thread that started them).
// Never destroyed: one still running when the program exits is left to run, not torn down.
QSet<QProcess *> &runningElevations()
{
    static auto *running = new QSet<QProcess *>;
    return *running;
}

} // namespace

bool RunAsAdmin(QWidget *window, const QString &program, const QString &parameters)
{
    // Splits at spaces outside double quotes, so --dir "/a b" gives two arguments. The list form
    // needs no quoting.
    return RunAsAdmin(window, program, QProcess::splitCommand(parameters));
}

bool RunAsAdmin(QWidget *window, const QString &program, const QStringList &arguments)
{
    // With no callback, how the program ends shows only in the log.
    return RunAsAdmin(window, program, arguments, TaroElevationDone());
}

// Returns true once the elevation program has started, which says nothing yet about the password
// or the program itself. The callback gets an empty string for success, else the reason; when the
// start fails it has already run before this returns false.
bool RunAsAdmin(QWidget *window, const QString &program, const QStringList &arguments,
    const TaroElevationDone &done)
{
    // The authentication agent of the session asks for the password; there is no owner window.
    Q_UNUSED(window)
    const auto fail = [program, done](const QString &reason) {
        logWarning(QString::fromLatin1(kRunAsAdminFailed).arg(program, reason));
        if (done)
            done(reason);
    };
    const QString name = elevationProgram();
    const QString elevator = QStandardPaths::findExecutable(name);
    if (elevator.isEmpty()) {
        fail(QStringLiteral("the elevation program %1 is not installed").arg(name));
        return false;
    }
    // Watched, not detached: how it ends is the only way to learn that the prompt was declined
    // or the program failed. Nobody owns it; it deletes itself once it has ended, and a manager
    // that quits first leaves it running.
    auto *process = new QProcess;
    runningElevations().insert(process);
    // Only the pointer's value is used, as the key to remove; the object is already being
    // destroyed at this point.
    QObject::connect(
        process, &QObject::destroyed, [process] { runningElevations().remove(process); });
    process->setProgram(elevator);
    // The elevation program takes the real program as its first argument, followed by that
    // program's own.
    process->setArguments(QStringList(program) + arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    // Its output goes where the manager's goes; its errors are kept for the reason.
    process->setProcessChannelMode(QProcess::ForwardedOutputChannel);
    QObject::connect(
        process, &QProcess::errorOccurred, process, [process, fail](QProcess::ProcessError error) {
            // A crash is also followed by finished, which reports it; handling it here too would
            // call the callback twice.
            if (error != QProcess::FailedToStart)
                return;
            fail(QStringLiteral("%1 can't be started : %2")
                     .arg(process->program(), process->errorString()));
            // finished doesn't come for a process that never started, so it has to be deleted
            // here.
            process->deleteLater();
        });
    QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), process,
        [process, program, fail, done](int code, QProcess::ExitStatus status) {
            // Deletion waits for the event loop, so the process can still be read below.
            process->deleteLater();
            // Splitting empty text still gives one empty item, so last() always has something to
            // return. Only the last line of the errors goes into the reason.
            const QList<QByteArray> lines = process->readAllStandardError().trimmed().split('\n');
            const QString said = QString::fromLocal8Bit(lines.last().trimmed());
            QString reason;
            // Tested first because the exit code means nothing after a crash.
            if (status == QProcess::CrashExit)
                reason = QStringLiteral("%1 crashed").arg(process->program());
            else if (code == kElevationDismissed)
                reason = QStringLiteral("the password prompt was declined");
            else if (code == kElevationNotAuthorized)
                reason = QStringLiteral("not authorized");
            else if (code != 0)
                reason = QStringLiteral("%1 ended with exit code %2").arg(program).arg(code);
            if (reason.isEmpty()) {
                if (done)
                    done(QString());
                return;
            }
            fail(said.isEmpty() ? reason : reason + QStringLiteral(" (") + said + QLatin1Char(')'));
        });
    process->start();
    if (!process->waitForStarted()) {
        // Reported by errorOccurred already.
        return false;
    }
    return true;
}

void setElevationProgram(const QString &program)
{
    // Takes effect from the next RunAsAdmin; an empty name restores the default.
    QMutexLocker lock(&g_elevationMutex);
    g_elevationProgram = program;
}

QString autoStartFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/autostart");
}

bool isAutoStartEnabled()
{
    // Only the presence of the file counts; its contents aren't read.
    return QFileInfo::exists(autoStartFolder() + QLatin1Char('/') + autoStartFileName());
}

bool setAutoStartEnabled(bool on)
{
    const QString path = autoStartFolder() + QLatin1Char('/') + autoStartFileName();
    if (!on) {
        // An entry that is already absent counts as removed.
        if (!QFileInfo::exists(path) || QFile::remove(path))
            return true;
        logWarning(QString::fromLatin1(kAutoStartFailed).arg(path, QStringLiteral("can't remove")));
        return false;
    }

    const QString program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=%1\n"
                                         "Exec=%2\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(desktopString(QCoreApplication::applicationName()),
                                  desktopExecArgument(program));
    // The result isn't checked because a folder that couldn't be made shows up as a failed open
    // below.
    QDir().mkpath(autoStartFolder());
    // Written to a temporary file that replaces the entry only at commit, so a failed write leaves
    // an existing entry as it was.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(entry.toUtf8()) >= 0 && file.commit())
        return true;
    logWarning(QString::fromLatin1(kAutoStartFailed).arg(path, file.errorString()));
    return false;
}

bool undecodableEntryNames(
    const QString &folder, int maxNames, QList<QByteArray> &names, int &count)
{
    // Cleared before the folder is opened, so a false return leaves both results empty.
    names.clear();
    count = 0;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return false;
    while (const dirent *entry = ::readdir(dir)) {
        // Points into the directory entry without copying, so it holds only until the next
        // readdir.
        const QByteArray name
            = QByteArray::fromRawData(entry->d_name, int(std::strlen(entry->d_name)));
        if (name.startsWith('.'))
            continue;
        // A name that decodes and encodes back to the same bytes can be reached through a QString;
        // only the others are collected.
        if (QFile::encodeName(QFile::decodeName(name)) == name)
            continue;
        // Counting goes on past the limit: with maxNames 2 and five such names, names holds two
        // and count is 5. The stored name is a deep copy, since the entry's buffer may be reused.
        if (count++ < maxNames)
            names << QByteArray(name.constData(), name.size());
    }
    ::closedir(dir);
    return true;
}
