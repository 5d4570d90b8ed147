#include "proc/tarologinthrottle.h"

#include <QElapsedTimer>
#include <QMutexLocker>

#include <algorithm>

TaroLoginThrottle::TaroLoginThrottle()
    : m_clock([] {
        static const QElapsedTimer started = [] {
            QElapsedTimer timer;
            timer.start();
            return timer;
        }();
        return started.elapsed();
    })
{
}

void TaroLoginThrottle::setClock(Clock clock)
{
    QMutexLocker lock(&m_lock);
    m_clock = std::move(clock);
}

qint64 TaroLoginThrottle::waitAfter(int failures)
{
    if (failures < kFreeFailures)
        return 0;
    qint64 wait = kFirstWait;
    for (int i = kFreeFailures; i < failures && wait < kMaxWait; ++i)
        wait *= 2;
    return std::min(wait, kMaxWait);
}

QHostAddress TaroLoginThrottle::normalised(const QHostAddress &address)
{
    // One client reached over IPv4 and over the IPv4-mapped IPv6 form is one address.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

qint64 TaroLoginThrottle::remainingWait(const QHostAddress &address) const
{
    QMutexLocker lock(&m_lock);
    const auto it = m_entries.constFind(normalised(address));
    if (it == m_entries.constEnd())
        return 0;
    const qint64 due = it->lastFailure + waitAfter(it->failures);
    return std::max<qint64>(0, due - m_clock());
}

void TaroLoginThrottle::recordFailure(const QHostAddress &address)
{
    QMutexLocker lock(&m_lock);
    const qint64 now = m_clock();
    const QHostAddress key = normalised(address);
    auto it = m_entries.find(key);
    if (it != m_entries.end() && now - it->lastFailure >= kForgetAfter)
        it->failures = 0;
    if (it == m_entries.end()) {
        if (m_entries.size() >= kMaxAddresses)
            makeRoom(now);
        it = m_entries.insert(key, Entry());
    }
    it->failures = std::min(it->failures + 1, kFreeFailures + 64);
    it->lastFailure = now;
}

void TaroLoginThrottle::recordSuccess(const QHostAddress &address)
{
    QMutexLocker lock(&m_lock);
    m_entries.remove(normalised(address));
}

void TaroLoginThrottle::makeRoom(qint64 now)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (now - it->lastFailure >= kForgetAfter)
            it = m_entries.erase(it);
        else
            ++it;
    }
    if (m_entries.size() < kMaxAddresses)
        return;
    const auto oldest = std::min_element(m_entries.begin(), m_entries.end(),
        [](const Entry &a, const Entry &b) { return a.lastFailure < b.lastFailure; });
    m_entries.erase(oldest);
}
