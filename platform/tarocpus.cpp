/*
 * Combines three sources into one processor count: the affinity mask, Qt's count when the mask
 * can't be read, and the cgroup CPU quota as an upper bound. For the quota, smallestCgroupLimit
 * walks the groups and calls back for each folder, and the callback turns that folder's files into
 * CPUs. In the helpers 0 means that no bound is known, so a missing file, a malformed text and an
 * absent quota have the same effect. Nothing is cached, so a changed mask or quota shows at the
 * next call.
 */
#include "platform/tarocpus.h"

#include "core/tarologger.h"
#include "platform/tarocgroup.h"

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

// CPUs for a quota over a period, rounded up; 0 when there is no quota.
int quotaCpus(qint64 quota, qint64 period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    // 250000 over 100000 gives 349999 / 100000 = 3. Half a CPU gives 1, never 0, which would read
    // as no quota.
    const qint64 cpus = (quota + period - 1) / period;
    return int(qMin<qint64>(cpus, kMaxCpus));
}

} // namespace

int cpuMaxLimit(const QByteArray &cpuMax)
{
    // Drops the closing line feed. An empty text still yields one empty field, which then fails as
    // a number and gives 0.
    const QList<QByteArray> fields = cpuMax.simplified().split(' ');
    if (fields.isEmpty() || fields.first() == "max")
        return 0;
    bool quotaOk = false;
    const qint64 quota = fields.first().toLongLong(&quotaOk);
    // Without a second field the default period applies and there is nothing to parse, so this
    // starts out true.
    bool periodOk = fields.size() < 2;
    const qint64 period = fields.size() < 2 ? kDefaultPeriodUs : fields.at(1).toLongLong(&periodOk);
    return quotaOk && periodOk ? quotaCpus(quota, period) : 0;
}

int cfsQuotaLimit(const QByteArray &quota, const QByteArray &period)
{
    bool quotaOk = false;
    bool periodOk = false;
    // "-1" parses well; quotaCpus then turns it into 0.
    const qint64 quotaUs = quota.trimmed().toLongLong(&quotaOk);
    const qint64 periodUs = period.trimmed().toLongLong(&periodOk);
    return quotaOk && periodOk ? quotaCpus(quotaUs, periodUs) : 0;
}

int cgroupCpuLimit(const QString &cgroupList, const QString &mountInfo, const QString &root)
{
    // Groups are compared after rounding up, which keeps their order: 1.5 and 2.5 CPUs become 2
    // and 3, and 2 wins. The cast fits, as quotaCpus caps its result at kMaxCpus.
    return int(smallestCgroupLimit(
        cgroupList, mountInfo, root, "cpu", [](const QString &folder, bool unified) {
            if (unified)
                return qint64(cpuMaxLimit(readCgroupFile(folder + QStringLiteral("/cpu.max"))));
            return qint64(
                cfsQuotaLimit(readCgroupFile(folder + QStringLiteral("/cpu.cfs_quota_us")),
                    readCgroupFile(folder + QStringLiteral("/cpu.cfs_period_us"))));
        }));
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
        // Saved at once, since CPU_FREE may change errno.
        const int error = errno;
        const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (result == 0)
            return count;
        // EINVAL means the mask is smaller than the kernel's, so the next round doubles it.
        // Another error would not go away with a larger mask.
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
    // A mask of 4 processors and a quota of 2.5 CPUs give min(4, 3) = 3.
    return qMax(1, cpus);
}
