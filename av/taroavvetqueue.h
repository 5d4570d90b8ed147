#ifndef TAROAVVETQUEUE_H
#define TAROAVVETQUEUE_H

#include <QHash>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <deque>
#include <functional>

// Who runs the next vetting child. Every owner (an account, else a client address:
// TaroOwnerScope) waits in a line of its own; a free place goes to the waiting owner that runs
// the fewest children, the one whose turn came longest ago first, and no owner holds every
// place while another may come: so one owner's many files never make another's single file
// wait behind them. A vetting that has not run yet goes before one that already ran long and
// gave its place up (the slow lane), which runs again when no fresh one waits. Only an owner
// with far more requests waiting than any client sends is turned away. The empty owner (the
// server's own work) never is. Any thread.
class TaroAvVetQueue
{
public:
    // Requests one owner may have waiting for vettings at once, asking for the same files
    // included. An app's grid asks for 16 at a time, a household's players a few more; one
    // address holds at most 32 connections (TaroNetServerLoop::kAddressLimit), so only an
    // account asking from many addresses at once meets this. Each holds a connection and a
    // thread the server does not count meanwhile.
    static constexpr int kOwnerRequests = 256;

    enum Lane {
        Fresh, // a vetting that has not run yet
        Slow, // one that ran past what ordinary files take and gave its place up
    };

    explicit TaroAvVetQueue(int places);
    ~TaroAvVetQueue();
    TaroAvVetQueue(const TaroAvVetQueue &) = delete;
    TaroAvVetQueue &operator=(const TaroAvVetQueue &) = delete;

    // A request of `owner` waits for the vetting of `file`, or runs it: false, with nothing
    // counted, when the owner has kOwnerRequests waiting already. Each true is ended by one
    // leave().
    bool enter(const QString &owner, const QString &file);
    void leave(const QString &owner, const QString &file);

    // Waits for a child's place in `lane`, taken for `owner` when true; false, with no place,
    // when `stopped` (asked on this thread, without the queue's lock) said so first.
    bool acquire(
        const QString &owner, const std::function<bool()> &stopped, Lane lane = Fresh);
    // Gives a place back; `yielded` after yieldsTo() said true for it.
    void release(const QString &owner, Lane lane = Fresh, bool yielded = false);
    // Whether a fresh vetting waits that the place `owner` holds would let run: then its
    // holder ends its vetting and gives the place up (release with `yielded`), to run again
    // in the slow lane. True once per such waiter.
    bool yieldsTo(const QString &owner);

    // The machine's memory decides the places: a change takes effect as places come free,
    // children already running go on.
    void setPlaces(int places);
    int places() const;
    // Places held now, and the places and requests of one owner.
    int running() const;
    int runningFor(const QString &owner) const;
    int requestsOf(const QString &owner) const;
    // Acquisitions that wait for a place, and those of them in the slow lane.
    int waiting() const;
    int waitingSlow() const;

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
        std::deque<Ticket *> fresh; // oldest first
        std::deque<Ticket *> slow; // oldest first
        bool turnedAway = false; // logged since it last had nothing under way
    };

    // Hands free places to waiting owners, fairly; with m_mutex held.
    void grant();
    // The turn that gets the next place in `lane`, or m_turns.end(); with m_mutex held.
    std::deque<QString>::iterator nextTurn(Lane lane);
    // Fresh tickets that a place given up by `owner` could go to; with m_mutex held.
    int freshWaitersFor(const QString &owner) const;
    void forgetIdle(const QString &owner);

    mutable QMutex m_mutex;
    int m_places; // guarded by m_mutex
    // The most places one owner holds at once while others may come, and the most the slow
    // lane holds: one is always kept for them where there are two or more. Guarded by m_mutex.
    int m_ownerPlaces;
    QWaitCondition m_granted; // a place was handed out; with m_mutex
    QHash<QString, Owner> m_owners; // with anything entered, running or waiting; m_mutex
    std::deque<QString> m_turns; // owners with waiting tickets, longest since a grant first
    int m_free; // guarded by m_mutex
    int m_waiting = 0; // guarded by m_mutex
    int m_waitingSlow = 0; // guarded by m_mutex
    int m_runningSlow = 0; // places held in the slow lane; guarded by m_mutex
    int m_yielding = 0; // places promised to fresh waiters, not given up yet; m_mutex
};

#endif // TAROAVVETQUEUE_H
