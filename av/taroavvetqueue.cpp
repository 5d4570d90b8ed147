#include "av/taroavvetqueue.h"

#include "core/tarologger.h"

#include <algorithm>

namespace {

const QByteArray kTag("av-vet");

// How soon a request whose client left (or a stopping server) gives up its wait for a place.
constexpr int kStopLookMilliseconds = 50;

} // namespace

TaroAvVetQueue::TaroAvVetQueue(int places)
    : m_places(qMax(1, places))
    , m_ownerPlaces(qMax(1, m_places - 1))
    , m_free(m_places)
{
}

TaroAvVetQueue::~TaroAvVetQueue() = default;

void TaroAvVetQueue::setPlaces(int places)
{
    QMutexLocker lock(&m_mutex);
    places = qMax(1, places);
    // Free places may go below none until enough running children end.
    m_free += places - m_places;
    m_places = places;
    m_ownerPlaces = qMax(1, m_places - 1);
    grant();
}

bool TaroAvVetQueue::enter(const QString &owner, const QString &file)
{
    QMutexLocker lock(&m_mutex);
    Owner &entry = m_owners[owner];
    const bool newFile = !entry.files.contains(file);
    if (!owner.isEmpty()
        && (entry.requests >= kOwnerRequests || (newFile && entry.files.size() >= kOwnerFiles))) {
        const bool told = entry.turnedAway;
        entry.turnedAway = true;
        const int files = entry.files.size();
        const int requests = entry.requests;
        forgetIdle(owner);
        lock.unlock();
        // Once for each run of refusals: a client that keeps asking must not flood the log.
        if (!told) {
            taroLog(kTag, TaroLogInfo,
                QStringLiteral("turn away vettings for %1: %2 files and %3 requests under way")
                    .arg(owner)
                    .arg(files)
                    .arg(requests));
        }
        return false;
    }
    ++entry.requests;
    ++entry.files[file];
    return true;
}

void TaroAvVetQueue::leave(const QString &owner, const QString &file)
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_owners.find(owner);
    if (found == m_owners.end())
        return;
    --found->requests;
    const auto count = found->files.find(file);
    if (count != found->files.end() && --count.value() <= 0)
        found->files.erase(count);
    forgetIdle(owner);
}

bool TaroAvVetQueue::acquire(const QString &owner, const std::function<bool()> &stopped)
{
    QMutexLocker lock(&m_mutex);
    Ticket ticket;
    Owner &entry = m_owners[owner];
    entry.waiting.push_back(&ticket);
    if (entry.waiting.size() == 1)
        m_turns.push_back(owner);
    ++m_waiting;
    grant();
    while (!ticket.granted) {
        // The check may take locks of its own: never under ours.
        lock.unlock();
        const bool stop = stopped && stopped();
        lock.relock();
        if (ticket.granted)
            break;
        if (stop) {
            Owner &mine = m_owners[owner];
            mine.waiting.erase(std::find(mine.waiting.begin(), mine.waiting.end(), &ticket));
            if (mine.waiting.empty())
                m_turns.erase(std::find(m_turns.begin(), m_turns.end(), owner));
            --m_waiting;
            forgetIdle(owner);
            return false;
        }
        m_granted.wait(&m_mutex, kStopLookMilliseconds);
    }
    return true;
}

void TaroAvVetQueue::release(const QString &owner)
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_owners.find(owner);
    if (found == m_owners.end() || found->running <= 0)
        return;
    --found->running;
    ++m_free;
    forgetIdle(owner);
    grant();
}

void TaroAvVetQueue::grant()
{
    bool granted = false;
    while (m_free > 0) {
        // The owner running the fewest children; among equals, the one waiting longest for
        // its turn.
        auto chosen = m_turns.end();
        int fewest = m_ownerPlaces;
        for (auto turn = m_turns.begin(); turn != m_turns.end(); ++turn) {
            const int running = m_owners.value(*turn).running;
            if (running < fewest) {
                fewest = running;
                chosen = turn;
            }
        }
        if (chosen == m_turns.end())
            break;
        const QString owner = *chosen;
        m_turns.erase(chosen);
        Owner &entry = m_owners[owner];
        Ticket *ticket = entry.waiting.front();
        entry.waiting.pop_front();
        if (!entry.waiting.empty())
            m_turns.push_back(owner);
        ticket->granted = true;
        ++entry.running;
        --m_free;
        --m_waiting;
        granted = true;
    }
    if (granted)
        m_granted.wakeAll();
}

void TaroAvVetQueue::forgetIdle(const QString &owner)
{
    const auto found = m_owners.constFind(owner);
    if (found != m_owners.constEnd() && found->running == 0 && found->requests == 0
        && found->waiting.empty())
        m_owners.erase(found);
}

int TaroAvVetQueue::places() const
{
    QMutexLocker lock(&m_mutex);
    return m_places;
}

int TaroAvVetQueue::running() const
{
    QMutexLocker lock(&m_mutex);
    return m_places - m_free;
}

int TaroAvVetQueue::runningFor(const QString &owner) const
{
    QMutexLocker lock(&m_mutex);
    return m_owners.value(owner).running;
}

int TaroAvVetQueue::requestsOf(const QString &owner) const
{
    QMutexLocker lock(&m_mutex);
    return m_owners.value(owner).requests;
}

int TaroAvVetQueue::waiting() const
{
    QMutexLocker lock(&m_mutex);
    return m_waiting;
}
