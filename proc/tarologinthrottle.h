#ifndef TAROLOGINTHROTTLE_H
#define TAROLOGINTHROTTLE_H

#include <QHash>
#include <QHostAddress>
#include <QMutex>

#include <functional>

// Slows down password guessing: once an address has failed kFreeFailures logins in a row,
// its credentials are checked again only after a wait that doubles with each further failure,
// from kFirstWait up to kMaxWait; until then its attempts are refused unchecked. A login that
// passes the check clears the address. Refusing at once, rather than sleeping, keeps the
// server's few connection workers free for everybody else. Used from any connection thread.
class TaroLoginThrottle
{
public:
    // Milliseconds on a monotonic clock.
    using Clock = std::function<qint64()>;

    // Failures an address may have before it has to wait.
    static constexpr int kFreeFailures = 5;
    static constexpr qint64 kFirstWait = 1000; // ms
    static constexpr qint64 kMaxWait = 30000; // ms
    // An address that has not failed for this long starts afresh: a user who mistyped now and
    // then over a day is no attacker.
    static constexpr qint64 kForgetAfter = 15 * 60 * 1000; // ms
    // Addresses remembered at most, so that failures from ever new addresses can't grow the
    // daemon's memory; past it, forgotten ones first, then the longest quiet ones make room.
    static constexpr int kMaxAddresses = 4096;

    TaroLoginThrottle();

    // Replaces the clock (tests); by default the process's monotonic clock.
    void setClock(Clock clock);

    // How long the address must still wait before its credentials are checked; 0 when now.
    qint64 remainingWait(const QHostAddress &address) const;
    void recordFailure(const QHostAddress &address);
    void recordSuccess(const QHostAddress &address);

    // The wait after that many failures in a row.
    static qint64 waitAfter(int failures);

private:
    struct Entry
    {
        int failures = 0;
        qint64 lastFailure = 0;
    };

    static QHostAddress normalised(const QHostAddress &address);
    void makeRoom(qint64 now);

    mutable QMutex m_lock;
    QHash<QHostAddress, Entry> m_entries; // guarded by m_lock
    Clock m_clock; // guarded by m_lock
};

#endif // TAROLOGINTHROTTLE_H
