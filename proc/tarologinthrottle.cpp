/*
 * Makes repeated login failures cost a growing wait, counted separately by address and by name.
 * Failures and successes update both tables, and a query returns the longer of the two waits. One
 * mutex, taken in the public methods, covers the tables and the clock; the table helpers take no
 * lock themselves.
 */
#include "proc/tarologinthrottle.h"

#include <QElapsedTimer>
#include <QMutexLocker>

#include <algorithm>

namespace {

// Counted no further: the wait stopped growing long before.
constexpr int kMaxCountedFailures = TaroLoginThrottle::kFreeFailures + 64;

} // namespace

TaroLoginThrottle::TaroLoginThrottle()
    : m_clock([] {
        // Throttles using this default clock share one timer, so their times count in milliseconds
        // from the same start.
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
    // At kFreeFailures the wait is kFirstWait; three failures later it is eight times that, unless
    // kMaxWait stops it. Ending the loop there also prevents overflow.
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

template <typename Key>
qint64 TaroLoginThrottle::remaining(const QHash<Key, Entry> &entries, const Key &key, qint64 now)
{
    const auto it = entries.constFind(key);
    if (it == entries.constEnd())
        return 0;
    const qint64 due = it->lastFailure + waitAfter(it->failures);
    return std::max<qint64>(0, due - now);
}

template <typename Key>
void TaroLoginThrottle::fail(QHash<Key, Entry> &entries, const Key &key, qint64 now, int capacity)
{
    auto it = entries.find(key);
    // A stale count restarts, so the increment below makes this failure the first again.
    if (it != entries.end() && now - it->lastFailure >= kForgetAfter)
        it->failures = 0;
    if (it == entries.end()) {
        // Room is made before inserting, so the new entry cannot be the one evicted.
        if (entries.size() >= capacity)
            makeRoom(entries, now, capacity);
        it = entries.insert(key, Entry());
    }
    it->failures = std::min(it->failures + 1, kMaxCountedFailures);
    it->lastFailure = now;
}

template <typename Key>
void TaroLoginThrottle::makeRoom(QHash<Key, Entry> &entries, qint64 now, int capacity)
{
    for (auto it = entries.begin(); it != entries.end();) {
        if (now - it->lastFailure >= kForgetAfter)
            it = entries.erase(it);
        else
            ++it;
    }
    if (entries.size() < capacity)
        return;
    // With nothing old enough to forget, the entry whose last failure is oldest goes, however high
    // its count.
    const auto oldest = std::min_element(entries.begin(), entries.end(),
        [](const Entry &a, const Entry &b) { return a.lastFailure < b.lastFailure; });
    entries.erase(oldest);
}

qint64 TaroLoginThrottle::remainingWait(const QHostAddress &address, const QString &name) const
{
    QMutexLocker lock(&m_lock);
    const qint64 now = m_clock();
    return std::max(
        remaining(m_addresses, normalised(address), now), remaining(m_names, name, now));
}

void TaroLoginThrottle::recordFailure(const QHostAddress &address, const QString &name)
{
    QMutexLocker lock(&m_lock);
    // One reading serves both tables, so their waits start at the same moment.
    const qint64 now = m_clock();
    fail(m_addresses, normalised(address), now, kMaxAddresses);
    fail(m_names, name, now, kMaxNames);
}

void TaroLoginThrottle::recordSuccess(const QHostAddress &address, const QString &name)
{
    QMutexLocker lock(&m_lock);
    m_addresses.remove(normalised(address));
    m_names.remove(name);
}
