#ifndef TAROAVVETQUEUE_H
#define TAROAVVETQUEUE_H

#include <QHash>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <deque>
#include <functional>

// Who runs the next vetting child, and how much one owner (an account, else a client address:
// TaroOwnerScope) may have waiting for or in vetting at once. A free place goes to the waiting
// owner that runs the fewest children, the one whose turn came longest ago first, and no owner
// holds every place while another may come: so one owner's many files never make another's
// single file wait behind them. Past its limits an owner is turned away at once rather than
// queued. The empty owner (the server's own work) is never turned away. Any thread.
class TaroAvVetQueue
{
public:
    // Files one owner may have waiting for or in vetting at once: a client browsing a new
    // folder asks for one or two at a time, and a file that takes a child its whole CPU bound
    // holds a place for seconds, so more would only let one owner queue work ahead of others.
    static constexpr int kOwnerFiles = 3;
    // Requests one owner may have waiting for vettings at once, asking for the same files
    // included: a household's players asking for one new file together. Each holds a
    // connection and a thread the server does not count meanwhile.
    static constexpr int kOwnerRequests = 8;

    explicit TaroAvVetQueue(int places);
    ~TaroAvVetQueue();
    TaroAvVetQueue(const TaroAvVetQueue &) = delete;
    TaroAvVetQueue &operator=(const TaroAvVetQueue &) = delete;

    // A request of `owner` waits for the vetting of `file`, or runs it: false, with nothing
    // counted, when the owner is at one of its limits. Each true is ended by one leave().
    bool enter(const QString &owner, const QString &file);
    void leave(const QString &owner, const QString &file);

    // Waits for a child's place, taken for `owner` when true; false, with no place, when
    // `stopped` (asked on this thread, without the queue's lock) said so first.
    bool acquire(const QString &owner, const std::function<bool()> &stopped);
    void release(const QString &owner);

    // The machine's memory decides the places: a change takes effect as places come free,
    // children already running go on.
    void setPlaces(int places);
    int places() const;
    // Places held now, and the places and requests of one owner.
    int running() const;
    int runningFor(const QString &owner) const;
    int requestsOf(const QString &owner) const;
    // Acquisitions that wait for a place.
    int waiting() const;

private:
    struct Ticket
    {
        bool granted = false;
    };
    struct Owner
    {
        int running = 0;
        int requests = 0;
        QHash<QString, int> files; // requests entered, by file
        std::deque<Ticket *> waiting; // oldest first
        bool turnedAway = false; // logged since it last had nothing under way
    };

    // Hands free places to waiting owners, fairly; with m_mutex held.
    void grant();
    void forgetIdle(const QString &owner);

    mutable QMutex m_mutex;
    int m_places; // guarded by m_mutex
    // The most places one owner holds at once while others may come: one is always kept for
    // them where there are two or more. Guarded by m_mutex.
    int m_ownerPlaces;
    QWaitCondition m_granted; // a place was handed out; with m_mutex
    QHash<QString, Owner> m_owners; // with anything entered, running or waiting; m_mutex
    std::deque<QString> m_turns; // owners with waiting tickets, longest since a grant first
    int m_free; // guarded by m_mutex
    int m_waiting = 0; // guarded by m_mutex
};

#endif // TAROAVVETQUEUE_H
