#include "platform/tarocpus.h"

#include "core/tarologger.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <sched.h>

namespace {

const QByteArray kTag("sys");

// A cgroup v2 "cpu.max" may leave the period out; this is the kernel's default.
const qint64 kDefaultPeriodUs = 100000;
// Affinity masks of machines beyond this many processors are not asked for.
const int kMaxCpus = 1 << 16;

struct CgroupMount
{
    bool unified = false; // cgroup v2
    QString root; // the group the mount shows at its mount point
    QString mountPoint;
};

// CPUs for a quota over a period, rounded up; 0 when there is no quota.
int quotaCpus(qint64 quota, qint64 period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    const qint64 cpus = (quota + period - 1) / period;
    return int(qMin<qint64>(cpus, kMaxCpus));
}

QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // Group files and the tables of a process hold a few kilobytes.
    return file.read(1 << 20);
}

// The mount table writes space, tab, line feed and backslash as octal escapes ("\\040").
QString unescapeMountField(const QByteArray &field)
{
    QByteArray out;
    for (int i = 0; i < field.size(); ++i) {
        if (field.at(i) == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok && code < 256) {
                out += char(code);
                i += 3;
                continue;
            }
        }
        out += field.at(i);
    }
    return QFile::decodeName(out);
}

QList<CgroupMount> cgroupMounts(const QByteArray &table)
{
    QList<CgroupMount> mounts;
    for (const QByteArray &line : table.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const int separator = fields.indexOf("-");
        // id, parent, device, root, mount point, options, optional fields, "-", type, source,
        // super options.
        if (separator < 6 || separator + 3 >= fields.size())
            continue;
        const QByteArray type = fields.at(separator + 1);
        CgroupMount mount;
        if (type == "cgroup2") {
            mount.unified = true;
        } else if (type == "cgroup") {
            // A v1 hierarchy counts when the CPU controller is among its options.
            const QList<QByteArray> options = fields.value(separator + 3).split(',');
            if (!options.contains("cpu"))
                continue;
        } else {
            continue;
        }
        mount.root = unescapeMountField(fields.at(3));
        mount.mountPoint = unescapeMountField(fields.at(4));
        mounts << mount;
    }
    return mounts;
}

// The group of the process in the unified hierarchy ("0::/path") or in the v1 hierarchy of the
// CPU controller ("4:cpu,cpuacct:/path"); empty when it is not listed.
QString groupPath(const QByteArray &list, bool unified)
{
    for (const QByteArray &line : list.split('\n')) {
        const int first = line.indexOf(':');
        const int second = first < 0 ? -1 : line.indexOf(':', first + 1);
        if (second < 0)
            continue;
        const QByteArray controllers = line.mid(first + 1, second - first - 1);
        const QByteArray path = line.mid(second + 1).trimmed();
        if (unified ? (line.left(first) == "0" && controllers.isEmpty())
                    : controllers.split(',').contains("cpu"))
            return QFile::decodeName(path);
    }
    return QString();
}

// The smallest quota of `folder` and of every folder above it up to `top`; 0 for none.
int smallestQuota(const QString &top, QString folder, bool unified)
{
    int limit = 0;
    for (;;) {
        int cpus = 0;
        if (unified) {
            cpus = cpuMaxLimit(readSmallFile(folder + QStringLiteral("/cpu.max")));
        } else {
            cpus = cfsQuotaLimit(readSmallFile(folder + QStringLiteral("/cpu.cfs_quota_us")),
                readSmallFile(folder + QStringLiteral("/cpu.cfs_period_us")));
        }
        if (cpus > 0)
            limit = limit > 0 ? qMin(limit, cpus) : cpus;
        if (folder.size() <= top.size())
            return limit;
        const int slash = folder.lastIndexOf(QLatin1Char('/'));
        if (slash < top.size())
            return limit;
        folder.truncate(slash);
    }
}

} // namespace

int cpuMaxLimit(const QByteArray &cpuMax)
{
    const QList<QByteArray> fields = cpuMax.simplified().split(' ');
    if (fields.isEmpty() || fields.first() == "max")
        return 0;
    bool quotaOk = false;
    const qint64 quota = fields.first().toLongLong(&quotaOk);
    bool periodOk = fields.size() < 2;
    const qint64 period = fields.size() < 2 ? kDefaultPeriodUs : fields.at(1).toLongLong(&periodOk);
    return quotaOk && periodOk ? quotaCpus(quota, period) : 0;
}

int cfsQuotaLimit(const QByteArray &quota, const QByteArray &period)
{
    bool quotaOk = false;
    bool periodOk = false;
    const qint64 quotaUs = quota.trimmed().toLongLong(&quotaOk);
    const qint64 periodUs = period.trimmed().toLongLong(&periodOk);
    return quotaOk && periodOk ? quotaCpus(quotaUs, periodUs) : 0;
}

int cgroupCpuLimit(const QString &cgroupList, const QString &mountInfo, const QString &root)
{
    const QByteArray list = readSmallFile(cgroupList);
    if (list.isEmpty())
        return 0;
    int limit = 0;
    for (const CgroupMount &mount : cgroupMounts(readSmallFile(mountInfo))) {
        QString path = groupPath(list, mount.unified);
        if (path.isEmpty())
            continue;
        // The mount shows its root group at the mount point; a group outside it (another
        // namespace's view) is taken as the mount point's own.
        QString relative;
        if (mount.root == QLatin1String("/"))
            relative = path;
        else if (path == mount.root || path.startsWith(mount.root + QLatin1Char('/')))
            relative = path.mid(mount.root.size());
        const QString top = QDir::cleanPath(root + mount.mountPoint);
        QString folder = QDir::cleanPath(top + QLatin1Char('/') + relative);
        if (!QFileInfo::exists(folder))
            folder = top;
        const int cpus = smallestQuota(top, folder, mount.unified);
        if (cpus > 0)
            limit = limit > 0 ? qMin(limit, cpus) : cpus;
    }
    return limit;
}

int affinityCpuCount()
{
    // The mask grows until it holds every processor the kernel knows of.
    for (int cpus = CPU_SETSIZE; cpus <= kMaxCpus; cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (!set)
            break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int result = sched_getaffinity(0, size, set);
        const int error = errno;
        const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (result == 0)
            return count;
        if (error != EINVAL) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("can't read the processor affinity : %1")
                    .arg(QString::fromLocal8Bit(std::strerror(error))));
            return 0;
        }
    }
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("can't read the processor affinity : too many processors"));
    return 0;
}

int usableCpuCount()
{
    int cpus = affinityCpuCount();
    if (cpus <= 0)
        cpus = QThread::idealThreadCount();
    const int quota = cgroupCpuLimit();
    if (quota > 0)
        cpus = qMin(cpus, quota);
    return qMax(1, cpus);
}
