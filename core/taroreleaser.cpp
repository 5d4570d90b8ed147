/*
 * Queues a main-thread release on the installed object's pool and runs others in the caller.
 * g_installMutex is held during each hand-in and waitForInstalled(), so the destructor can't pass
 * its uninstall step meanwhile. m_pending rises before a task is queued and falls once it is done.
 */
#include "core/taroreleaser.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QThread>

#include <climits>
#include <utility>

namespace {

QMutex g_installMutex;
TaroReleaser *g_installed = nullptr; // guarded by g_installMutex

bool onMainThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

} // namespace

TaroReleaser::TaroReleaser()
{
    m_pool.setMaxThreadCount(kMaxThreads);
    m_pool.setExpiryTimeout(kThreadExpiry);
}

TaroReleaser::~TaroReleaser()
{
    {
        QMutexLocker lock(&g_installMutex);
        if (g_installed == this)
            g_installed = nullptr;
    }
    // Tasks still decrement m_pending, which is destroyed before m_pool, so they must end here.
    m_pool.waitForDone();
}

void TaroReleaser::install(TaroReleaser *releaser)
{
    QMutexLocker lock(&g_installMutex);
    g_installed = releaser;
}

void TaroReleaser::release(std::function<void()> release)
{
    if (!release)
        return;
    if (onMainThread()) {
        // Under the lock, so the releaser is not destroyed between the look and the start.
        QMutexLocker lock(&g_installMutex);
        if (g_installed) {
            TaroReleaser *releaser = g_installed;
            ++releaser->m_pending;
            releaser->m_pool.start([releaser, release = std::move(release)]() mutable {
                // Whatever the function holds goes here, not wherever the pool deletes it.
                std::function<void()> held = std::move(release);
                held();
                // Captures are destroyed before the count drops, so pending() still includes a
                // release whose captures are ending.
                held = nullptr;
                --releaser->m_pending;
            });
            return;
        }
    }
    release();
    release = nullptr;
}

bool TaroReleaser::waitForInstalled(const QDeadlineTimer &deadline)
{
    QMutexLocker lock(&g_installMutex);
    return !g_installed || g_installed->waitForIdle(deadline);
}

bool TaroReleaser::waitForIdle(const QDeadlineTimer &deadline)
{
    const qint64 left = deadline.remainingTime();
    // A deadline without end has -1 left, passed on as no limit; 3000000000 ms left becomes
    // INT_MAX, 2147483647.
    return m_pool.waitForDone(left < 0 ? -1 : int(qMin<qint64>(left, INT_MAX)));
}

int TaroReleaser::pending() const
{
    return m_pending.load();
}
