#ifndef TAROPLATFORM_H
#define TAROPLATFORM_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

class QWidget;
class TaroAwakeBackend;

// Small system services shared by the daemon and the manager. Failures are logged under "sys".

// Gives the owner and the group full access to a file or folder and takes every right away from
// others: the data folder holds accounts and the control address. A folder also gets the
// set-group-id bit so what is made inside stays in its group. True on success.
bool grantUsersFullAccess(const QString &path);

// Keeps the computer from sleeping (logind's sleep and idle inhibitor) or releases that request.
// True when the wanted state holds afterwards; a state already in force makes no new request.
bool applyAwakePolicy(bool keepAwake);
// Replaces the system's inhibitor service (null restores it); the caller keeps ownership.
void setAwakeBackend(TaroAwakeBackend *backend);

// The processor clock in MHz from the time-stamp counter, measured once: the first call blocks
// for about one second. 0 where the counter can't be read.
int cpuClockMHz();
// MHz of a counter that advanced by `ticks` over `elapsedNs` nanoseconds, halves rounded up.
int clockRateMHz(quint64 ticks, qint64 elapsedNs);
// Replaces the one-second wait of the measurement (null restores it); tests only.
void setCpuClockWait(const std::function<void(int msec)> &wait);

// CPU time the calling thread has used, in microseconds: work that waits on a disk counts
// nothing. -1 where it can't be read.
qint64 threadCpuMicroseconds();

// What the peer of a connected TCP socket has done, looked at without waiting and without
// taking what it sent.
enum class TaroSocketPeer {
    Open,
    // Its end of the stream came: it shut down its sending side, or closed the connection.
    // Only something sent tells which: a closed peer answers it with a reset.
    SendingEnded,
    // It reset the connection, both directions have ended, or there is no such socket.
    Gone,
};
TaroSocketPeer socketPeerState(qintptr descriptor);

// Waits up to `msecs` for room to write on a socket, without reading from it. True when a
// write can go on or would fail at once (the connection ended); false when the time ran out.
bool waitForSocketWritable(qintptr descriptor, int msecs);

// What became of an elevated run, on the caller's thread once it is known: empty when the
// program ran and exited with 0, else why not (the elevation program missing, the prompt
// declined, the program's non-zero exit).
using TaroElevationDone = std::function<void(const QString &failure)>;

// Starts `program` with administrator rights through the elevation program (pkexec), passing
// `parameters` split like a command line but never through a shell. Nothing waits for it; true
// when it was started. A failure, at the start or when the program ends, is logged with its
// reason. `window` only names the owner of the request and may be null.
bool RunAsAdmin(QWidget *window, const QString &program, const QString &parameters);
// The same with the arguments as a list, each passed as it is.
bool RunAsAdmin(QWidget *window, const QString &program, const QStringList &arguments);
// The same, and `done` learns how it ended: later, from the event loop, when it was started;
// before the false return when it could not be.
bool RunAsAdmin(QWidget *window, const QString &program, const QStringList &arguments,
    const TaroElevationDone &done);
// Replaces the elevation program (an empty text restores pkexec); tests only.
void setElevationProgram(const QString &program);

// Whether the program starts with the user's session (an XDG autostart entry named after the
// application), and switching it. The entry starts this program's own file without arguments.
bool isAutoStartEnabled();
bool setAutoStartEnabled(bool on);
// The folder of the autostart entries: $XDG_CONFIG_HOME/autostart (~/.config/autostart).
QString autoStartFolder();

// Entries of a folder whose names the file-name codec can't carry: decoded and encoded again
// (QFile::decodeName, QFile::encodeName) they give other bytes, as names that are not valid
// UTF-8 do under a UTF-8 locale. Qt's folder listings leave such entries out, and no QString
// path names them. Hidden entries (a leading ".") are not counted. `count` gets how many there
// are and `names` the raw names of the first `maxNames`. False when the folder can't be read.
bool undecodableEntryNames(
    const QString &folder, int maxNames, QList<QByteArray> &names, int &count);

#endif // TAROPLATFORM_H
