#ifndef TAROCPUS_H
#define TAROCPUS_H

#include <QByteArray>
#include <QString>

// The processors the process may use. A count of the machine's processors
// (QThread::idealThreadCount) also counts those a daemon held to two cores, or to a container's
// CPU quota, can't run on: threads made for them only take turns, and each holds its own memory.

// The CPUs of the calling thread's affinity mask (new threads inherit it), fewer when a CPU
// quota of the process's cgroup, or of a group above it, allows less (rounded up). At least 1.
int usableCpuCount();

// The CPUs of the calling thread's affinity mask; 0 when it can't be read (logged under "sys").
int affinityCpuCount();

// The CPUs the cgroup CPU quotas of the process allow, rounded up: the smallest quota of its
// group and of every group above it, cgroup v2 "cpu.max" or v1 "cpu.cfs_quota_us" over
// "cpu.cfs_period_us". 0 when none is set or none can be read. `cgroupList` and `mountInfo` are
// the process's group list and mount table; the group folders they name are read under `root`
// (tests give a fixture tree).
int cgroupCpuLimit(const QString &cgroupList = QStringLiteral("/proc/self/cgroup"),
    const QString &mountInfo = QStringLiteral("/proc/self/mountinfo"),
    const QString &root = QString());

// The CPUs a cgroup v2 "cpu.max" text allows ("150000 100000" gives 2, "max 100000" 0).
// 0 for no quota or a text that is not one.
int cpuMaxLimit(const QByteArray &cpuMax);
// The same from the cgroup v1 "cpu.cfs_quota_us" and "cpu.cfs_period_us" texts ("-1": none).
int cfsQuotaLimit(const QByteArray &quota, const QByteArray &period);

#endif // TAROCPUS_H
