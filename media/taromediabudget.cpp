#include "media/taromediabudget.h"

#include "platform/taromemory.h"

#include <QMutexLocker>

namespace {

// The streams take at most half of the memory: the rest is for the system, the daemon itself,
// the children that vet new files, info and picture requests, and the page cache the streams
// read through.
constexpr qint64 kShareNumerator = 1;
constexpr qint64 kShareDenominator = 2;

} // namespace

TaroMediaBudget::TaroMediaBudget(std::function<qint64()> usableMemory)
    : m_usableMemory(std::move(usableMemory))
{
}

TaroMediaBudget &TaroMediaBudget::shared()
{
    static TaroMediaBudget budget(usableMemoryBytes);
    return budget;
}

void TaroMediaBudget::setMemoryFact(std::function<qint64()> usableMemory)
{
    QMutexLocker locker(&m_mutex);
    m_usableMemory = std::move(usableMemory);
    m_limit = -1;
}

qint64 TaroMediaBudget::limitLocked()
{
    if (m_limit < 0) {
        const qint64 memory = m_usableMemory ? m_usableMemory() : 0;
        m_limit = memory > 0 ? memory / kShareDenominator * kShareNumerator : 0;
    }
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

TaroMediaBudget::Answer TaroMediaBudget::answerLocked(qint64 bytes, qint64 held)
{
    const qint64 limit = limitLocked();
    if (limit > 0 && bytes > limit)
        return TooLarge;
    if (limit > 0 && m_reserved - held + bytes > limit)
        return Busy;
    return Admitted;
}

TaroMediaBudget::Answer TaroMediaBudget::check(qint64 bytes, qint64 held)
{
    QMutexLocker locker(&m_mutex);
    return answerLocked(bytes, held);
}

TaroMediaBudget::Answer TaroMediaBudget::reserve(qint64 bytes, qint64 held)
{
    QMutexLocker locker(&m_mutex);
    const Answer answer = answerLocked(bytes, held);
    if (answer == Admitted)
        m_reserved += bytes - held;
    return answer;
}

void TaroMediaBudget::release(qint64 bytes)
{
    QMutexLocker locker(&m_mutex);
    m_reserved -= bytes;
}
