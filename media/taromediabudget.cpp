#include "media/taromediabudget.h"

#include "av/taroavchildvetter.h"
#include "platform/taromemory.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QSet>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// A vetting child at work on an ordinary file: 40-170 MB resident (measured, a Matroska with
// twenty fonts the most). A file that takes more is refused at the child's bounds, which a child
// reaches only for moments before it ends.
constexpr qint64 kVettingChildBytes = 128 * kMiB;
// The vetting server, idle with its libraries loaded: the pages it shares with the daemon
// aside, about 6 MiB.
constexpr qint64 kVettingServerBytes = 8 * kMiB;
// The system's part of what the machine has (1 / divisor): the kernel's buffers for the
// sockets and files the streams use. Reading a file through the page cache takes nothing that
// can't be reclaimed.
constexpr qint64 kSystemShareDivisor = 128;
// Whatever is kept, the streams have at least this part of the memory (1 / divisor).
constexpr qint64 kLeastShareDivisor = 2;

qint64 monotonicMilliseconds()
{
    return QDeadlineTimer(0).deadline();
}

} // namespace

TaroMediaBudget::TaroMediaBudget(
    std::function<qint64()> usableMemory, std::function<qint64()> heldMemory)
    : m_usableMemory(std::move(usableMemory))
    , m_heldMemory(std::move(heldMemory))
    , m_clock(monotonicMilliseconds)
{
}

TaroMediaBudget &TaroMediaBudget::shared()
{
    static TaroMediaBudget budget(usableMemoryBytes, anonymousResidentBytes);
    return budget;
}

qint64 TaroMediaBudget::keptBesides(qint64 memory)
{
    if (memory <= 0)
        return 0;
    const int children = TaroAvChildVetter::sizingFor(memory).children;
    const qint64 kept = kDaemonOwnBytes + children * kVettingChildBytes + kVettingServerBytes
        + memory / kSystemShareDivisor;
    return qMin(kept, memory - memory / kLeastShareDivisor);
}

qint64 TaroMediaBudget::shareOf(qint64 memory)
{
    return memory > 0 ? memory - keptBesides(memory) : 0;
}

void TaroMediaBudget::setMemoryFact(std::function<qint64()> usableMemory)
{
    QMutexLocker locker(&m_mutex);
    m_usableMemory = std::move(usableMemory);
    m_limit = -1;
}

void TaroMediaBudget::setHeldFact(std::function<qint64()> heldMemory)
{
    QMutexLocker locker(&m_mutex);
    m_heldMemory = std::move(heldMemory);
}

void TaroMediaBudget::setClock(std::function<qint64()> milliseconds)
{
    QMutexLocker locker(&m_mutex);
    m_clock = std::move(milliseconds);
}

qint64 TaroMediaBudget::limitLocked()
{
    if (m_limit < 0)
        m_limit = shareOf(m_usableMemory ? m_usableMemory() : 0);
    return m_limit;
}

qint64 TaroMediaBudget::limit()
{
    QMutexLocker locker(&m_mutex);
    return limitLocked();
}

qint64 TaroMediaBudget::reserved()
{
    QMutexLocker locker(&m_mutex);
    return m_reserved;
}

qint64 TaroMediaBudget::occupied()
{
    QMutexLocker locker(&m_mutex);
    return occupiedLocked();
}

qint64 TaroMediaBudget::occupiedLocked()
{
    const qint64 held = m_heldMemory ? m_heldMemory() : 0;
    return qMax(m_reserved, held > 0 ? held - kDaemonOwnBytes : 0);
}

qint64 TaroMediaBudget::reservedBy(const QString &owner)
{
    QMutexLocker locker(&m_mutex);
    return m_held.value(owner);
}

qint64 TaroMediaBudget::fairPartLocked(const QString &owner, qint64 now)
{
    const qint64 limit = limitLocked();
    bool othersWait = false;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (now - it.value() > kWaitingMilliseconds) {
            it = m_waiting.erase(it);
            continue;
        }
        othersWait = othersWait || it.key() != owner;
        ++it;
    }
    if (!othersWait)
        return limit;
    // Everyone who holds some or waits for some, the asker among them.
    QSet<QString> owners;
    for (auto it = m_held.cbegin(); it != m_held.cend(); ++it)
        owners.insert(it.key());
    for (auto it = m_waiting.cbegin(); it != m_waiting.cend(); ++it)
        owners.insert(it.key());
    owners.insert(owner);
    return limit / owners.size();
}

TaroMediaBudget::Answer TaroMediaBudget::answerLocked(
    qint64 bytes, qint64 held, const QString &owner)
{
    const qint64 limit = limitLocked();
    if (limit <= 0)
        return Admitted;
    if (bytes > limit)
        return TooLarge;
    const qint64 now = m_clock();
    Answer answer = Admitted;
    if (occupiedLocked() - held + bytes > limit)
        answer = Busy;
    else if (m_held.value(owner) - held + bytes > fairPartLocked(owner, now))
        answer = Busy;
    if (answer == Busy)
        m_waiting.insert(owner, now);
    else
        m_waiting.remove(owner);
    return answer;
}

TaroMediaBudget::Answer TaroMediaBudget::check(qint64 bytes, qint64 held, const QString &owner)
{
    QMutexLocker locker(&m_mutex);
    return answerLocked(bytes, held, owner);
}

TaroMediaBudget::Answer TaroMediaBudget::reserve(qint64 bytes, qint64 held, const QString &owner)
{
    QMutexLocker locker(&m_mutex);
    const Answer answer = answerLocked(bytes, held, owner);
    if (answer == Admitted) {
        m_reserved += bytes - held;
        const qint64 own = m_held.value(owner) + bytes - held;
        if (own > 0)
            m_held.insert(owner, own);
        else
            m_held.remove(owner);
    }
    return answer;
}

bool TaroMediaBudget::hasRoom(qint64 bytes, qint64 held)
{
    QMutexLocker locker(&m_mutex);
    const qint64 limit = limitLocked();
    return limit <= 0 || occupiedLocked() - held + bytes <= limit;
}

void TaroMediaBudget::release(qint64 bytes, const QString &owner)
{
    QMutexLocker locker(&m_mutex);
    m_reserved -= bytes;
    const qint64 own = m_held.value(owner) - bytes;
    if (own > 0)
        m_held.insert(owner, own);
    else
        m_held.remove(owner);
}
