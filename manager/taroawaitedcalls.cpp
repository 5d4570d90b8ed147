#include "manager/taroawaitedcalls.h"

#include <QDBusPendingCallWatcher>
#include <QTimer>

TaroAwaitedCalls::TaroAwaitedCalls(QObject *owner)
    : m_owner(owner)
{
}

TaroAwaitedCalls::~TaroAwaitedCalls()
{
    drop();
}

void TaroAwaitedCalls::await(const QDBusPendingCall &call, Done done)
{
    if (call.isFinished()) {
        // Refused at once (a connection that is down sends nothing): no watcher ever tells of
        // such a call, so it is told from the event loop as an answer would be.
        auto *later = new QTimer(m_owner);
        later->setSingleShot(true);
        m_waits << later;
        QObject::connect(later, &QTimer::timeout, m_owner, [this, later, call, done] {
            m_waits.removeOne(later);
            later->deleteLater();
            done(call);
        });
        later->start(0);
        return;
    }
    auto *watcher = new QDBusPendingCallWatcher(call, m_owner);
    m_waits << watcher;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, m_owner,
        [this, watcher, done = std::move(done)] {
            m_waits.removeOne(watcher);
            watcher->deleteLater();
            done(*watcher);
        });
}

void TaroAwaitedCalls::drop()
{
    for (const QPointer<QObject> &wait : qAsConst(m_waits)) {
        if (!wait)
            continue;
        wait->disconnect(m_owner);
        wait->deleteLater();
    }
    m_waits.clear();
}
