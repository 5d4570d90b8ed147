#include "platform/taroheap.h"

#include "core/tarologger.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <atomic>
#include <malloc.h>

// A sanitizer build allocates through the sanitizer's own allocator, which keeps what was freed
// (its quarantine too) until asked; absent otherwise.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace {

const QByteArray kTag("sys");
// After the last stream ended: time for its owner to close its input and decoders.
const int kTrimDelayMs = 2000;

std::atomic<int> g_leases { 0 };

void trimWhenIdle()
{
    if (g_leases.load() == 0)
        returnFreeHeap();
}

} // namespace

bool limitHeapArenas(int count)
{
    if (count > 0 && mallopt(M_ARENA_MAX, count) == 1)
        return true;
    taroLog(kTag, TaroLogWarning, QStringLiteral("can't limit the heap to %1 arenas").arg(count));
    return false;
}

bool mapLargeBlocksApart(int bytes)
{
    if (bytes > 0 && mallopt(M_MMAP_THRESHOLD, bytes) == 1)
        return true;
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("can't map heap blocks of %1 bytes or more apart").arg(bytes));
    return false;
}

bool returnFreeHeap()
{
    if (__sanitizer_purge_allocator) {
        __sanitizer_purge_allocator();
        return true;
    }
    return malloc_trim(0) == 1;
}

TaroHeapLease::TaroHeapLease()
{
    ++g_leases;
}

TaroHeapLease::~TaroHeapLease()
{
    if (--g_leases > 0)
        return;
    QCoreApplication *application = QCoreApplication::instance();
    if (!application) {
        returnFreeHeap();
        return;
    }
    // The timer is made on the application's thread, whichever thread ends the lease.
    QMetaObject::invokeMethod(
        application,
        [application] { QTimer::singleShot(kTrimDelayMs, application, trimWhenIdle); },
        Qt::QueuedConnection);
}

int TaroHeapLease::count()
{
    return g_leases.load();
}
