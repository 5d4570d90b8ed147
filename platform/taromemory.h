#ifndef TAROMEMORY_H
#define TAROMEMORY_H

#include <QByteArray>
#include <QString>

// The memory the process may use: the machine's, or less when a memory limit of the process's
// control group, or of a group above it, allows less. What sizes work to the machine reads it
// here once, and takes it as a fact its owner may replace (tests give a small machine).

// The smaller of the machine's memory and the control groups' limit, in bytes; 0 when neither
// can be read.
qint64 usableMemoryBytes();

// What the process holds resident that the system can't take back without swap (RssAnon), in
// bytes; 0 when it can't be read.
qint64 anonymousResidentBytes();

// The RssAnon of a /proc/<pid>/status text in bytes; 0 when it holds none.
qint64 statusAnonymousBytes(const QByteArray &status);

// MemTotal of a /proc/meminfo text in bytes; 0 when it holds none.
qint64 memInfoTotal(const QByteArray &memInfo);

// The smallest memory limit of the process's groups, cgroup v2 "memory.max" or v1
// "memory.limit_in_bytes" (whose "no limit" is a number near 2^63, taken as none); 0 for none.
// Read as cgroupCpuLimit reads CPU quotas.
qint64 cgroupMemoryLimit(const QString &cgroupList = QStringLiteral("/proc/self/cgroup"),
    const QString &mountInfo = QStringLiteral("/proc/self/mountinfo"),
    const QString &root = QString());

#endif // TAROMEMORY_H
