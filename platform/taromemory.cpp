#include "platform/taromemory.h"

#include "platform/tarocgroup.h"

#include <QList>

namespace {

// A v1 group without a limit reports the largest page-aligned count of a 64-bit counter; no
// machine has memory beyond this, so anything at or past it is no limit.
constexpr qint64 kNoLimitBeyond = qint64(1) << 60;

qint64 limitValue(const QByteArray &text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok && value > 0 && value < kNoLimitBeyond ? value : 0;
}

// The value of a "Name:   123 kB" line of a /proc text, in bytes; 0 when there is none.
qint64 kibField(const QByteArray &text, const QByteArray &name)
{
    for (const QByteArray &line : text.split('\n')) {
        if (!line.startsWith(name))
            continue;
        const QList<QByteArray> fields = line.mid(name.size()).simplified().split(' ');
        bool ok = false;
        const qint64 kib = fields.value(0).toLongLong(&ok);
        return ok && kib > 0 ? kib * 1024 : 0;
    }
    return 0;
}

} // namespace

qint64 memInfoTotal(const QByteArray &memInfo)
{
    return kibField(memInfo, "MemTotal:");
}

qint64 statusAnonymousBytes(const QByteArray &status)
{
    return kibField(status, "RssAnon:");
}

qint64 anonymousResidentBytes()
{
    return statusAnonymousBytes(readCgroupFile(QStringLiteral("/proc/self/status")));
}

qint64 cgroupMemoryLimit(const QString &cgroupList, const QString &mountInfo, const QString &root)
{
    return smallestCgroupLimit(
        cgroupList, mountInfo, root, "memory", [](const QString &folder, bool unified) {
            // "max" reads as no number, so as no limit.
            return limitValue(readCgroupFile(folder
                + (unified ? QStringLiteral("/memory.max")
                           : QStringLiteral("/memory.limit_in_bytes"))));
        });
}

qint64 usableMemoryBytes()
{
    const qint64 total = memInfoTotal(readCgroupFile(QStringLiteral("/proc/meminfo")));
    const qint64 limit = cgroupMemoryLimit();
    if (total <= 0)
        return limit;
    return limit > 0 ? qMin(total, limit) : total;
}
