/*
 * Hands a limited number of places to waiting threads, fairly between owners. acquire() queues a
 * ticket that lives on the caller's stack and sleeps until grant() marks it; release() returns the
 * place. grant() runs after whatever could let a waiter go on: a new or withdrawn ticket, a
 * returned place, a changed limit. enter() and leave() count requests apart from places. One mutex
 * guards all the state, and an owner's record is dropped once nothing is counted, running or
 * waiting for it.
 */
#include "av/taroavvetqueue.h"

#include "core/tarologger.h"

#include <algorithm>

namespace {

const QByteArray kTag("av-vet");

// How soon a request whose client left (or a stopping server) gives up its wait for a place.
constexpr int kStopLookMilliseconds = 50;

} // namespace

// Members are initialised in declaration order and m_places comes first, so the other two can be
// derived from it. 4 places let one owner hold 3; 2 places or 1 let it hold 1.
TaroAvVetQueue::TaroAvVetQueue(int places)
    : m_places(qMax(1, places))
    , m_ownerPlaces(qMax(1, m_places - 1))
    , m_free(m_places)
{
}

TaroAvVetQueue::~TaroAvVetQueue() = default;

// With 4 places and 3 taken, m_free is 1. Lowering the places to 2 makes it -1, and grant() hands
// out nothing until two releases have brought it back to 1.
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
    if (!owner.isEmpty() && entry.requests >= kOwnerRequests) {
        const bool told = entry.turnedAway;
        entry.turnedAway = true;
        // Copied under the lock, because the message is written after it is released.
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
    // Two requests for one file add 2 to the requests but only 1 to files.size().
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

bool TaroAvVetQueue::acquire(
    const QString &owner, const std::function<bool()> &stopped, Lane lane)
{
    QMutexLocker lock(&m_mutex);
    Ticket ticket;
    Owner &entry = m_owners[owner];
    // An owner stands in m_turns once however many tickets it has, so it joins only with its
    // first.
    if (entry.fresh.empty() && entry.slow.empty())
        m_turns.push_back(owner);
    (lane == Fresh ? entry.fresh : entry.slow).push_back(&ticket);
    ++m_waiting;
    if (lane == Slow)
        ++m_waitingSlow;
    grant();
    while (!ticket.granted) {
        // The check may take locks of its own: never under ours.
        lock.unlock();
        const bool stop = stopped && stopped();
        lock.relock();
        // grant() may have marked the ticket while the lock was off. The place is then already
        // counted as taken, so it is kept even if the caller wants to stop; returning false here
        // would lose it.
        if (ticket.granted)
            break;
        if (stop) {
            // Looked up again, since other threads may have inserted owners while the lock was off
            // and moved the hash's elements, leaving `entry` dangling.
            Owner &mine = m_owners[owner];
            std::deque<Ticket *> &line = lane == Fresh ? mine.fresh : mine.slow;
            // The ticket must leave the line before this function returns, or grant() would write
            // to a dead stack variable.
            line.erase(std::find(line.begin(), line.end(), &ticket));
            if (mine.fresh.empty() && mine.slow.empty())
                m_turns.erase(std::find(m_turns.begin(), m_turns.end(), owner));
            --m_waiting;
            if (lane == Slow)
                --m_waitingSlow;
            forgetIdle(owner);
            // A place promised to it may go to another now.
            grant();
            return false;
        }
        // Wakes on a grant or after the timeout, whichever is first, so that `stopped` is asked
        // again even when no place comes free.
        m_granted.wait(&m_mutex, kStopLookMilliseconds);
    }
    return true;
}

void TaroAvVetQueue::release(const QString &owner, Lane lane, bool yielded)
{
    QMutexLocker lock(&m_mutex);
    if (yielded && m_yielding > 0)
        --m_yielding;
    const auto found = m_owners.find(owner);
    // A release without a place held changes neither m_free nor the running counts, so places
    // can't be invented.
    if (found == m_owners.end() || found->running <= 0)
        return;
    --found->running;
    if (lane == Slow && m_runningSlow > 0)
        --m_runningSlow;
    ++m_free;
    forgetIdle(owner);
    grant();
}

// Each promise uses up one fresh waiter: with two waiting, the first two holders to ask are told
// to yield and the third goes on.
bool TaroAvVetQueue::yieldsTo(const QString &owner)
{
    QMutexLocker lock(&m_mutex);
    if (freshWaitersFor(owner) <= m_yielding)
        return false;
    ++m_yielding;
    return true;
}

int TaroAvVetQueue::freshWaitersFor(const QString &owner) const
{
    int waiters = 0;
    for (const QString &turn : m_turns) {
        const auto found = m_owners.constFind(turn);
        if (found == m_owners.constEnd())
            continue;
        const Owner &entry = *found;
        // The place given up is the owner's own, so its own fresh files may take it.
        if (!entry.fresh.empty() && (turn == owner || entry.running < m_ownerPlaces))
            waiters += int(entry.fresh.size());
    }
    return waiters;
}

std::deque<QString>::iterator TaroAvVetQueue::nextTurn(Lane lane)
{
    // The owner running the fewest children; among equals, the one waiting longest for its
    // turn.
    auto chosen = m_turns.end();
    // Starting from the cap with a strict comparison skips owners already at it, and keeps the
    // earliest turn among equals.
    int fewest = m_ownerPlaces;
    for (auto turn = m_turns.begin(); turn != m_turns.end(); ++turn) {
        const Owner &entry = m_owners[*turn];
        if ((lane == Fresh ? entry.fresh : entry.slow).empty())
            continue;
        if (entry.running < fewest) {
            fewest = entry.running;
            chosen = turn;
        }
    }
    return chosen;
}

void TaroAvVetQueue::grant()
{
    bool granted = false;
    while (m_free > 0) {
        Lane lane = Fresh;
        // With 4 places the slow lane holds at most 3; with a single place it may hold that one.
        auto chosen = nextTurn(Fresh);
        // The slow lane runs when no fresh vetting can, and leaves a place for them.
        if (chosen == m_turns.end() && m_runningSlow < m_ownerPlaces) {
            lane = Slow;
            chosen = nextTurn(Slow);
        }
        if (chosen == m_turns.end())
            break;
        // A copy, because erasing the turn destroys the string the iterator points at. An owner
        // with more tickets then rejoins at the back, behind the others.
        const QString owner = *chosen;
        m_turns.erase(chosen);
        Owner &entry = m_owners[owner];
        std::deque<Ticket *> &line = lane == Fresh ? entry.fresh : entry.slow;
        Ticket *ticket = line.front();
        line.pop_front();
        if (!entry.fresh.empty() || !entry.slow.empty())
            m_turns.push_back(owner);
        ticket->granted = true;
        ++entry.running;
        --m_free;
        --m_waiting;
        if (lane == Slow) {
            --m_waitingSlow;
            ++m_runningSlow;
        }
        granted = true;
    }
    // Promises no waiter is left for lapse.
    m_yielding = qMin(m_yielding, qMax(0, m_waiting - m_waitingSlow));
    // All waiters share one condition, so all are woken and each looks at its own ticket; waking
    // one could rouse the wrong thread.
    if (granted)
        m_granted.wakeAll();
}

// Needs m_mutex held. References and iterators to the owner's record may be dead afterwards.
// Dropping the record also clears turnedAway, so a later run of refusals is logged again.
void TaroAvVetQueue::forgetIdle(const QString &owner)
{
    const auto found = m_owners.constFind(owner);
    if (found != m_owners.constEnd() && found->running == 0 && found->requests == 0
        && found->fresh.empty() && found->slow.empty())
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
    // Stays right while m_free is negative: 2 places with -1 free are 3 running.
    return m_places - m_free;
}

int TaroAvVetQueue::runningFor(const QString &owner) const
{
    QMutexLocker lock(&m_mutex);
    // value() gives a default record for an unknown owner, hence 0, without inserting one as
    // operator[] would.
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

int TaroAvVetQueue::waitingSlow() const
{
    QMutexLocker lock(&m_mutex);
    return m_waitingSlow;
}
