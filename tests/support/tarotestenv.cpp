/*
 * Sets up a throwaway environment for a test process and offers probes for ports, memory, CPU
 * time, settings files and very deep folder trees. prepareEnvironment() comes first: it makes the
 * data root the other programs' settings are kept under and sets the variables child processes
 * inherit. The probes don't depend on it and mostly read the kernel's own tables or counters.
 * Failures come back as values such as 0, -1, false or an invalid QVariant.
 */
#include "support/tarotestenv.h"

#include "core/taroconfig.h"
#include "core/tarosettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUdpSocket>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Null before prepareEnvironment() and again after the exit handler has run. It is a pointer so
// that the folder's removal happens in that handler.
QTemporaryDir *g_root = nullptr;
}

// The first call does all the work; later ones return the same path and leave the environment as
// it is.
QString TaroTest::prepareEnvironment()
{
    if (!g_root) {
        g_root = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/plume-test-XXXXXX"));
        // Deleting the QTemporaryDir removes the folder with its contents.
        std::atexit([] {
            delete g_root;
            g_root = nullptr;
        });
        qputenv(kDataRootVariable, QFile::encodeName(g_root->path()));
        qputenv("LC_ALL", "C.UTF-8");
        qputenv("TZ", "UTC");
        // Nothing reaches past loopback, also when a test runs outside CTest.
        if (qEnvironmentVariableIsEmpty("PLUME_IP_ECHO"))
            qputenv("PLUME_IP_ECHO", "127.0.0.1:1");
        if (qEnvironmentVariableIsEmpty("PLUME_PIN_URL"))
            qputenv("PLUME_PIN_URL", "http://127.0.0.1:1/proc");
        if (qEnvironmentVariableIsEmpty("PLUME_UPDATE_URL"))
            qputenv("PLUME_UPDATE_URL", "https://127.0.0.1:1/version");
        // QSettings derives its default file locations from these names, so they must be set
        // before the first settings object is made.
        QCoreApplication::setOrganizationDomain(TaroConfig::option("pref.domain"));
        QCoreApplication::setOrganizationName(TaroConfig::option("pref.company"));
        QCoreApplication::setApplicationName(TaroConfig::option("pref.product"));
    }
    return g_root->path();
}

QString TaroTest::dataRoot()
{
    return g_root ? g_root->path() : QString();
}

// Tries random ports by listening on all interfaces. The probe closes when it goes out of scope,
// so the caller can bind the port, but nothing reserves it against other processes. The mutex
// guards the set of ports handed out, as threads may ask at once.
int TaroTest::freePort()
{
    // Ports below the system's range for outgoing connections (32768 and up): the hundreds of
    // client connections other tests make at once take theirs from that range, and a port one
    // of them holds can't be listened on when the program under test starts later.
    static const int kFirst = 20000;
    static const int kLast = 32767;
    static const int kTries = 200;
    static QSet<int> handedOut;
    static QMutex lock;
    QMutexLocker locker(&lock);
    for (int i = 0; i < kTries; ++i) {
        // The upper bound is exclusive, hence the + 1 that lets 32767 be drawn.
        const int port = QRandomGenerator::global()->bounded(kFirst, kLast + 1);
        if (handedOut.contains(port))
            continue;
        QTcpServer probe;
        if (!probe.listen(QHostAddress::Any, quint16(port)))
            continue;
        handedOut.insert(port);
        return port;
    }
    return 0;
}

double TaroTest::statusMegabytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1.0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The colon keeps a field from matching a longer name. A line "VmRSS: 123456 kB" gives
        // "123456", and divided by 1024 that is 120.5625.
        if (line.startsWith(QByteArray(field) + ':'))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1.0;
}

QVariant TaroTest::settingOf(const QString &path, const QString &key)
{
    QFile source(path);
    QTemporaryFile copy;
    // The flush matters: QSettings opens the copy by name and would miss bytes still in this
    // object's buffer. The copy's fresh name also means QSettings has nothing cached for it.
    if (!source.open(QIODevice::ReadOnly) || !copy.open() || copy.write(source.readAll()) < 0
        || !copy.flush())
        return QVariant();
    QSettings settings(copy.fileName(), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    return settings.value(key);
}

bool TaroTest::resetPeakMemory()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 to clear_refs is the kernel's request to reset the peak resident size, which
    // status shows as VmHWM.
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

qint64 TaroTest::processCpuMilliseconds()
{
    rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return -1;
    // User and system microseconds are added before the division, so less is lost to rounding.
    // With 1.6 s user and 0.7 s system time this is 1 * 1000 + 1300000 / 1000 = 2300.
    return (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000
        + (qint64(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) / 1000;
}

qint64 TaroTest::threadCpuMilliseconds()
{
    timespec now {};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0)
        return -1;
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Walks down with one open descriptor for the current level. With a depth of 2, it fills root,
// makes and fills the first folder, then the second, and stops. Folders that exist are accepted
// and listed files that exist are emptied. What was made before a failure stays.
bool TaroTest::makeDeepFolders(
    const QString &root, const QString &name, int depth, const QHash<int, QStringList> &files)
{
    if (!QDir().mkpath(root))
        return false;
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const QByteArray folderName = QFile::encodeName(name);
    bool ok = fd >= 0;
    for (int level = 0; ok && level <= depth; ++level) {
        for (const QString &file : files.value(level)) {
            const int f = ::openat(fd, QFile::encodeName(file).constData(),
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ok = ok && f >= 0;
            if (f >= 0)
                ::close(f);
        }
        // The deepest level gets its files but no folder below it.
        if (!ok || level == depth)
            break;
        if (::mkdirat(fd, folderName.constData(), 0755) != 0 && errno != EEXIST) {
            ok = false;
            break;
        }
        // The child is opened before its parent is closed, because its name is resolved relative
        // to the parent's descriptor.
        const int next = ::openat(fd, folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ok = fd >= 0;
    }
    if (fd >= 0)
        ::close(fd);
    return ok;
}

bool TaroTest::removeDeepFolders(const QString &root)
{
    // rm walks by file descriptors, with no limit on depth.
    return QProcess::execute(QStringLiteral("rm"), { QStringLiteral("-rf"), root }) == 0
        && !QFileInfo::exists(root);
}

// Lets the system pick a port and keeps it if it is even and the next one binds too: 40000 is
// returned when 40001 is free, while 40001 is dropped for another try. Both sockets close on
// return.
int TaroTest::freeUdpPortPair()
{
    const QHostAddress loopback(QHostAddress::LocalHost);
    for (int i = 0; i < 50; ++i) {
        QUdpSocket first;
        if (!first.bind(loopback, 0))
            continue;
        const int port = first.localPort();
        if (port % 2 != 0 || port >= 65534)
            continue;
        QUdpSocket second;
        if (second.bind(loopback, quint16(port + 1)))
            return port;
    }
    return 0;
}

bool TaroTest::udpPortTaken(int port)
{
    for (const char *table : { "/proc/net/udp", "/proc/net/udp6" }) {
        QFile file { QString::fromLatin1(table) };
        // A table may be missing, as udp6 is without IPv6, so the other still decides.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (int index = 1; index < lines.size(); ++index) {
            // "  sl  local_address rem_address ...": the local address ends in ":<port, hex>".
            const QList<QByteArray> fields = lines.at(index).simplified().split(' ');
            if (fields.size() < 2)
                continue;
            const QByteArray local = fields.at(1);
            bool ok = false;
            // For "0100007F:1F90" the part after the last colon is 1F90, which is port 8080. The
            // check of ok keeps an unreadable number, which gives 0, from matching port 0.
            if (local.mid(local.lastIndexOf(':') + 1).toInt(&ok, 16) == port && ok)
                return true;
        }
    }
    return false;
}
