/*
 * Reads this process's current and peak resident memory from Linux's /proc and can reset the peak,
 * so a test can measure one piece of work.
 */
#include "support/taroresidentmemory.h"

#include <QFile>

namespace {

qint64 statusBytes(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The colon keeps a field from matching a longer name that starts the same. A value of
        // "1234 kB" gives 1234 * 1024 = 1263616 bytes.
        if (!line.startsWith(field + ':'))
            continue;
        bool ok = false;
        const qint64 kib
            = line.mid(field.size() + 1).simplified().split(' ').value(0).toLongLong(&ok);
        return ok ? kib * 1024 : -1;
    }
    return -1;
}

} // namespace

qint64 TaroResidentMemory::current()
{
    return statusBytes("VmRSS");
}

qint64 TaroResidentMemory::peak()
{
    return statusBytes("VmHWM");
}

bool TaroResidentMemory::resetPeak()
{
    // "5" clears the peak resident size (proc(5), clear_refs).
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}
