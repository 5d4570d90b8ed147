#ifndef TAROLOGINTHROTTLE_H
#define TAROLOGINTHROTTLE_H

#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QString>

#include <functional>

// Slows down password guessing. Failures are counted twice: per client address, and per
// account name as sent, from whatever address. Once either has failed kFreeFailures logins in
// a row, credentials from that address or for that name are checked again only after a wait
// that doubles with each further failure, from kFirstWait up to kMaxWait; until then attempts
// are refused unchecked. Names are counted whether an account has them or not, so that the
// throttle itself tells nothing about which names exist. A login that passes the check clears
// its address and its name. Refusing at once, rather than sleeping, keeps the server's few
// connection workers free for everybody else. Used from any connection thread.
class TaroLoginThrottle
{
public:
    // Milliseconds on a monotonic clock.
    using Clock = std::function<qint64()>;

    // Failures an address or a name may have before it has to wait.
    static constexpr int kFreeFailures = 5;
    static constexpr qint64 kFirstWait = 1000; // ms
    static constexpr qint64 kMaxWait = 30000; // ms
    // An address or name that has not failed for this long starts afresh: a user who mistyped
    // now and then over a day is no attacker.
    static constexpr qint64 kForgetAfter = 15 * 60 * 1000; // ms
    // Addresses, and names, remembered at most each, so that failures from ever new addresses
    // or for ever new names can't grow the daemon's memory; past it, forgotten ones first, then
    // the longest quiet ones make room.
    static constexpr int kMaxAddresses = 4096;
    static constexpr int kMaxNames = 4096;

    TaroLoginThrottle();

    // Replaces the clock (tests); by default the process's monotonic clock.
    void setClock(Clock clock);

    // How long a login for the name from the address must still wait before its credentials
    // are checked; 0 when now.
    qint64 remainingWait(const QHostAddress &address, const QString &name) const;
    void recordFailure(const QHostAddress &address, const QString &name);
    void recordSuccess(const QHostAddress &address, const QString &name);

    // The wait after that many failures in a row.
    static qint64 waitAfter(int failures);

private:
    struct Entry
    {
        int failures = 0;
        qint64 lastFailure = 0;
    };

    template <typename Key>
    static qint64 remaining(const QHash<Key, Entry> &entries, const Key &key, qint64 now);
    template <typename Key>
    static void fail(QHash<Key, Entry> &entries, const Key &key, qint64 now, int capacity);
    template <typename Key>
    static void makeRoom(QHash<Key, Entry> &entries, qint64 now, int capacity);
    static QHostAddress normalised(const QHostAddress &address);

    mutable QMutex m_lock;
    QHash<QHostAddress, Entry> m_addresses; // guarded by m_lock
    QHash<QString, Entry> m_names; // guarded by m_lock
    Clock m_clock; // guarded by m_lock
};

#endif // TAROLOGINTHROTTLE_H
